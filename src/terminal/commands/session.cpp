// The parts of a session's output that reach the engine and the store: the history row, the
// recording's attachment and the take-over of the output.
#include <limits>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "recording/commands/recordings.hpp"
#include "recording/registry.hpp"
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

std::expected<std::shared_ptr<session_recording::Slot>, DomainError> prepare_recording(
    AppState& state, session_recording::SessionRecordings& recordings, std::string_view session_id,
    const session_recording::RecordingMeta& meta, std::uint16_t cols, std::uint16_t rows) {
    const auto plan = KLV_TRY([&] {
        auto db = state.db.lock();
        return recordings::recording_plan(*db);
    }());
    auto slot = std::make_shared<session_recording::Slot>(cols, rows);
    if (!recordings.attach(session_id, meta, slot))
        return std::unexpected(DomainError::validation("session_id", kSessionActiveMessage));
    if (!plan.record) return slot;

    const bool required = plan.policy == policy::SessionRecording::required;
    audit_log::AuditEvent event(audit_log::AuditAction::kRecordingStart);
    event.detail = required ? "required by policy" : "automatic";
    event.server_id = recordings.server_id(session_id);
    auto started = recordings.start(session_id, plan.max_total_bytes, plan.retention_days);
    if (started) {
        event.target = *started;
        audit_log::writer::emit(std::move(event));
        return slot;
    }
    if (required) {
        auto refused =
            DomainError::policy(std::string(recordings::kPolicyKey), recordings::kRequiredMessage);
        refused = refused.with_message(fmt::format("{} The recording could not be started: {}",
                                                   refused.message(), started.error().display()));
        (void)audit_log::observe(std::move(event),
                                 std::expected<void, DomainError>(std::unexpected(refused)));
        (void)recordings.detach_if_same(session_id, slot);
        return std::unexpected(std::move(refused));
    }
    startup_report::warn(fmt::format("terminal {} opens without a recording: {}", session_id,
                                     started.error().display()));
    return slot;
}

}  // namespace klv::commands::pty
