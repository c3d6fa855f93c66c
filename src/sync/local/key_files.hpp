#pragma once
// The synced SSH key files a connection needs. Sync can carry a server's private key file to
// another device; before a connection the files the profile and its route name are put back in
// the synced keys folder. Until the sync engine keeps key files there is nothing to put back.

#include <expected>
#include <string>

#include "app/dispatch/app_state.hpp"
#include "models/server.hpp"

namespace klv::sync_worker {

// Nothing, or why a synced key file the server or a hop needs is missing on this device.
std::expected<void, std::string> ensure_server_key_files(SharedDatabase& database,
                                                         const models::Server& server);

}  // namespace klv::sync_worker
