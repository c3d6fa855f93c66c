#pragma once
// The server inventory's own commands: save one profile from the editor (server_save), read the
// inventory (servers_list, server_get), delete a server (server_delete) and save its notes
// (server_notes_save). The bulk edit is in bulk_edit.hpp.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "audit_log/event.hpp"
#include "inventory/identities.hpp"
#include "models/server.hpp"
#include "store/domain_error/domain_error.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::servers {

// Notes are free text but not a file store.
inline constexpr std::size_t kNotesLimit = 65536;

using SaveOutcome = std::expected<std::string, DomainError>;

// Saves one profile, new (no id: a fresh one is given) or edited: the edit gate, completion from
// its identity and folder defaults, the checks, the keyring-aware write with the sync mark in
// its transaction, then the organisation's inventory and the proxy password the edit may have
// left unused. The audit event
// comes back in every case (credential.save when a password was typed, else server.save), with
// the server id once there is one. Takes the database lock only for the steps that need it. A
// save that committed nudges `worker` (the sync worker's control block; null: none).
std::pair<audit_log::AuditEvent, SaveOutcome> save_server(
    SharedDatabase& db, sync_worker::Worker* worker, models::ServerInput input,
    const std::optional<klv::identities::ServerLinksInput>& links);

// "{name} ({username}@{host}:{port})" of the input as received, a typed password masked in it.
std::string audit_target(const models::ServerInput& input);

// Every saved server in the listing's order; the health caches of servers that no longer exist
// are dropped on the way.
std::expected<std::vector<models::Server>, DomainError> list_servers(AppState& state);

// Deletes the server, its rows in one transaction and what the application still holds for it.
// Refused for a server that other servers' routes use as a bastion. A password is deleted from
// the keyring only after the rows are gone, and kept while a conflict copy still borrows it.
// Deleting a server that does not exist succeeds. The sync worker is nudged once the rows are gone.
std::expected<void, DomainError> remove_server(AppState& state, sync_worker::Worker* worker,
                                               std::string_view server_id);

// Saves the server's notes (at most 64 KiB; blank notes are stored as none) and gives the row's
// new updated_at. The audit event is written here; saved notes nudge the sync worker.
std::expected<std::string, DomainError> save_notes(AppState& state, sync_worker::Worker* worker,
                                                   const std::string& server_id,
                                                   const std::string& notes);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::servers
