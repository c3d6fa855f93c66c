#pragma once
// What the rest of the application calls into the sync engine on the device side: turning sync
// off here when the account session ends or the app lock is reset, and putting back a synced
// SSH key file that a connection is about to use.

#include <expected>
#include <string>

#include "app/dispatch/app_state.hpp"
#include "models/server.hpp"
#include "sync/engine/engine.hpp"

namespace klv::sync_worker {

// Turns sync off on this device (not as the user's own opt-out), removes the account key and
// the synced key files, and forgets the remembered remote-key answer whatever the outcome.
sync_engine::EngineStatus forget_device(sync_engine::Device& device);
// The account session ended: forget_device over the OS keyring and this process's keys folder;
// a failure is logged, never returned.
void signed_out(SharedDatabase& database);

// Before a connection that may log in with a key file: rewrites every missing synced key file
// the server and its route's hops name from its sealed copy. Ordinary key files are never
// touched. The text is what the user sees: "The synced SSH key is missing on this device. "
// and the cause.
std::expected<void, std::string> ensure_server_key_files(SharedDatabase& database,
                                                         const models::Server& server);

}  // namespace klv::sync_worker
