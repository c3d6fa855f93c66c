#pragma once
// The runbook scheduler: one thread ("runbook-scheduler") that wakes at most a minute apart
// (sooner when a schedule is due sooner or someone wakes it), keeps every enabled schedule's next
// run time current, decides for each due schedule whether it runs or is recorded as missed, and
// hands each run that may go ahead to a worker thread of its own.
//
// Module klv_runbook_scheduler (src/runbooks/scheduler/): `runbook_scheduler::`: the claim set and
// the wake flag (`claims.hpp`: `claim`, `release`, `active_copy`, `wake`, `wait_for_wake` on the
// clock it is given, `testing::wakes`; made on first use, never destroyed), and the switching off
// of schedules a runbook change has overtaken (`invalidation.hpp`: `disable_for_change`, which
// writes the reason "runbook_changed" and audits "runbook.schedule.disable", and
// `disable_changed_schedules` over a runbook's enabled, unpinned schedules); unattended runs:
// `host.hpp` (`SchedulerHost` with `is_locked`, `gate`, `changed`, `notify`; `ScheduleNotice`;
// `Denial` with `from_error` and `validation`; `check_run_gates`; `server_gate` through
// `require_connect_under`; `notice_alert`; `AppHost`, registered as a state by start-up, whose
// `notify` hands the operator alert to the `Deliver` it was made with on the runtime's waiting
// lane), `job.hpp` (the per-target job `run_target` with `TARGET_SLOTS`, at most 8 executing
// targets in the process, and `Slot`; the synced key files restored before the first step; secret
// commands in wiped `StepToRun` buffers sent with `Delivery::standard_input`; `failed_outcome`,
// `with_shown_commands`), `run.hpp` (`PreparedRun`, `prepare` under the caller's lock with every
// unattended gate and `environment::is_production`, `record_outcome_without_run`, `execute` in
// rolling batches on `worker_pool::for_each_bounded` with the failure limit, the lock asked every
// 100 ms of a pause, "running" rows with a NULL `ended_at`, `spawn_worker` ("runbook-schedule-run",
// detached, releases and wakes), `run_record`, `target_audit`, `steps_to_run`, `plan_steps`,
// `stamp`), `thread.hpp` (`pass`: next run times kept current, a stored time later than the cron's
// next one moved back with one WARN per schedule, missed/denied/run decisions, the one re-approval
// notice, maintenance-paused targets, the wait of 1 to 60 s; `spawn` of "runbook-scheduler";
// `stop`, the exit step's flag).

#include <chrono>
#include <cstddef>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "runbooks/scheduler/host.hpp"
#include "runbooks/scheduler/run.hpp"

namespace klv::runbook_scheduler {

struct Pass {
    std::vector<PreparedRun> runs;  // claimed and prepared, for spawn_worker in order
    std::chrono::milliseconds wait{60'000};
};

// One pass over the enabled schedules at the clock's now: every decision and write, the notices
// and the change event; the runs that may go ahead are returned, not started.
Pass pass(SchedulerHost& host, SharedDatabase& db, clock::Clock& clock);

// Starts the scheduler thread. It runs until stop() is called.
Status spawn(RunContext context);

// Makes the scheduler end its loop (at exit): it starts no further run.
void stop();

namespace testing {
// Lets a stopped scheduler be started again (tests start several).
void reset_stop();
// How many scheduler loops have ended in this process.
std::size_t loops_ended();
}  // namespace testing

}  // namespace klv::runbook_scheduler
