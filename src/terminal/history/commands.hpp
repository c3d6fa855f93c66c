#pragma once
// The terminal history commands of the page: `terminal_history_record` (a line the terminal
// echoed, kept unless it may carry a secret or the organisation's policy
// "history.terminal_recording" is off), `terminal_history_list` and `terminal_history_clear`.
// None of them writes an audit event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "store/domain_error/domain_error.hpp"
#include "terminal/history/history.hpp"

namespace klv::commands::history {

// Success without an error; a validation error on `terminal_history` with the error's text.
std::expected<void, DomainError> history_validation(const Status& error);

// The stored entry, or none when the line was not kept. The time of the use is the clock's wall
// time in milliseconds.
std::expected<std::optional<terminal_history::TerminalHistoryEntry>, DomainError> record(
    AppState& state, const std::string& server_id, const std::string& command,
    const clock::Clock& clock);
std::expected<std::vector<terminal_history::TerminalHistoryEntry>, DomainError> list(
    AppState& state, const std::string& server_id);
std::expected<std::uint64_t, DomainError> clear(AppState& state,
                                                const std::optional<std::string>& server_id);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::history
