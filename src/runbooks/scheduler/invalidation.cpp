#include "runbooks/scheduler/invalidation.hpp"

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/preview.hpp"

namespace klv::runbook_scheduler {

Status disable_for_change(sqlite::Connection& c, const runbook_schedules::RunbookSchedule& schedule,
                          std::chrono::system_clock::time_point now) {
    const std::string stamp = time::format_rfc3339(std::chrono::floor<std::chrono::seconds>(now),
                                                   time::Fraction::kNone, time::Offset::kZ);
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kRunbookScheduleDisable)
            .with_target(schedule.runbook_id)
            .with_detail(fmt::format("schedule {}: runbook changed, review required", schedule.id));
    auto stored = runbook_schedules::set_enabled(c, schedule.id, false,
                                                 std::string(runbook_schedules::kRunbookChanged),
                                                 std::nullopt, stamp);
    // A disable that could not be stored is recorded too: the schedule stays on although its
    // runbook changed, and the trail says so.
    if (!stored) audit_log::complete_from_error(event, DomainError::internal(stored.error()));
    audit_log::writer::emit(std::move(event));
    return stored;
}

Result<std::vector<std::string>> disable_changed_schedules(
    sqlite::Connection& c, std::string_view runbook_id, std::chrono::system_clock::time_point now) {
    auto schedules = KLV_TRY(runbook_schedules::of_runbook(c, runbook_id));
    std::vector<std::string> disabled;
    for (const auto& schedule : schedules) {
        if (!schedule.enabled || schedule.runbook_version_id) continue;
        auto preview = runbooks::preview_saved(c, runbook_id, schedule.variables);
        if (preview && runbook_schedules::plan_hash(*preview) == schedule.plan_hash) continue;
        if (!disable_for_change(c, schedule, now)) continue;
        disabled.push_back(schedule.id);
    }
    return disabled;
}

}  // namespace klv::runbook_scheduler
