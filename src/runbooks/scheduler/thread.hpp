#pragma once
// The runbook scheduler: one thread ("runbook-scheduler") that wakes at most a minute apart
// (sooner when a schedule is due sooner or someone wakes it), keeps every enabled schedule's next
// run time current, decides for each due schedule whether it runs or is recorded as missed, and
// hands each run that may go ahead to a worker thread of its own.
//
// Module klv_runbook_scheduler (src/runbooks/scheduler/): `runbook_scheduler::`: the claim set and
// the wake flag (`claims.hpp`, process-wide), the switching off of schedules a runbook change has
// overtaken (`invalidation.hpp`), the host seam and its gates (`host.hpp`: `AppHost`, registered as
// state at start-up), the per-target job (`job.hpp`: at most 8 executing targets in the process), a
// run prepared under the caller's lock with every unattended gate and executed in rolling batches
// (`run.hpp`), and the scheduler thread's pass (`thread.hpp`: next run times, missed, denied and
// run decisions, maintenance-paused targets).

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
// The claims are the scheduler's (the registered `Claims`).
Pass pass(SchedulerHost& host, Claims& claims, SharedDatabase& db, clock::Clock& clock);

// Starts the scheduler thread on the context's claims (refused without them). It runs until
// stop() is called.
Status spawn(RunContext context);

// Makes the scheduler end its loop (at exit): it starts no further run, and its pass under way
// has ended when this returns (unless it is held up for seconds; then it says so in the log).
void stop();

namespace testing {
// Lets a stopped scheduler be started again (tests start several).
void reset_stop();
// How many scheduler loops have ended in this process.
std::size_t loops_ended();
}  // namespace testing

}  // namespace klv::runbook_scheduler
