// The idle SFTP sessions of the transfer jobs, and the thread that closes those whose idle limit
// has passed. Sessions are closed outside the lock: closing waits for the session's ssh to end.
#include "transfers/session_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"

namespace klv::transfer_manager {

namespace {

using Clock = std::chrono::steady_clock;
using sftp_manager::SftpSession;

// An idle session's watchdog stops it this long after the idle limit should have, should the
// closing thread be held up.
constexpr std::uint64_t kIdleBackstopMs = 30'000;

}  // namespace

struct SessionPool::State {
    struct Entry {
        SessionOwner owner;
        SftpSession session;
        Clock::time_point since;
    };

    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> entries;  // the most recently kept last
    std::chrono::milliseconds idle_limit = kSessionIdleLimit;
    bool closed = false;
    bool reaper_running = false;
    // Sessions taken out to be closed by the idle thread and not yet ended.
    std::size_t closing = 0;

    // With the lock held: the entries whose idle limit has passed.
    std::vector<SftpSession> take_expired(Clock::time_point now) {
        std::vector<SftpSession> out;
        for (auto it = entries.begin(); it != entries.end();) {
            if (now - it->since >= idle_limit) {
                out.push_back(std::move(it->session));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    std::optional<Clock::time_point> next_expiry() const {
        std::optional<Clock::time_point> next;
        for (const auto& e : entries)
            if (!next || e.since + idle_limit < *next) next = e.since + idle_limit;
        return next;
    }
};

namespace {

void close_all(std::vector<SftpSession>& sessions) {
    for (auto& s : sessions)
        s.close();
    sessions.clear();
}

// The idle thread: closes each session once its limit has passed and ends when none is left.
void reap(const std::shared_ptr<SessionPool::State>& state) {
    std::unique_lock lock(state->lock);
    while (!state->closed && !state->entries.empty()) {
        auto expired = state->take_expired(Clock::now());
        if (!expired.empty()) {
            state->closing += expired.size();
            const std::size_t n = expired.size();
            lock.unlock();
            close_all(expired);
            lock.lock();
            state->closing -= n;
            state->changed.notify_all();
            continue;
        }
        const auto next = state->next_expiry();
        if (!next) break;
        state->changed.wait_until(lock, *next);
    }
    state->reaper_running = false;
    state->changed.notify_all();
}

}  // namespace

SessionPool::SessionPool() : state_(std::make_shared<State>()) {}

SessionPool::~SessionPool() {
    close();
}

std::optional<SftpSession> SessionPool::take(const SessionOwner& owner) {
    std::vector<SftpSession> stale;
    std::optional<SftpSession> found;
    {
        std::lock_guard g(state_->lock);
        auto& entries = state_->entries;
        for (auto it = entries.end(); it != entries.begin();) {
            --it;
            if (it->owner.server_id != owner.server_id) continue;
            if (it->owner == owner && found) continue;
            if (it->owner == owner && it->session.reusable()) {
                found.emplace(std::move(it->session));
            } else {
                stale.push_back(std::move(it->session));
            }
            it = entries.erase(it);
        }
    }
    close_all(stale);
    if (found) found->rearm(nullptr, kIdleBackstopMs);
    return found;
}

void SessionPool::give(SessionOwner owner, SftpSession session) {
    if (!session.reusable()) {
        session.close();
        return;
    }
    std::chrono::milliseconds idle_limit{};
    {
        std::lock_guard g(state_->lock);
        idle_limit = state_->idle_limit;
    }
    // While it waits, only the closing flag, the idle thread and the backstop stop it.
    session.rearm(nullptr, std::uint64_t(idle_limit.count()) + kIdleBackstopMs);
    std::optional<SftpSession> refused;
    bool start_reaper = false;
    {
        std::lock_guard g(state_->lock);
        const auto waiting = std::count_if(
            state_->entries.begin(), state_->entries.end(),
            [&](const State::Entry& e) { return e.owner.server_id == owner.server_id; });
        if (state_->closed || std::size_t(waiting) >= kIdleSessionsPerServer) {
            refused.emplace(std::move(session));
        } else {
            state_->entries.push_back({std::move(owner), std::move(session), Clock::now()});
            start_reaper = !state_->reaper_running;
            if (start_reaper) state_->reaper_running = true;
        }
    }
    if (refused) {
        refused->close();
        return;
    }
    if (!start_reaper) return;
    auto thread = threads::spawn("klv-sftp-idle", [state = state_] { reap(state); });
    if (thread) {
        thread->detach();
        return;
    }
    // Without the idle thread nothing would close it in time: it goes at once.
    startup_report::warn(fmt::format("transfers: cannot keep an idle SFTP session: {}",
                                     thread.error().chain().back().message));
    std::vector<SftpSession> all;
    {
        std::lock_guard g(state_->lock);
        state_->reaper_running = false;
        for (auto& e : state_->entries)
            all.push_back(std::move(e.session));
        state_->entries.clear();
    }
    close_all(all);
}

void SessionPool::drop_server(std::string_view server_id) {
    std::vector<SftpSession> dropped;
    {
        std::lock_guard g(state_->lock);
        auto& entries = state_->entries;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->owner.server_id == server_id) {
                dropped.push_back(std::move(it->session));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        state_->changed.notify_all();
    }
    close_all(dropped);
}

void SessionPool::close() {
    std::vector<SftpSession> all;
    {
        std::lock_guard g(state_->lock);
        state_->closed = true;
        for (auto& e : state_->entries)
            all.push_back(std::move(e.session));
        state_->entries.clear();
        state_->changed.notify_all();
    }
    close_all(all);
    std::unique_lock lock(state_->lock);
    state_->changed.wait(lock, [&] { return state_->closing == 0; });
}

void SessionPool::set_idle_limit(std::chrono::milliseconds limit) {
    std::lock_guard g(state_->lock);
    state_->idle_limit = limit;
    state_->changed.notify_all();
}

std::vector<pid_t> SessionPool::idle_pids(std::string_view server_id) const {
    std::lock_guard g(state_->lock);
    std::vector<pid_t> pids;
    for (const auto& e : state_->entries)
        if (e.owner.server_id == server_id)
            if (const auto pid = e.session.pid()) pids.push_back(*pid);
    return pids;
}

std::size_t SessionPool::idle_count() const {
    std::lock_guard g(state_->lock);
    return state_->entries.size();
}

}  // namespace klv::transfer_manager
