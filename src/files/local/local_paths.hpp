#pragma once
// The local side of a transfer or of a pane command: a leading "~" expanded against the home
// folder, and a local path checked against the protected and sensitive locations before a file
// is read from it or written to it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/user_paths.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::files {

// "~" is the home folder followed by one "/", "~/rest" the home folder joined with the rest (an
// absolute rest replaces it, as joining does); any other path, and every path while the home
// folder is unknown, comes back unchanged. Bytes that are not UTF-8 become U+FFFD.
std::string expand_home(std::string_view path);

// The checked form of a local file path: for reading (`write` false) an existing regular file,
// for writing a destination whose folder exists and which, if present, is a regular file. A
// refusal is a validation error on "local_path" with the check's message.
std::expected<std::filesystem::path, DomainError> transfer_local_path(std::string_view path,
                                                                      bool write);
// The same against the roots of user_paths::roots_for, computed once for many paths.
std::expected<std::filesystem::path, DomainError> transfer_local_path(
    std::string_view path, bool write, const user_paths::Roots& roots);

}  // namespace klv::commands::files
