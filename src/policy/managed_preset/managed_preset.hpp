#pragma once
// The machine policy file: settings that the computer's administrator pins for every user with a
// root-owned JSON file. Read once per process; everything invalid is ignored with a problem text.
//
// Module klv_managed_preset (src/policy/managed_preset/): the machine policy file
// `/etc/kelvantrim/policy.json` (`managed_preset::current`, read once; `testing::use_file`), whose
// `control_plane_url` passes `validated_origin`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace klv::managed_preset {

inline constexpr std::string_view kPath = "/etc/kelvantrim/policy.json";
inline constexpr std::uintmax_t kMaxBytes = 65536;
inline constexpr std::string_view kExampleOrigin = "https://account.example.com";

// The protocol names the file may allow, in their fixed order.
inline constexpr std::string_view kProtocols[] = {"ssh", "sftp",    "ftp",    "rdp",
                                                  "vnc", "anydesk", "telnet", "serial"};

struct ManagedPreset {
    std::vector<std::string> problems;
    std::optional<std::string> source;
    std::optional<std::vector<std::string>> allowed_protocols;
    std::optional<std::string> control_plane_url;
    std::optional<std::string> update_channel;  // "stable" or "beta"
    std::optional<bool> automatic_update_checks;
    std::optional<bool> telemetry_enabled;

    nlohmann::ordered_json to_json() const;
};

// The preset of the file at `path`, read now (the production file is kPath).
ManagedPreset read_file(const std::filesystem::path& path);
// A preset for an unusable file: only the problem, every setting unset.
ManagedPreset unreadable(const std::filesystem::path& path, std::string problem);
// The process-wide preset of kPath, read on first use and fixed afterwards.
const ManagedPreset& current();

namespace testing {
// Makes current() the preset of the file at `path`, read now; none returns to the production file.
void use_file(const std::optional<std::filesystem::path>& path);
}  // namespace testing

}  // namespace klv::managed_preset
