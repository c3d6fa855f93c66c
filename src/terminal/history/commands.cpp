#include "terminal/history/commands.hpp"

#include "base/try.hpp"
#include "policy/effective.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::commands::history {

namespace th = terminal_history;

namespace {

template <typename T>
std::expected<T, DomainError> stored(Result<T> result) {
    if (!result) return std::unexpected(DomainError::internal(result.error()));
    return std::move(*result);
}

}  // namespace

std::expected<void, DomainError> history_validation(const Status& error) {
    if (error) return {};
    return std::unexpected(DomainError::validation("terminal_history", error.error().message()));
}

std::expected<std::optional<th::TerminalHistoryEntry>, DomainError> record(
    AppState& state, const std::string& server_id, const std::string& command,
    const clock::Clock& clock) {
    KLV_TRY(history_validation(th::validate_server_id(server_id)));
    // The secrets loaded at start-up must be known before the line is judged.
    redaction::wait_for_preload();
    auto db = state.db.lock();
    if (!policy::policy_allows(*db, "history.terminal_recording"))
        return std::optional<th::TerminalHistoryEntry>{};
    const std::int64_t now_ms = clock.wall_ms();
    auto line = th::keepable_line(command);
    if (!line) return std::optional<th::TerminalHistoryEntry>{};
    auto entry = KLV_TRY(stored(th::store_line(*db, server_id, *line, now_ms)));
    return std::optional<th::TerminalHistoryEntry>(std::move(entry));
}

std::expected<std::vector<th::TerminalHistoryEntry>, DomainError> list(
    AppState& state, const std::string& server_id) {
    KLV_TRY(history_validation(th::validate_server_id(server_id)));
    redaction::wait_for_preload();
    auto db = state.db.lock();
    return stored(th::recent_lines(*db, server_id));
}

std::expected<std::uint64_t, DomainError> clear(AppState& state,
                                                const std::optional<std::string>& server_id) {
    if (server_id) {
        KLV_TRY(history_validation(th::validate_server_id(*server_id)));
    }
    auto db = state.db.lock();
    return stored(th::clear_lines(*db, server_id));
}

void register_commands(dispatch::CommandTable& table) {
    table.add("terminal_history_record",
              [](AppState& state, dispatch::Arg<"server_id", std::string> server_id,
                 dispatch::Arg<"command", std::string> command) {
                  return record(state, *server_id, *command, clock::system());
              });
    table.add("terminal_history_list",
              [](AppState& state, dispatch::Arg<"server_id", std::string> server_id) {
                  return list(state, *server_id);
              });
    table.add(
        "terminal_history_clear",
        [](AppState& state, dispatch::Arg<"server_id", std::optional<std::string>> server_id) {
            return clear(state, *server_id);
        });
}

}  // namespace klv::commands::history
