#pragma once
// One team sync pass: every team vault the service lists for the account synced in its order,
// vaults it no longer lists forgotten with their items, and each vault's outcome kept in its
// state row.

#include <vector>

#include "team/sync/orgs.hpp"
#include "team/sync/session.hpp"

namespace klv::team_sync {

// Ends early only when the vault list cannot be read, a local database step fails, or the
// service cannot be reached (that vault's error is stored first); other vault failures go to the
// report's errors (and a changed member key to its key alerts) and the pass goes on. A pull the
// service answered too slowly ends it with that error too, but after every vault has pushed the
// edits waiting on this device (the later vaults without a pull).
TeamResult<TeamReport> sync_teams(TeamSession& session,
                                  const std::vector<OrgMembership>& memberships);

}  // namespace klv::team_sync
