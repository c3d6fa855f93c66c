#pragma once
// What keeps scheduled runs orderly, one managed state registered by the scheduler's install: the
// set of schedules with a run in progress (one run per schedule at a time) and the wake flag that
// makes the scheduler look at the schedules at once instead of at its next timed pass. The
// scheduler's thread and every run it starts hold it, so a run that ends while the process exits
// still releases its claim. Lock order: the database connection first, then the claim set; the
// wake flag is taken with no other lock held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace klv::runbook_scheduler {

class Claims {
  public:
    // True when the schedule had no run in progress: the caller now owns its run.
    bool claim(std::string_view schedule_id);
    // The schedules with a run in progress now.
    std::set<std::string, std::less<>> active_copy() const;
    // Ends the claim; nothing when there was none.
    void release(std::string_view schedule_id);

    // Sets the wake flag and wakes a waiting scheduler. Several wakes before a wait count as one.
    void wake();
    // The scheduler's wait: returns when woken or when `limit` has passed, and clears the flag.
    // A wake that came while nobody waited makes it return at once. True when it was woken. The
    // wait is the clock's condition wait, so that a test's clock drives it.
    bool wait_for_wake(std::chrono::milliseconds limit, clock::Clock& clock = clock::system());
    // How many times wake() has been called.
    std::size_t wakes() const { return wakes_.load(); }

  private:
    mutable std::mutex ids_mutex_;
    std::set<std::string, std::less<>> ids_;  // guarded by ids_mutex_
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool woken_ = false;  // guarded by wake_mutex_
    std::atomic<std::size_t> wakes_{0};
};

}  // namespace klv::runbook_scheduler
