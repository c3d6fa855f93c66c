#include "operations/health/wake.hpp"

namespace klv::health_monitor {

void WakeCell::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
    wakes_.fetch_add(1);
}

void WakeCell::wait(clock::Clock& clock, std::chrono::seconds limit,
                    const std::function<bool()>& stopping) {
    std::unique_lock lock(mutex_);
    clock.wait_for(changed_, lock, limit, [&] { return woken_ || stopping(); });
    woken_ = false;
}

void WakeCell::interrupt() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void wake(const dispatch::StateRegistry& states) {
    if (auto cell = states.get<WakeCell>()) cell->wake();
}

}  // namespace klv::health_monitor
