#include "runbooks/scheduler/claims.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

namespace klv::runbook_scheduler {
namespace {

struct Active {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
};

// Made on first use and never destroyed: detached run threads release claims while the
// process exits.
Active& active() {
    static auto* a = new Active();
    return *a;
}

struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;
};

Wake& wake_flag() {
    static auto* w = new Wake();
    return *w;
}

std::atomic<std::size_t> g_wakes{0};

}  // namespace

bool claim(std::string_view schedule_id) {
    auto& a = active();
    std::lock_guard lock(a.mutex);
    return a.ids.emplace(schedule_id).second;
}

void release(std::string_view schedule_id) {
    auto& a = active();
    std::lock_guard lock(a.mutex);
    if (auto it = a.ids.find(schedule_id); it != a.ids.end()) a.ids.erase(it);
}

std::set<std::string, std::less<>> active_copy() {
    auto& a = active();
    std::lock_guard lock(a.mutex);
    return a.ids;
}

void wake() {
    auto& w = wake_flag();
    {
        std::lock_guard lock(w.mutex);
        w.flag = true;
    }
    g_wakes.fetch_add(1);
    w.cv.notify_all();
}

bool wait_for_wake(std::chrono::milliseconds limit, clock::Clock& clock) {
    auto& w = wake_flag();
    std::unique_lock lock(w.mutex);
    const bool woken = clock.wait_for(w.cv, lock, limit, [&] { return w.flag; });
    w.flag = false;
    return woken;
}

namespace testing {
std::size_t wakes() {
    return g_wakes.load();
}
}  // namespace testing

}  // namespace klv::runbook_scheduler
