#pragma once
// The administrator's work pass: for every organisation this user administers, the grants that
// wait for provisioning or revoking are leased from the account service, carried out on their
// server with the one access script, reported back and audited; the vault items of a revoked
// grant are retired. The database lock is never held across a service call or a script run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "team/access/pass.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/server_access/grants.hpp"
#include "team/server_access/report.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/session.hpp"

namespace klv::team_access {

// What a grant whose sealed record disagrees with the service's copy ends with.
inline constexpr std::string_view kGrantRecordMismatch =
    "the grant does not match the organization's record";

server_access::ScriptError script_error(std::string code, std::string message);

// Grants of the memberships the user administers, in the order pending then revoking; with
// `grant_id`, only that grant.
team_sync::TeamResult<std::vector<WorkOutcome>> run_admin_work(
    team_sync::TeamSession& session, const ScriptRunner& runner,
    const std::vector<team_sync::OrgMembership>& memberships,
    const std::optional<std::string>& grant_id = std::nullopt);

// Every grant of the organisation as the account service holds it, whatever its status; a grant
// record that does not read is left out.
team_sync::TeamResult<std::vector<server_access::GrantView>> service_grants(
    team_sync::TeamSession& session, std::string_view org_id);

// Tombstones the grant's items: in the member's access vault its grant item and, unless another
// live grant there names the same server, the member's copy of the server; in the inventory vault
// its grant item. The caller holds the lock.
Status retire_grant_items(sqlite::Connection& c, std::string_view org_id,
                          const server_access::GrantView& grant);

// A deleted version of a stored, live item, for team sync to upload; nothing for an item that is
// absent or deleted already.
Status tombstone(sqlite::Connection& c, const team_store::TeamVault& vault,
                 std::string_view item_id, team_items::TeamItemKind kind);

// The audit detail of one attempt: "server_ref {ref} level {level} mode {mode} {outcome}[ {code}]
// [ warnings {w1,w2}]".
std::string work_detail(const server_access::GrantView& grant, const WorkOutcome& outcome);

}  // namespace klv::team_access
