#pragma once
// The health monitor's wake cell: a flag under a mutex with a condition variable, one managed
// state registered by the health install. A change of the rules wakes the monitor so that its
// next pass starts at once and reads them; the monitor waits on the cell between passes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "app/dispatch/state_registry.hpp"
#include "base/clock.hpp"

namespace klv::health_monitor {

class WakeCell {
  public:
    // Sets the flag and wakes every waiting thread. Never fails.
    void wake();
    // The monitor's wait: returns when woken, when `stopping` answers true after a notify, or
    // once `limit` has passed on `clock`; the flag is cleared after.
    void wait(clock::Clock& clock, std::chrono::seconds limit,
              const std::function<bool()>& stopping);
    // Ends a wait in progress without setting the flag (the monitor's stop).
    void interrupt();
    // How many times wake() has been called on this cell.
    std::uint64_t wakes() const { return wakes_.load(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;  // guarded by mutex_
    std::atomic<std::uint64_t> wakes_{0};
};

// Wakes the registered cell; nothing when none is registered.
void wake(const dispatch::StateRegistry& states);

}  // namespace klv::health_monitor
