#pragma once
// A scheduled run in two stages. `prepare` decides, under the caller's database lock and before
// anything touches a server, whether the schedule may run unattended and on which targets:
// policy, the reviewed plan hash, unresolved variables, steps that ask for confirmation,
// production targets, host variables and the approval of the exact plan. `execute` then carries
// the run out on a worker thread: every target recorded in the run history, rolling batches on
// the bounded pool, each outcome stored as it arrives, an early stop on too many failures or a
// lock, the schedule's last outcome and the announcement of failures.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/clock.hpp"
#include "models/runbook.hpp"
#include "models/server.hpp"
#include "operations/rolling.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/schedule_rows.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/host.hpp"
#include "runbooks/scheduler/job.hpp"
#include "store/keyring/keyring.hpp"
#include "store/rows/records.hpp"
#include "store/sqlite.hpp"

namespace klv::runbook_scheduler {

struct PreparedRun {
    std::string schedule_id;
    std::string runbook_id;
    std::string runbook_name;
    std::vector<models::RunbookStep> steps;  // shown commands
    std::vector<models::Server> targets;
    std::vector<std::pair<std::string, std::string>> skipped;    // server id, reason
    std::vector<std::pair<models::Server, std::string>> paused;  // server, window name
    std::map<std::string, std::string> variables;                // shown values
    std::optional<runbooks::RunbookPreview> preview;             // kept with secrets only
    std::optional<rolling::Rolling> rolling;
    bool roll_back = false;
    std::string trigger;  // "schedule" or "run_now"
    clock::Wall::time_point started;
};

// What a run's worker owns: the host, the application state, the clock and the claims it
// releases when the run ends.
struct RunContext {
    std::shared_ptr<SchedulerHost> host;
    std::shared_ptr<AppState> state;
    clock::Clock* clock = &clock::system();
    std::shared_ptr<Claims> claims;
};

// The stored form of every time of a run: UTC, whole seconds, "Z".
std::string stamp(clock::Wall::time_point t);

std::expected<PreparedRun, Denial> prepare(SchedulerHost& host, sqlite::Connection& c,
                                           const runbook_schedules::RunbookSchedule& schedule,
                                           std::string_view trigger, clock::Wall::time_point now);

// A run that did not happen ("missed" or "denied"): one final row per target, each audited, and
// the schedule's last outcome. Store errors are ignored.
void record_outcome_without_run(sqlite::Connection& c,
                                const runbook_schedules::RunbookSchedule& schedule,
                                std::string_view trigger, clock::Wall::time_point now,
                                std::string_view status, std::string_view message);

// Starts the run's worker thread ("runbook-schedule-run"), which releases the schedule's claim and
// wakes the scheduler when it ends. When the thread cannot be made the claim is released at once.
void spawn_worker(RunContext context, PreparedRun run);

// Carries the run out; the overall status.
std::string execute(SchedulerHost& host, SharedDatabase& db, PreparedRun run,
                    clock::Clock& clock = clock::system());

models::RunbookRun run_record(std::string_view runbook_id, std::string_view server_id,
                              std::string_view schedule_id, std::string_view trigger,
                              std::string_view started, std::string_view status,
                              std::vector<models::StepResult> results,
                              std::optional<std::string> ended);

void target_audit(std::string_view runbook_id, std::string_view server_id,
                  std::string_view schedule_id, std::string_view trigger, std::string_view status,
                  std::optional<std::string_view> message);

// The steps as they are sent: with a kept preview, each command and rollback that uses a runbook
// secret is filled in from the keyring into a wiped buffer.
std::expected<std::vector<StepToRun>, DomainError> steps_to_run(
    const std::vector<models::RunbookStep>& steps,
    const std::optional<runbooks::RunbookPreview>& preview,
    const vault::platform::SecretReader& read = vault::platform::get_secret);

std::vector<models::RunbookStep> plan_steps(const std::vector<runbooks::RunbookPreviewStep>& steps);

}  // namespace klv::runbook_scheduler
