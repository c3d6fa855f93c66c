#pragma once
// A server's bastion route: the saved servers through which its SSH connection jumps, first hop
// first. It is kept as rows of server_route_hops by position; older files may instead hold one
// legacy jump host in jump_hosts, which counts as a one-hop route while no saved hop exists.
//
// Module klv_inventory (src/inventory/): bastion routes (`route::hop_ids`, `stored`, `load`,
// `validate_hop`/`validate_route`, `check`/`resolve`, `store` with the legacy mirror, `clear`,
// `mirror_legacy`, the start-up check `invalid_routes`), the legacy jump host
// (`jump_host::JumpHostConfig`, `get`, `validate`, `save`, `write`, `remove`); identities and
// server links (`identities::Identity`, `IdentityInput`, `ServerLinks`, `validate`, `get`, `list`,
// `upsert`, `delete_rows`, `links`, `all_links`, `set_links`, `secret_refs`); folder defaults
// (`group_defaults::GroupDefaults` and its rows, the path normal form and containment, `for_group`
// with the deepest folder winning, `apply`, `implied_overrides`, `matches_identity`,
// `save_normalized`; folder moves: `renamed_path`, `filed_servers`, `servers_in_group`,
// `rename_collision`, `rename`; servers' own values: `keep_own_values`, `note_pulled_server` and
// the upgrade step body `migrate_paths`); the outside secret managers (`external_secrets::of`,
// `fetch`: `op read` and `bw get password` in their own process group, HashiCorp Vault over its KV
// HTTP API through `http::Client` (a client per call, the account client's 5 s and 12 s limits,
// verified TLS, no redirects, plain http only to this computer and never through a proxy) with its
// replies read by `http::response_text`; `server_password` with the credentials row
// looked up by the caller; `vault_config` and the settings checks).

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/server.hpp"
#include "store/database.hpp"

namespace klv::route {

// A long nested ProxyCommand chain is fragile, and the servers exchange file allows no more.
inline constexpr std::size_t kMaxHops = 8;

inline constexpr std::string_view kSelfMessage = "a server cannot be a bastion of its own route";
inline constexpr std::string_view kNotFoundMessage = "server profile not found";
inline constexpr std::string_view kTooManyMessage = "a route can have at most 8 bastions";
inline constexpr std::string_view kTwoPasswordsMessage =
    "at most one bastion of a route can sign in with a stored password";

// The bastion server ids of the saved route by position; empty when there is none.
Result<std::vector<std::string>> hop_ids(database::Connection& c, std::string_view server_id);

// Every server's saved route by server id, in one read, each as hop_ids gives it (a route whose
// row does not read is kept as that row's error); a server without one is absent.
using AllHopIds = std::map<std::string, Result<std::vector<std::string>>, std::less<>>;
Result<AllHopIds> all_hop_ids(database::Connection& c);

// The stored route without validation: the saved bastion profiles by position, else the legacy
// jump host as one flagged hop, else an empty route. Fails when a saved hop's server no longer
// exists.
Result<std::vector<models::RouteHop>> stored(database::Connection& c, std::string_view server_id);

// A hop's own profile must be a usable SSH target; the message begins "bastion '<name>'".
Status validate_hop(const models::Server& hop, std::size_t position);

// Every hop valid, none of them the server itself, none twice, at most one with a password.
Status validate_route(const models::Server& server, const std::vector<models::RouteHop>& hops);

// stored, then validate_route.
Result<std::vector<models::RouteHop>> load(database::Connection& c, const models::Server& server);

// The route a caller asks for, one saved hop per bastion id in order, before it is stored: the
// server and every bastion must exist, none may be the server itself or listed twice, at most 8,
// no bastion granted by an organisation (it may reach only what the grant allows), each a valid
// hop, at most one with a password.
Result<std::vector<models::RouteHop>> check(database::Connection& c, std::string_view server_id,
                                            const std::vector<std::string>& bastion_ids);

// The checks of `check` for bastions of a server not saved yet (so no self-reference check);
// granted bastions are refused unless `allow_granted`.
Result<std::vector<models::RouteHop>> resolve(database::Connection& c,
                                              const std::vector<std::string>& bastion_ids,
                                              bool allow_granted);

// Replaces the saved hops, all or nothing (savepoint "route_save"). With `mirror_legacy_row` the
// legacy jump host follows: a one-hop route is mirrored into it while routes are not synced, and
// otherwise it is deleted, so that clearing a route never falls back to an old jump host. Whether
// the legacy row was deleted or rewritten.
Result<bool> store(database::Connection& c, std::string_view server_id,
                   const std::vector<std::string>& bastion_ids, bool mirror_legacy_row);

// Deletes the saved hops; a legacy jump host then takes effect again.
Status clear(database::Connection& c, std::string_view server_id);

// With exactly one hop whose profile exists, writes its host, port, user name and key path into
// the legacy row; whether the row changed. Anything else writes nothing.
Result<bool> mirror_legacy(database::Connection& c, std::string_view server_id,
                           const std::vector<std::string>& bastion_ids);

struct InvalidRoute {
    std::string server_id;
    std::string reason;
    bool operator==(const InvalidRoute&) const = default;
};

// The servers whose stored route (or legacy jump host) does not validate, in server id order,
// with load's error text as the reason. Only servers with hops or a legacy jump host are looked
// at. Fails only when the database cannot be read.
Result<std::vector<InvalidRoute>> invalid_routes(database::Connection& c);

}  // namespace klv::route
