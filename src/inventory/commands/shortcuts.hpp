#pragma once
// Desktop shortcuts: a launcher file on the user's desktop that opens a terminal running this
// program's `ssh` role for one saved server. Writing one changes nothing else: no row, no audit
// event, no policy check.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::shortcuts {

// Whether an id can stand unquoted in an Exec line: 1 to 128 ASCII letters, digits, '-', '_'.
bool usable_id(std::string_view server_id);
// The launcher's Name value: control characters removed, backslashes doubled, trimmed; a name
// with nothing left is "Kelvantrim server".
std::string display_name(std::string_view server_name);
// The file name without ".desktop": from the first 80 characters, characters no file system
// takes turned into '_', white space and full stops trimmed, reserved device names prefixed.
std::string file_stem(std::string_view server_name);
// The launcher's whole text for a program path already checked.
std::string launcher_text(const std::filesystem::path& program, std::string_view server_id,
                          std::string_view server_name);

// Writes the launcher of one server into `desktop` (never over an existing file) and gives its
// path; every failure is a validation error on field "shortcut".
std::expected<std::filesystem::path, DomainError> create(const std::filesystem::path& desktop,
                                                         const std::filesystem::path& executable,
                                                         std::string_view server_id,
                                                         std::string_view server_name);

}  // namespace klv::commands::shortcuts
