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
// shared library (`shared_commands.hpp`: the records `SharedItem` (every version with all six
// keys), `SharedVersion`, `SharedLibrary`, `member_orgs`, `shared_runbook_item`,
// `item_permissions`, `version_author`, and `access_shared_list`, `access_shared_library`,
// `access_shared_duplicate`, `access_shared_publish` (the vault made by an administrator's first
// publish; stored secrets refused before anything is written), `access_shared_restore`,
// `access_shared_remove` (a tombstone), registered by `register_shared_commands`); incident sharing
// (`incident_commands.hpp`: `access_incident_share` (administrators only; the shared vault made
// when missing), `access_incident_unshare` (a tombstone only where this device writes the vault,
// else the marks cleared locally), and `team_incident_vaults`, the team store behind
// `incidents::SharedVaults`, installed by `install_incident_vaults` from start-up); shared server
// notes (`collaboration.hpp`, `commands::collaboration`: `account_id`, `team_note_get`,
// `team_note_save` (the redactor's preload awaited before the lock; key material and known secrets
// refused; a concurrent edit stored as a conflict text of both versions; audited `team_note.save`;
// the worker nudged)); grant saving (`grant_commands.hpp`: `access_grant_save` (a new grant every
// time: key rule, inventory entry, the member's access vault made when missing, three items synced,
// the registration without the user name, a refusal taken back as tombstones, one
// `access.grant_save` entry (and a failed one beside it when the work pass fails after the
// registration), a malformed grant answered `validation.invalid_value`, the work pass when the
// member's key is announced), `GrantSaveResult`; `work_and_sync` (the work pass, then one team sync
// whose failure loses the outcomes) and `access_work_run` (the grant id canonical); revocation
// (`RevokeChoice`, `RevokeResult`, `revoke_then_work`, `access_grant_revoke` (the archive choice
// written and synced before the request), `access_revoke_all`, `access_member_remove`; one
// `access.revoke` entry each); `register_grant_commands`); access requests (`request_commands.hpp`:
// `access_request_create` (the member's reason trimmed, masked and kept only in their access vault;
// the new item written and synced first, earlier requests for the grant withdrawn only once the
// service took it, a refused one tombstoned again; one `access.request` entry),
// `access_requests_list` (each request's reason from the requester's access vault here, else null),
// `access_request_decide` (the request id canonical, one `access.request_decide` entry, an
// approval's grant worked at once), `DecideResult`, `register_request_commands`); the organisation
// inventory (`inventory_commands.hpp`: `access_inventory_add` (a new entry every time with the keys
// this device trusts, the vault made by the first add, one `inventory.server_add` entry ending "
// host keys {n}"), `access_inventory_link` (address and key checks, no sign-in),
// `access_inventory_unlink`, `access_inventory_remove` (a tombstone, the members' copies
// reconciled); an unreadable key store fails add and link; `register_inventory_commands`); the
// Linux accounts grants use (`account_commands.hpp`: `server_access::ServerAccount`, `accounts_of`
// (root or uid 1000 and up but not 65534, a valid name, a decimal uid with one optional '+', at
// most 500), `access_server_accounts` (own servers without a jump host, the policy's SSH check, the
// access script's `accounts` over the prompting `SshRunner`, a failure as "Listing accounts failed
// ({code})." with context `code`), `access_grant_accounts` (grant id to user name from this
// device's inventory vault, {} without one), `register_account_commands`).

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
// nothing), then the member access pass so that it is published.
std::expected<MemberKeySummary, DomainError> access_my_key_replace(
    AppState& state, std::string_view org_id, const team_access::KeyGenerator& keys,
    const team_access::ScriptRunner& runner);

}  // namespace klv::commands::access

namespace klv::team_commands {

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::team_commands
