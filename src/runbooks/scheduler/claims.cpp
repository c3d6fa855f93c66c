#include "runbooks/scheduler/claims.hpp"

namespace klv::runbook_scheduler {

bool Claims::claim(std::string_view schedule_id) {
    std::lock_guard lock(ids_mutex_);
    return ids_.emplace(schedule_id).second;
}

void Claims::release(std::string_view schedule_id) {
    std::lock_guard lock(ids_mutex_);
    if (auto it = ids_.find(schedule_id); it != ids_.end()) ids_.erase(it);
}

std::set<std::string, std::less<>> Claims::active_copy() const {
    std::lock_guard lock(ids_mutex_);
    return ids_;
}

void Claims::wake() {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wakes_.fetch_add(1);
    wake_cv_.notify_all();
}

bool Claims::wait_for_wake(std::chrono::milliseconds limit, clock::Clock& clock) {
    std::unique_lock lock(wake_mutex_);
    const bool woken = clock.wait_for(wake_cv_, lock, limit, [&] { return woken_; });
    woken_ = false;
    return woken;
}

}  // namespace klv::runbook_scheduler
