#pragma once
// Runbook YAML from and to files the operator picks. Both go through the preview's gate, so no
// text that cannot be previewed is read into the editor or written out; the import stores
// nothing. A path may lie on a slow mount, so both run on the waiting lane.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::runbooks {

inline constexpr std::string_view kImportTooLarge =
    "runbook import must be a file no larger than 256 KiB";

// The path the call must use (".yaml" or ".yml"; for writing also the destination rules), or a
// validation error on "path".
std::expected<std::filesystem::path, DomainError> checked_runbook_path(std::string_view path,
                                                                       bool for_writing);

std::expected<std::string, DomainError> runbook_import_yaml(AppState& state,
                                                            const std::string& path);
std::expected<void, DomainError> runbook_export_yaml(AppState& state, const std::string& path,
                                                     const std::string& content_yaml);

void register_import_export_commands(dispatch::CommandTable& table);

namespace testing {
// Runs between the import's size check and its read (a test's way to grow the file in between);
// an empty function removes it.
void set_after_size_check(std::function<void()> fn);
}  // namespace testing

}  // namespace klv::commands::runbooks
