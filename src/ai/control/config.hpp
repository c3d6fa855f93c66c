#pragma once
// AI Control's settings file "ai-control.json" in the data folder: the switch, the loopback port
// and what agents may do without asking, with a seal over the permissions so that an edit made
// outside the application reads as "ask for everything". The seal key and the bearer token live
// only in the OS keyring.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::ai_control {

template <class T>
using Outcome = std::expected<T, DomainError>;

enum class Mode { allow, ask, deny };
enum class Capability { read, input, open, run, files, close };

struct Permissions {
    Mode read = Mode::ask;
    Mode input = Mode::ask;
    Mode open = Mode::ask;
    Mode run = Mode::ask;
    Mode files = Mode::allow;
    Mode close = Mode::allow;
    bool production_always_ask = true;
    bool read_operator_sessions = false;

    bool operator==(const Permissions&) const = default;

    // The one-line canonical text: the input of the seal and of the audit detail.
    std::string summary() const;
    Mode mode(Capability c) const;
    static Permissions defaults() { return {}; }
    static Permissions ask_everything();
};

std::optional<Capability> capability_for_tool(std::string_view tool);
std::string_view mode_word(Mode m);

struct AiConfig {
    bool enabled = false;
    std::uint16_t port = 47821;
    Permissions permissions;
    bool operator==(const AiConfig&) const = default;
};

inline constexpr std::uint16_t kDefaultPort = 47821;

namespace config {

inline constexpr std::string_view kFileName = "ai-control.json";
inline constexpr std::string_view kTokenRef = "ai-control::token";
inline constexpr std::string_view kKeyRef = "ai-control::permissions-key";
// Files this large or larger are not read at all.
inline constexpr std::size_t kMaxFileBytes = 16385;
inline constexpr std::string_view kIntegrityWarning =
    "AI Control: the saved permissions failed their integrity check (the settings file was "
    "changed outside Kelvantrim); every action asks for approval until permissions are saved "
    "again";

// Held while a token or key is looked up and, when missing, created.
std::mutex& generating();

// The file's JSON, or nothing when it is missing, not a regular file, too large or not JSON.
std::optional<nlohmann::json> read_value(const std::filesystem::path& folder);
// Never fails: the fall-backs stand in for what cannot be read; without a key every action asks.
AiConfig load(const std::filesystem::path& folder,
              const std::optional<std::vector<std::uint8_t>>& key);
Outcome<void> save(const std::filesystem::path& folder, const AiConfig& cfg,
                   const std::vector<std::uint8_t>& key);
// With a key the whole sealed file; without one only "enabled" and "port" change, every other
// member stays (the stored permissions and their seal survive a keyless switch).
Outcome<void> save_switch(const std::filesystem::path& folder, const AiConfig& cfg,
                          const std::optional<std::vector<std::uint8_t>>& key);
// Rewrites the file without "permissions" and "permissions_mac" (the keyring lost the key).
Outcome<void> drop_permissions(const std::filesystem::path& folder, const AiConfig& cfg);
Status write_private(const std::filesystem::path& folder, std::string_view name,
                     std::string_view bytes);
Outcome<void> validate_port(std::uint32_t port);
// The JSON of a written file: sorted keys, two-space indent, no final line feed.
std::string serialise(const nlohmann::json& value);

std::string permissions_mac(const std::vector<std::uint8_t>& key, const Permissions& p);
Outcome<std::vector<std::uint8_t>> permissions_key();
Outcome<std::optional<std::string>> stored_token();
Outcome<std::string> ensure_token();
Outcome<std::string> rotate_token();

}  // namespace config
}  // namespace klv::ai_control

template <>
struct klv::records::Enum<klv::ai_control::Mode> {
    using E = klv::ai_control::Mode;
    static constexpr std::string_view name = "PermissionMode";
    static constexpr std::array values = {std::pair{E::allow, std::string_view("allow")},
                                          std::pair{E::ask, std::string_view("ask")},
                                          std::pair{E::deny, std::string_view("deny")}};
};

template <>
struct klv::records::Schema<klv::ai_control::Permissions> {
    using R = klv::ai_control::Permissions;
    static constexpr std::string_view name = "Permissions";
    static constexpr bool allow_array = true;
    static constexpr auto fields =
        std::tuple{field("read", &R::read),
                   field("input", &R::input),
                   field("open", &R::open),
                   field("run", &R::run),
                   field("files", &R::files),
                   field("close", &R::close),
                   field("production_always_ask", &R::production_always_ask),
                   field("read_operator_sessions", &R::read_operator_sessions)};
};

template <>
struct klv::records::Schema<klv::ai_control::AiConfig> {
    using R = klv::ai_control::AiConfig;
    static constexpr std::string_view name = "AiConfig";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("enabled", &R::enabled), field("port", &R::port),
                   field("permissions", &R::permissions)};
};
