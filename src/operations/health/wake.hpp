#pragma once
// The health monitor's wake cell: a flag under a mutex with a condition variable, made on first
// use. A change of the rules wakes the monitor so that its next pass starts at once and reads
// them; the monitor waits on the cell between passes.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace klv::health_monitor {

struct WakeCell {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
};

// The process's one cell.
WakeCell& wake_cell();
// Sets the flag and wakes every waiting thread. Never fails.
void wake();

namespace testing {
// How many times wake() has been called in this process.
std::uint64_t wakes();
}  // namespace testing

}  // namespace klv::health_monitor
