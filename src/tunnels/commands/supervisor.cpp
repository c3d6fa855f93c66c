#include "tunnels/commands/supervisor.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "operations/tunnel_policies.hpp"
#include "store/redaction/redaction.hpp"
#include "tunnels/commands/resilience.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace klv::tunnel_supervisor {

namespace {

// The process's one wake-up record, and the thread.
struct Supervisor {
    std::mutex mutex;
    std::condition_variable cv;
    bool recheck = false;
    bool stopping = false;
    clock::Clock* clock = &clock::system();
    std::optional<std::thread> thread;
    std::atomic<std::uint64_t> passes{0};
    std::atomic<std::int64_t> last_wait{0};
    std::atomic<std::uint64_t> waits{0};
};

// Never destroyed: the thread lives until stop() or the end of the process, and a joinable
// thread must not be destroyed.
Supervisor& record() {
    static auto* s = new Supervisor;
    return *s;
}

bool stopping() {
    Supervisor& s = record();
    std::lock_guard lock(s.mutex);
    return s.stopping;
}

std::chrono::seconds interval_of(const std::vector<operations::TunnelPolicy>& policies) {
    std::optional<std::uint32_t> smallest;
    for (const auto& p : policies)
        if (p.auto_reconnect)
            smallest = std::min(smallest.value_or(p.health_interval_secs), p.health_interval_secs);
    if (!smallest) return kDefaultInterval;
    if (*smallest < 6) return kMinInterval;
    return std::chrono::seconds(*smallest);
}

void run(const dispatch::StateRegistry& registry) {
    Supervisor& s = record();
    clock::Clock& clock = *s.clock;
    const bool first = !commands::tunnels::BOOTSTRAPPED.exchange(true);
    const auto began = clock.now();
    bool startup = true;
    bool woken = false;
    while (!stopping()) {
        const bool autostart_pass = first && startup;
        std::vector<operations::TunnelPolicy> policies;
        for (;;) {
            if (stopping()) return;
            auto state = registry.get<AppState>();
            auto tunnels = registry.get<TunnelManager>();
            if (!state || !tunnels) {
                const bool early = startup && clock.now() - began < kStartWindow;
                woken |= wait(early ? kEarlyStatePoll : kDefaultInterval);
                continue;
            }
            if (paused(*state)) {
                woken |= wait(kLockedPoll);
                continue;
            }
            {
                redaction::wait_for_preload();
                auto c = state->db.lock();
                auto read = operations::tunnel_policies(*c);
                policies = read ? std::move(*read) : std::vector<operations::TunnelPolicy>{};
            }
            const bool reconnects = std::any_of(policies.begin(), policies.end(),
                                                [](const auto& p) { return p.auto_reconnect; });
            if (!woken && !startup && !reconnects) break;
            auto report = tunnel_resilience::reconcile_shared(state->db, *tunnels, autostart_pass,
                                                              [state] { return paused(*state); });
            s.passes.fetch_add(1);
            if (!report)
                startup_report::warn(fmt::format("tunnel supervisor: reconcile failed: {}",
                                                 report.error().message()));
            if (paused(*state)) {
                woken = false;
                continue;
            }
            break;
        }
        if (stopping()) return;
        woken = wait(interval_of(policies));
        startup = false;
    }
}

}  // namespace

bool wait(std::chrono::seconds d) {
    Supervisor& s = record();
    s.last_wait = d.count();
    s.waits.fetch_add(1);
    std::unique_lock lock(s.mutex);
    s.clock->wait_for(s.cv, lock, d, [&] { return s.recheck || s.stopping; });
    return std::exchange(s.recheck, false);
}

void recheck() {
    Supervisor& s = record();
    {
        std::lock_guard lock(s.mutex);
        s.recheck = true;
    }
    s.cv.notify_all();
}

Status spawn(const dispatch::StateRegistry& registry, clock::Clock& clock) {
    Supervisor& s = record();
    std::lock_guard lock(s.mutex);
    if (s.thread) return {};
    s.stopping = false;
    s.recheck = false;
    s.clock = &clock;
    s.passes = 0;
    s.waits = 0;
    auto thread = threads::spawn("tunnel-supervisor", [&registry] { run(registry); });
    if (!thread) return std::unexpected(thread.error());
    s.thread = std::move(*thread);
    return {};
}

void request_stop() {
    Supervisor& s = record();
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.cv.notify_all();
}

void stop() {
    Supervisor& s = record();
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        thread.swap(s.thread);
    }
    s.cv.notify_all();
    if (thread && thread->joinable()) thread->join();
}

std::uint64_t passes() {
    return record().passes.load();
}

std::uint64_t waits() {
    return record().waits.load();
}

std::chrono::seconds last_wait() {
    return std::chrono::seconds(record().last_wait.load());
}

}  // namespace klv::tunnel_supervisor
