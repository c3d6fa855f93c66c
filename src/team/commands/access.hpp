#pragma once
// The toolkit every organisation command starts from: the command context (the signed-in user,
// an account-service client and this device's sync account key pair), the mapping of team errors
// to what the page receives, identifier checks, and the administrator check. And the commands of
// the Organization screen.
//
// Module klv_team_commands (src/team/commands/): the toolkit of the organisation commands
// (`commands::access`: `TeamContext`, `context` (signed in, sync bound to the same account, its key
// from the keyring, the bearer), `team_err` (refusals and key checks on `server_access` with their
// codes, a local failure internal), `uuid_arg` (the canonical form), `inventory_vault`,
// `admin_org`) and the Organization screen's commands `access_orgs`, `access_overview`,
// `access_pins_list`, `access_key_trust_new`, `access_key_verify`, `access_my_key_replace` (the new
// member key made and recorded first, the old key's mappings and files retired in the same lock
// hold, the new key published to the access vault and announced, since a pass keeps only a key
// matching the published one, then the member access pass), `access_inventory_list`
// (`inventory.cpp`, local reads only; `InventoryServer`) (`team_commands::register_commands`);
// `commands::access::sync` (one team sync pass) and `access_sync_now` (the signed account document
// fetched first, then the member access pass, its removed servers' tunnels stopped in order); the
// shared library (`shared_commands.hpp`); incident sharing (`incident_commands.hpp`); shared server
// notes (`collaboration.hpp`); grant saving (`grant_commands.hpp`); access requests
// (`request_commands.hpp`); the organisation inventory (`inventory_commands.hpp`); the Linux
// accounts grants use (`account_commands.hpp`).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"
#include "sync/client/sync_client.hpp"
#include "sync/store/worker.hpp"
#include "team/access/pass.hpp"
#include "team/commands/records.hpp"
#include "team/store/pins.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/session.hpp"
#include "tunnels/manager/tunnel_manager.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::commands::access {

// The field every refusal the user can act on is reported under.
inline constexpr std::string_view kField = "server_access";
inline constexpr std::string_view kSyncNeeded =
    "Turn on encrypted sync on this device to use team server access.";
inline constexpr std::string_view kAdminsOnly =
    "Only owners and admins manage the organization's servers.";

struct TeamContext {
    std::string user_id;
    SyncClient client;
    vault_crypto::keys::AccountKeyPair keys;  // wiped when the context is dropped
};

// Signed in, with encrypted sync bound to the same account on this device. Takes the database
// lock only while it reads local state; the caller must not hold it.
std::expected<TeamContext, DomainError> context(AppState& state);
// Refusals by the service and key checks are the user's to act on; a local failure is internal
// (its chain goes to the log); everything else is a remote failure.
DomainError team_err(team_sync::TeamError error);
// The canonical form of an identifier argument, or "<field> must be a UUID".
std::expected<std::string, DomainError> uuid_arg(std::string_view field, std::string_view value);
// This device's inventory vault of the organisation; the caller holds the lock.
std::expected<std::optional<std::string>, DomainError> inventory_vault(sqlite::Connection& c,
                                                                       std::string_view org_id);
// Every membership of the user, when the user owns or administers the organisation.
std::expected<std::vector<team_sync::OrgMembership>, DomainError> admin_org(
    const TeamContext& ctx, std::string_view org_id);

// One team sync pass over the user's organisations, for commands that changed team vault
// contents and answer only once the change reached the service.
std::expected<team_sync::TeamReport, DomainError> sync(AppState& state, const TeamContext& ctx);

// The commands.
std::expected<std::vector<OrgSummary>, DomainError> access_orgs(AppState& state);
// The member access pass now; the tunnels of servers it removed are stopped, in order.
std::expected<team_access::TeamPassSummary, DomainError> access_sync_now(AppState& state,
                                                                         TunnelManager& tunnels);
std::expected<AccessOverview, DomainError> access_overview(AppState& state);
// The organisation's inventory as this device holds it, each entry with its linked local
// server; [] when the device does not hold that inventory. Local reads only: no sign-in.
std::expected<std::vector<InventoryServer>, DomainError> access_inventory_list(
    AppState& state, std::string_view org_id);
std::expected<std::vector<team_store::AccountPin>, DomainError> access_pins_list(AppState& state);
std::expected<team_store::AccountPin, DomainError> access_key_trust_new(
    AppState& state, std::string_view user_id, std::string_view fingerprint,
    const std::optional<std::string>& org_id);
// With an organisation id an administrator of it vouches for the pinned key to the service as
// well; without one the pin is verified on this device only.
std::expected<team_store::AccountPin, DomainError> access_key_verify(
    AppState& state, const std::optional<std::string>& org_id, std::string_view user_id);

// A new member key for the organisation, made before the old one's mappings are deleted and its
// files removed (in the lock hold that records the new key, so a failed generation changes
// nothing), then the member access pass so that it is published; `worker` (the sync worker's
// control block; null: none) is nudged after that pass.
std::expected<MemberKeySummary, DomainError> access_my_key_replace(
    AppState& state, sync_worker::Worker* worker, std::string_view org_id,
    const team_access::KeyGenerator& keys, const team_access::ScriptRunner& runner);

}  // namespace klv::commands::access

namespace klv::team_commands {

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::team_commands
