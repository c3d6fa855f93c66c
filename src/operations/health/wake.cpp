#include "operations/health/wake.hpp"

#include <atomic>

namespace klv::health_monitor {

namespace {
std::atomic<std::uint64_t> wake_count{0};
}

WakeCell& wake_cell() {
    static auto* cell = new WakeCell;  // never destroyed: threads may wait on it until the end
    return *cell;
}

void wake() {
    WakeCell& cell = wake_cell();
    {
        std::lock_guard lock(cell.mutex);
        cell.woken = true;
    }
    cell.changed.notify_all();
    wake_count.fetch_add(1);
}

namespace testing {
std::uint64_t wakes() {
    return wake_count.load();
}
}  // namespace testing

}  // namespace klv::health_monitor
