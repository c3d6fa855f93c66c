#pragma once
// The page's clipboard commands for the terminal's copy and paste: the app lock, the
// organisation's clipboard policies and a 1 MiB limit in both directions.
#include <cstddef>
#include <expected>
#include <string>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/shell/shell.hpp"

namespace klv::commands::clipboard {

inline constexpr std::size_t kMaxTextBytes = 1048576;
inline constexpr std::string_view kPastePolicy = "clipboard.terminal_paste";
inline constexpr std::string_view kCopyPolicy = "clipboard.terminal_copy";

std::expected<std::string, DomainError> clipboard_read_text(AppState& state, shell::App& app);
std::expected<void, DomainError> clipboard_write_text(AppState& state, shell::App& app,
                                                      std::string text);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::clipboard
