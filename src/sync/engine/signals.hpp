#pragma once
// What the rest of the application calls into the sync engine on the device side: turning sync
// off here when the account session ends or the app lock is reset, putting back a synced SSH key
// file that a connection is about to use, and the triggers of the worker's control block for a
// caller that holds the state registry.

#include <expected>
#include <string>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/state_registry.hpp"
#include "models/server.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/worker.hpp"

namespace klv::sync_worker {

// The control block the sync install registered; null when there is none (the command-line
// role, a test that never installed sync). The registry keeps it as long as the process runs.
Worker* registered(const dispatch::StateRegistry& states);
// The registered block's triggers; nothing without one.
void nudge(const dispatch::StateRegistry& states);
void request_sync(const dispatch::StateRegistry& states);

// Turns sync off on this device (not as the user's own opt-out), removes the account key and
// the synced key files, and forgets `worker`'s remembered remote-key answer (when there is a
// worker) whatever the outcome.
sync_engine::EngineStatus forget_device(sync_engine::Device& device, Worker* worker);
// The account session ended: forget_device over the OS keyring and this process's keys folder;
// a failure is logged, never returned. The remembered remote-key answer is forgotten by the sync
// install's reaction to the session's end.
void signed_out(SharedDatabase& database);

// Before a connection that may log in with a key file: rewrites every missing synced key file
// the server and its route's hops name from its sealed copy. Ordinary key files are never
// touched. The text is what the user sees: "The synced SSH key is missing on this device. "
// and the cause.
std::expected<void, std::string> ensure_server_key_files(SharedDatabase& database,
                                                         const models::Server& server);

}  // namespace klv::sync_worker
