#pragma once
// Folders of servers: filing one server into a folder, renaming a folder with everything under
// it, and saving or deleting a folder's defaults. Each re-saves the servers concerned through the
// resolver, so that they take their new folder's defaults for every field they do not keep as
// their own.

#include <expected>
#include <functional>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "inventory/commands/identity_resolve.hpp"
#include "inventory/group_defaults.hpp"
#include "models/server.hpp"
#include "store/domain_error/domain_error.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::identities {

// A change made to a server's editable profile before it is resolved and saved again.
using InputChange = std::function<void(models::ServerInput&)>;

// Re-saves one server with `change` applied: read (a missing server is an internal error),
// changed, resolved with its identity's current password and its folder's defaults, checked by
// the edit gate and the profile rules, saved and marked for sync; the save nudges `worker` (the
// sync worker's control block; null: none), as every re-save below does.
std::expected<void, DomainError> refile_server(SharedDatabase& db, sync_worker::Worker* worker,
                                               std::string_view server_id,
                                               const InputChange& change);

// Renames folder `from` to `to` (both already in normal form): servers and folder defaults under
// it move in one transaction, then the servers concerned are re-saved one by one.
std::expected<RewriteReport, DomainError> rename_group(SharedDatabase& db,
                                                       sync_worker::Worker* worker,
                                                       std::string_view from, std::string_view to);

}  // namespace klv::commands::identities

// The folder commands (move, rename, folder defaults save and delete).
namespace klv::commands::folders {

// Stores a folder's defaults and re-saves every server in the folder and below it; with
// `keep_differing`, servers first keep as their own the values that differ from the new
// defaults.
std::expected<identities::RewriteReport, DomainError> save_defaults(
    SharedDatabase& db, sync_worker::Worker* worker, klv::group_defaults::GroupDefaults record,
    bool keep_differing);

}  // namespace klv::commands::folders
