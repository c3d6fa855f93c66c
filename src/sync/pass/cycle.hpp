#pragma once
// The thread "sync-worker": it waits for the next pass of the control block's schedule, checks
// that a pass can run (the workspace unlocked, someone signed in, sync on and bound), runs the
// personal pass and records it, then runs the reactions registered for after a successful pass.
// The control block is the one the sync install registered (a test's own), handed to spawn; the
// thread holds it while it runs.

#include <functional>
#include <memory>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "base/staged.hpp"
#include "sync/engine/engine.hpp"
#include "sync/pass/report.hpp"
#include "sync/store/worker.hpp"

namespace klv::sync_worker {

inline constexpr std::size_t kStateErrorLimit = 512;  // characters

// The reactions to a successful pass, in this order.
enum class AfterPass { servers, applied_event, recordings, team_access, presence };
using AfterPassStep = std::function<void(AppState&, Worker&, const sync_engine::Session&,
                                         const sync_engine::SyncReport&)>;
Staged<AfterPass, AfterPassStep>& after_pass();

// Starts the thread over `worker`'s schedule (once; a second call while it runs does nothing).
Status spawn(std::shared_ptr<AppState> state, std::shared_ptr<Worker> worker);
// Stops it and waits for it: a pass that runs is abandoned (its page rolls back).
void stop();
// Whether stop() was asked for or the application is quitting: a pass's loops look between
// requests and end there.
bool stopping();

namespace testing {
// The session a cycle uses instead of the signed-in account's; none restores it.
using SessionSource = std::function<std::optional<sync_engine::Session>(AppState&)>;
void set_session_source(SessionSource source);
// The secret store passes use instead of the OS keyring; none restores it.
void set_secrets(const sync_secrets::SecretStore* secrets);
// Completed cycles (passes that ran, whatever their outcome) and skipped ones.
std::uint64_t cycles();
std::uint64_t skips();
}  // namespace testing

}  // namespace klv::sync_worker
