#pragma once
// The application's own known_hosts file: the store of trusted SSH host keys that every
// connection of this program checks against. It lives in the application-data folder; earlier
// releases kept it in the folder named after the legacy application identifier.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace klv::host_identity {

// A known_hosts file above this size is refused: it cannot be a real list of host keys.
inline constexpr std::uintmax_t kKnownHostsLimit = 8388608;  // 8 MiB

// Creates the file's folder and the file when missing; refuses a link, anything but a regular
// file of the effective user, a file it cannot write and a file above the limit; sets the mode to
// 0600 through the open descriptor (the removed-keys file too, when it exists) and records the
// path for the process (once). A failure to create or accept the file is "failed to create
// Kelvantrim known_hosts file" with its cause.
Status init(const std::filesystem::path& known_hosts);

// The recorded path, or nothing before init(). The store object over it is store() (store.hpp).
std::optional<std::filesystem::path> known_hosts_path();

namespace testing {
void forget_path();
}

enum class Migration { NothingToDo, Copied };

// Copies the legacy known_hosts (beside the application-data folder, in the legacy identifier's
// folder) into `app_data_dir` when the current one is missing or empty. The source stays.
Result<Migration> migrate_legacy_known_hosts(const std::filesystem::path& app_data_dir);

}  // namespace klv::host_identity
