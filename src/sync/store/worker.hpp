#pragma once
// The sync worker's control block, through which the rest of the application talks to the worker
// thread: the schedule (the regular pass, the debounced trigger after local edits, the back-off
// after failures), the status the page shows, the wake flag with its condition variable, the
// cancel flag of the pass under way and the remembered answer about the account key. One block
// is a managed state, registered by the sync install (`team_worker::install_sync`); the triggers
// are its members, so a caller reaches them through the state registry or a block handed to it,
// and a process without one (the command-line role, a test that never installed sync) simply
// asks for no pass. The thread computes its deadline with Worker::due_at and records each pass
// with Worker::record_pass. A row writer that has only a connection marks its change
// (`mark_change`) and leaves the nudge to its caller.
//
// Locks: schedule, status, wake and the pass's cancel flag are taken one at a time by the
// triggers; the thread takes the schedule lock while it holds the wake lock, so nothing may take
// the wake lock while holding the schedule lock. None is held across a network or keyring call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "store/sqlite.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_worker {

using Mono = clock::Mono;
using ItemKind = sync_store::ItemKind;

inline constexpr std::chrono::seconds kNudgeDelay{2};
inline constexpr std::chrono::seconds kPassInterval{60};
inline constexpr std::chrono::seconds kRemoteKeyFresh{300};

struct Schedule {
    Mono::time_point next_pass_at;
    std::optional<Mono::time_point> nudge_at;
    std::optional<Mono::time_point> retry_not_before;
    std::uint32_t consecutive_failures = 0;
};

struct WorkerStatus {
    std::optional<std::string> last_error;
    std::optional<std::string> last_error_code;
    std::optional<std::string> team_error;  // the last background team access problem
    std::optional<std::pair<bool, Mono::time_point>> remote_key;
    bool syncing = false;
    bool offline = false;
};

// How a personal pass ended, as the schedule needs it.
struct PassOutcome {
    enum class Kind { Succeeded, Failed, TurnedOff };
    Kind kind = Kind::Succeeded;
    std::string message;   // Failed: the error's text
    std::string code;      // Failed: its engine code
    bool offline = false;  // Failed: the service was busy, unavailable or unreachable
};

class Worker {
  public:
    explicit Worker(clock::Clock& clock = clock::system());
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    clock::Clock& clock() const { return *clock_; }

    // The next pass: the earlier of the regular pass and a trigger, never before the back-off.
    Mono::time_point due_at();
    // Starting a pass clears the trigger.
    void begin_pass();
    // A cycle that could not run (locked, signed out, not bound): the trigger is emptied and the
    // next check comes a regular interval later; the status stays as it was.
    void skip();
    // Moves the schedule on after a pass and fills the status. A failure backs off by
    // min(5 * 2^min(n, 10), 900) s (n: failures before this one) times 0.8 + 0.4 * jitter,
    // raised to the service's Retry-After when that is longer.
    void record_pass(const PassOutcome& outcome,
                     std::optional<std::chrono::seconds> retry_after = std::nullopt);

    // Ask for a pass soon: 2 s after the first trigger of a burst.
    void nudge();
    // Ask for a pass now, cancelling any back-off (the failure count stays).
    void request_sync();
    void wake();
    void clear_error();
    // The cancel flag of the pass that starts now, which its requests carry: cancel_pass raises
    // it, and the request in flight then ends at once. Each pass gets a fresh one and drops it
    // when it ends (finish_cancellable_pass); false there when it was raised.
    std::shared_ptr<const std::atomic<bool>> start_cancellable_pass();
    bool finish_cancellable_pass();
    // Ends the pass under way, if any, at once (sync turned off, the worker stopping).
    void cancel_pass();
    // Whether the account key exists on the service, when the remembered answer is under 300 s
    // old.
    std::optional<bool> cached_remote_key();
    void remember_remote_key(bool exists);
    void forget_remote_key();

    std::mutex schedule_mutex;
    Schedule schedule;
    std::mutex status_mutex;
    WorkerStatus status;
    std::mutex wake_mutex;
    bool wake_flag = false;
    std::condition_variable wake_cv;

  private:
    clock::Clock* clock_;
    std::mutex pass_mutex_;
    std::shared_ptr<std::atomic<bool>> pass_cancel_;  // the pass under way's, behind pass_mutex_
};

// Nudges `worker`; nothing without one.
inline void nudge(Worker* worker) {
    if (worker) worker->nudge();
}

// A local row of that kind was created or edited: marks its mapping (and, for a server, its
// password's) dirty; the caller nudges the worker once the edit is committed. A row without a
// mapping gets none here; the next scan makes it. Inside the caller's transaction the marks join
// it (so that the edit pays one commit); outside one they commit together. A failed mark is
// logged and leaves the edit alone; false when the failure ended the caller's transaction, whose
// edit is then lost and must be reported as failed.
bool mark_change(sqlite::Connection& c, ItemKind kind, std::string_view local_id);

}  // namespace klv::sync_worker

namespace klv::sync_engine {

// Whether sync is turned on for this device with a complete account binding.
bool enabled(sqlite::Connection& c);

}  // namespace klv::sync_engine
