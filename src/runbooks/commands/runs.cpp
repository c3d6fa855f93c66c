#include "runbooks/commands/runs.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "models/record_redaction.hpp"
#include "runbooks/schedule_rows.hpp"
#include "runbooks/telemetry_hook.hpp"
#include "runbooks/versions.hpp"
#include "store/rows/records.hpp"
#include "store/rows/rows.hpp"

namespace klv::commands::runbooks {
namespace {

using dispatch::Arg;
using namespace std::chrono;

// The end states the page's run view reaches.
constexpr std::array<std::string_view, 6> kEndStates = {
    "success", "failure", "rolled_back", "rollback_failed", "cancelled", "stopped"};

std::string stored_time(system_clock::time_point t) {
    return time::format_rfc3339(floor<seconds>(t), time::Fraction::kNone, time::Offset::kZ);
}

std::expected<std::vector<runbook_schedules::RunbookSchedule>, DomainError> schedules_list(
    AppState& state) {
    auto db = state.db.lock();
    auto first = runbook_schedules::list(*db);
    if (!first) return std::unexpected(DomainError::internal(first.error()));
    std::vector<std::string> ids;
    for (const auto& s : *first)
        ids.push_back(s.runbook_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // A runbook edited since its last version, or shared and seen here first, gets its current
    // version before the list shows version numbers; one that cannot does not fail the list.
    for (const auto& id : ids)
        (void)runbook_versions::ensure_current(*db, id);
    auto second = runbook_schedules::list(*db);
    if (!second) return std::unexpected(DomainError::internal(second.error()));
    return std::move(*second);
}

}  // namespace

std::expected<std::string, DomainError> runbook_record_run(AppState& state,
                                                           const RunRecordInput& input,
                                                           system_clock::time_point now) {
    // The list orders and retention compares start times as text, so they are stored in one form;
    // and a run recorded as still going would never be pruned nor marked interrupted.
    const auto started = audit_log::parse_rfc3339(input.started_at);
    if (!started) return std::unexpected(DomainError::validation("started_at", kStartedAtMessage));
    if (std::find(kEndStates.begin(), kEndStates.end(), input.status) == kEndStates.end())
        return std::unexpected(DomainError::validation("status", kStatusMessage));
    models::RunbookRun run;
    run.id = uuid_v4();
    run.runbook_id = input.runbook_id;
    run.server_id = input.server_id;
    run.started_at = stored_time(*started);
    run.ended_at = stored_time(now);
    run.status = input.status;
    run.results.reserve(input.results.size());
    for (const auto& result : input.results)
        run.results.push_back(redaction::redact_step_result(result));
    auto db = state.db.lock();
    if (auto st = database::insert_runbook_run(*db, run); !st)
        return std::unexpected(DomainError::internal(st.error()));
    runbook_telemetry::run_outcome(*db, run.status);
    return run.id;
}

void register_run_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    table.add("runbook_record_run",
              [&clock](AppState& state, Arg<"runbook_id", std::string> runbook_id,
                       Arg<"server_id", std::string> server_id,
                       Arg<"started_at", std::string> started_at, Arg<"status", std::string> status,
                       Arg<"results", std::vector<models::StepResult>> results)
                  -> std::expected<std::string, DomainError> {
                  auto event = audit_log::AuditEvent(audit_log::AuditAction::kRunbookFinish)
                                   .with_server(*server_id)
                                   .with_target(*runbook_id)
                                   .with_detail(*status);
                  RunRecordInput input{*runbook_id, *server_id, *started_at, *status,
                                       std::move(*results)};
                  return audit_log::observe(std::move(event),
                                            runbook_record_run(state, input, clock.wall_now()));
              });
    table.add("runbook_runs_list",
              [](AppState& state, Arg<"limit", std::optional<std::int64_t>> limit)
                  -> std::expected<std::vector<models::RunbookRun>, DomainError> {
                  auto db = state.db.read();
                  auto runs = database::list_runbook_runs(*db, *limit);
                  if (!runs) return std::unexpected(DomainError::internal(runs.error()));
                  return std::move(*runs);
              });
    table.add("runbook_schedules_list",
              [](AppState& state)
                  -> std::expected<std::vector<runbook_schedules::RunbookSchedule>, DomainError> {
                  return schedules_list(state);
              });
}

}  // namespace klv::commands::runbooks
