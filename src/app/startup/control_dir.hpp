#pragma once
// The private folder for SSH ControlMaster sockets: "klv-" + 12 hex digits in the session's
// runtime folder (else under /tmp), mode 0700, made by this process and checked to be ours before
// anything is put in it.
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace klv::startup {

inline constexpr int kControlDirAttempts = 16;

// The bytes a master's socket path adds to the base: "/klv-" + 12 hex digits, "/m" + a number of
// up to 20 digits + ".sock", and the ".%016x" suffix ssh binds first and then renames.
inline constexpr std::size_t kControlSocketTail = 5 + 12 + 2 + 20 + 5 + 17;
// The longest path a Unix socket takes (sun_path without its terminating NUL).
inline constexpr std::size_t kSocketPathLimit = 107;

// The application's runtime folder ($XDG_RUNTIME_DIR/<app id>, made 0700 and ours) when the
// runtime folder is absolute and short enough for every socket path, else "/tmp" when it is a
// folder, else the system temporary directory.
std::filesystem::path control_dir_base();
// The same with the runtime folder given (null: none).
std::filesystem::path control_dir_base_for(const char* runtime_dir);

// Twelve lower-case hex digits from a fresh random UUID.
std::string random_control_suffix();

// Creates base/"klv-" + suffix (no parents, mode 0700); a name that exists already is tried
// again with a new suffix, up to 16 times. `next_suffix` defaults to random_control_suffix.
Result<std::filesystem::path> create_control_dir(
    const std::filesystem::path& base, const std::function<std::string()>& next_suffix = {});

// True when `dir` is a real folder (not a link) owned by this user with mode 0700.
Status check_private_dir(const std::filesystem::path& dir);

}  // namespace klv::startup
