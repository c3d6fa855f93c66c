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

void Worker::wake() {
    {
        std::lock_guard lock(wake_mutex);
        wake_flag = true;
    }
    wake_cv.notify_all();
}

void Worker::nudge() {
    {
        std::lock_guard lock(schedule_mutex);
        if (!schedule.nudge_at) schedule.nudge_at = clock_->now() + kNudgeDelay;
    }
    wake();
}

void Worker::request_sync() {
    {
        std::lock_guard lock(schedule_mutex);
        schedule.nudge_at = clock_->now();
        schedule.retry_not_before.reset();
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

void Worker::clear_error() {
    std::lock_guard lock(status_mutex);
    status.last_error.reset();
    status.last_error_code.reset();
    status.offline = false;
}

std::optional<bool> Worker::cached_remote_key() {
    const Mono::time_point now = clock_->now();
    std::lock_guard lock(status_mutex);
    if (!status.remote_key) return std::nullopt;
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(now - status.remote_key->second);
    if (age >= kRemoteKeyFresh) return std::nullopt;
    return status.remote_key->first;
}

void Worker::remember_remote_key(bool exists) {
    const Mono::time_point now = clock_->now();
    std::lock_guard lock(status_mutex);
    status.remote_key = std::pair{exists, now};
}

void Worker::forget_remote_key() {
    std::lock_guard lock(status_mutex);
    status.remote_key.reset();
}

std::shared_ptr<const std::atomic<bool>> Worker::start_cancellable_pass() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(pass_mutex_);
    pass_cancel_ = flag;
    return flag;
}

bool Worker::finish_cancellable_pass() {
    std::lock_guard lock(pass_mutex_);
    const bool cancelled = pass_cancel_ && pass_cancel_->load();
    pass_cancel_.reset();
    return !cancelled;
}

void Worker::cancel_pass() {
    std::lock_guard lock(pass_mutex_);
    if (pass_cancel_) pass_cancel_->store(true);
}

}  // namespace klv::sync_worker

namespace klv::sync_engine {

bool enabled(sqlite::Connection& c) {
    auto s = sync_store::state(c);
    return s && s->enabled && s->binding().has_value();
}

}  // namespace klv::sync_engine
