// The parts of a session's output that reach the engine and the store: the history row, the
// recording's attachment and the take-over of the output.
#include <limits>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "store/rows/rows.hpp"
#include "terminal/commands/output.hpp"

namespace klv::commands::pty {

void record_session_opened(AppState& state, PtyManager& pty, std::string_view session_id,
                           std::string_view server_id, std::string_view kind) {
    auto db = state.db.lock();
    if (auto opened = database::open_session(*db, session_id, server_id, kind); !opened) {
        startup_report::warn(fmt::format("could not record session {} in history: {}", session_id,
                                         opened.error().display()));
        return;
    }
    // The session ended while it was being started: its exit step found no row to close.
    if (!pty.is_running(session_id)) (void)database::close_session(*db, session_id);
}

std::expected<void, DomainError> attach(PtyManager& pty, std::string_view session_id,
                                        std::shared_ptr<dispatch::OutputChannel> channel) {
    auto sink = find_sink(session_id);
    if (!sink) return std::unexpected(DomainError::validation("session_id", kSessionEndedMessage));
    if (auto moved = sink->take_over(std::move(channel)); !moved)
        return std::unexpected(DomainError::internal(moved.error()));
    // Everything sent so far now counts as seen: the replay carried it.
    pty.acknowledge(session_id, std::numeric_limits<std::uint64_t>::max());
    return {};
}

}  // namespace klv::commands::pty
