#include "sync/store/worker.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "app/startup_report/startup_report.hpp"
#include "base/backoff.hpp"
#include "base/random.hpp"

namespace klv::sync_worker {
namespace {

std::mutex g_block_mutex;
std::unique_ptr<Worker> g_block;

std::mutex g_pass_mutex;
std::shared_ptr<std::atomic<bool>> g_pass_cancel;  // the pass under way's, behind g_pass_mutex

// 5 s doubling per failure up to 15 min, each wait 0.8 to 1.2 times that.
constexpr Backoff<Mono::duration>::Policy kFailureBackoff{std::chrono::seconds(5),
                                                          std::chrono::seconds(900), 0.8, 1.2};

}  // namespace

Worker::Worker(clock::Clock& clock) : clock_(&clock) {
    schedule.next_pass_at = clock.now();
}

Mono::time_point Worker::due_at() {
    std::lock_guard lock(schedule_mutex);
    Mono::time_point due = schedule.next_pass_at;
    if (schedule.nudge_at) due = std::min(due, *schedule.nudge_at);
    if (schedule.retry_not_before) due = std::max(due, *schedule.retry_not_before);
    return due;
}

void Worker::begin_pass() {
    std::lock_guard lock(schedule_mutex);
    schedule.nudge_at.reset();
}

void Worker::skip() {
    const Mono::time_point now = clock_->now();
    std::lock_guard lock(schedule_mutex);
    schedule.nudge_at.reset();
    schedule.next_pass_at = now + kPassInterval;
}

void Worker::record_pass(const PassOutcome& outcome,
                         std::optional<std::chrono::seconds> retry_after) {
    const Mono::time_point now = clock_->now();
    {
        std::lock_guard lock(schedule_mutex);
        if (outcome.kind == PassOutcome::Kind::Failed) {
            const std::uint32_t n = schedule.consecutive_failures;
            if (n < UINT32_MAX) ++schedule.consecutive_failures;
            auto backoff = Backoff<Mono::duration>::delay(kFailureBackoff, n, random_fraction());
            if (retry_after && *retry_after > backoff) backoff = *retry_after;
            schedule.retry_not_before = now + backoff;
            schedule.next_pass_at = now + backoff;
        } else {
            if (outcome.kind == PassOutcome::Kind::Succeeded) {
                schedule.consecutive_failures = 0;
                schedule.retry_not_before.reset();
            }
            schedule.next_pass_at = now + kPassInterval;
        }
    }
    std::lock_guard lock(status_mutex);
    if (outcome.kind == PassOutcome::Kind::Failed) {
        status.last_error = outcome.message;
        status.last_error_code = outcome.code;
        status.offline = outcome.offline;
    } else {
        status.last_error.reset();
        status.last_error_code.reset();
        status.offline = false;
    }
}

Worker& WORKER() {
    std::lock_guard lock(g_block_mutex);
    if (!g_block) g_block = std::make_unique<Worker>(clock::system());
    return *g_block;
}

void wake() {
    Worker& w = WORKER();
    {
        std::lock_guard lock(w.wake_mutex);
        w.wake_flag = true;
    }
    w.wake_cv.notify_all();
}

void nudge() {
    Worker& w = WORKER();
    {
        std::lock_guard lock(w.schedule_mutex);
        if (!w.schedule.nudge_at) w.schedule.nudge_at = w.clock().now() + kNudgeDelay;
    }
    wake();
}

void request_sync() {
    Worker& w = WORKER();
    {
        std::lock_guard lock(w.schedule_mutex);
        w.schedule.nudge_at = w.clock().now();
        w.schedule.retry_not_before.reset();
    }
    wake();
}

bool mark_change(sqlite::Connection& c, ItemKind kind, std::string_view local_id) {
    // Outside a transaction, one savepoint makes the two updates one commit instead of two;
    // inside the caller's, each update already undoes itself when it fails.
    const bool outer = c.in_transaction();
    const bool saved = !outer && c.exec("SAVEPOINT sync_local_change").has_value();
    if (auto marked = sync_store::mark_dirty(c, kind, local_id); !marked) {
        startup_report::warn("could not mark a sync change: " + marked.error().display());
        // Some failures (a full disk, a trigger's ROLLBACK) end the whole transaction: the
        // caller's edit is gone with it, and nothing more may be written outside it.
        if (outer && !c.in_transaction()) return false;
    }
    // The server's saved password travels as its own item keyed by the server's id.
    if (kind == ItemKind::Server) (void)sync_store::mark_dirty(c, ItemKind::Credential, local_id);
    if (saved) (void)c.exec("RELEASE sync_local_change");
    return !outer || c.in_transaction();
}

void local_change(sqlite::Connection& c, ItemKind kind, std::string_view local_id) {
    (void)mark_change(c, kind, local_id);
    nudge();
}

void clear_error() {
    Worker& w = WORKER();
    std::lock_guard lock(w.status_mutex);
    w.status.last_error.reset();
    w.status.last_error_code.reset();
    w.status.offline = false;
}

std::optional<bool> cached_remote_key() {
    Worker& w = WORKER();
    const Mono::time_point now = w.clock().now();
    std::lock_guard lock(w.status_mutex);
    if (!w.status.remote_key) return std::nullopt;
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(now - w.status.remote_key->second);
    if (age >= kRemoteKeyFresh) return std::nullopt;
    return w.status.remote_key->first;
}

void remember_remote_key(bool exists) {
    Worker& w = WORKER();
    const Mono::time_point now = w.clock().now();
    std::lock_guard lock(w.status_mutex);
    w.status.remote_key = std::pair{exists, now};
}

void forget_remote_key() {
    Worker& w = WORKER();
    std::lock_guard lock(w.status_mutex);
    w.status.remote_key.reset();
}

std::shared_ptr<const std::atomic<bool>> start_cancellable_pass() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(g_pass_mutex);
    g_pass_cancel = flag;
    return flag;
}

bool finish_cancellable_pass() {
    std::lock_guard lock(g_pass_mutex);
    const bool cancelled = g_pass_cancel && g_pass_cancel->load();
    g_pass_cancel.reset();
    return !cancelled;
}

void cancel_pass() {
    std::lock_guard lock(g_pass_mutex);
    if (g_pass_cancel) g_pass_cancel->store(true);
}

void testing::set_clock(clock::Clock* clock) {
    std::lock_guard lock(g_block_mutex);
    g_block = std::make_unique<Worker>(clock ? *clock : clock::system());
}

}  // namespace klv::sync_worker

namespace klv::sync_engine {

bool enabled(sqlite::Connection& c) {
    auto s = sync_store::state(c);
    return s && s->enabled && s->binding().has_value();
}

}  // namespace klv::sync_engine
