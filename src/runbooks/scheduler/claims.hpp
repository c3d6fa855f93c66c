#pragma once
// The process-wide facilities that keep scheduled runs orderly: the set of schedules with a run
// in progress (one run per schedule at a time) and the wake flag that makes the scheduler look at
// the schedules at once instead of at its next timed pass. Lock order: the database connection
// first, then the claim set; the wake flag is taken with no other lock held.

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace klv::runbook_scheduler {

// True when the schedule had no run in progress: the caller now owns its run.
bool claim(std::string_view schedule_id);
// The schedules with a run in progress now.
std::set<std::string, std::less<>> active_copy();
// Ends the claim; nothing when there was none.
void release(std::string_view schedule_id);

// Sets the wake flag and wakes a waiting scheduler. Several wakes before a wait count as one.
void wake();
// The scheduler's wait: returns when woken or when `limit` has passed, and clears the flag. A
// wake that came while nobody waited makes it return at once. True when it was woken.
// The wait is the clock's condition wait, so that a test's clock drives it.
bool wait_for_wake(std::chrono::milliseconds limit, clock::Clock& clock = clock::system());

namespace testing {
// How many times wake() has been called in this process.
std::size_t wakes();
}  // namespace testing

}  // namespace klv::runbook_scheduler
