#pragma once
// The row operations that reach into neighbouring subsystems: loading a profile with its bastion
// route, the whole save of a profile with its identity links and credential reference, and the
// save of a runbook with its version history. Like the plain rows they use the caller's
// connection and open no transaction of their own: the callers wrap a save in theirs.
//
// Module klv_linked_rows (src/store/linked_rows/): the row operations that call those services:
// `database::get_server` (with its route) and `checked_route`, `write_server_profile`,
// `save_runbook_from`.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "inventory/identities.hpp"
#include "models/server.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"

namespace klv::database {

// The stored profile with its bastion route; fails when no row has the id, when the stored
// profile is unsafe or when its route does not resolve or validate.
Result<models::Server> get_server(Connection& c, std::string_view id);
// What get_server checks of a profile and the route it loads, for a profile the caller already
// holds as stored (one it has just written): the same failures, without reading the row back.
Result<std::vector<models::RouteHop>> checked_route(Connection& c, const models::Server& server);

// Checks and writes the profile, sets its identity links, then either removes its credentials
// (clear_credentials) or records the keyring reference when it is new, its authentication type
// changed or the secret changed. The id of the row.
Result<std::string> write_server_profile(Connection& c, const models::ServerInput& input,
                                         const std::optional<std::string>& secret_ref,
                                         bool secret_changed, bool clear_credentials,
                                         const identities::ServerLinksInput& links);
// The same with the links as a resolved save stores them.
Result<std::string> write_server_profile(Connection& c, const models::ServerInput& input,
                                         const std::optional<std::string>& secret_ref,
                                         bool secret_changed, bool clear_credentials,
                                         const identities::ServerLinks& links);

// Updates the runbook by id or inserts it (not built in) under the given or a new id, then
// records a version when its content changed. The runbook's id. `plan_hash` is the YAML's
// `runbook_versions::plan_hash_of` when the caller read the document already.
Result<std::string> save_runbook_from(Connection& c, std::string_view name,
                                      std::string_view description, std::string_view content_yaml,
                                      const std::optional<std::string>& id,
                                      runbook_versions::VersionSource source,
                                      std::optional<std::uint32_t> restored_from = {},
                                      std::optional<std::string> plan_hash = std::nullopt);

}  // namespace klv::database
