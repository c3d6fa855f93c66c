#pragma once
// The organisation steps of every background sync cycle: after a successful personal pass the
// sync worker's own thread runs the member access pass unattended, stops the tunnels of servers
// it removed, keeps the status's team error and tells the page what changed. No thread of its
// own: the one "sync-worker" runs these steps.
//
// Module klv_team_worker (src/team/worker/): the sync worker's organisation steps
// (`team_worker::`): `org_session` (the binding under the lock, the account key through `OsSecrets`
// without it, the worker's stop as the session's `stopping`; a key that does not load sets the
// status's `team_error` with one WARN "team access skipped: " per text), `react` (a summary's first
// problem as `team_error`, "team-access-changed" when access changed, items moved, work was done or
// a key alert came, the licence refreshed after access or work changes), `run_team_access` (the
// pass with `SshRunner::unattended` and the quit flag; "team access sync failed: " on an error),
// `presence_share` (the setting, unless the policy forbids hiding; settings that do not read count
// as hiding, with one WARN "presence: the settings could not be read; not sharing this device's
// tabs"), `run_presence` (`presence::publish` with the worker clock's wall time and a verifier over
// `verified_presence_payload`; "team-presence-changed" when it says so), `install` (the
// `team_access` and `presence` steps of `sync_worker::after_pass()`, added after `servers` by
// the sync worker's install, `install_sync` in `install.hpp`, which also starts the worker),
// `stop_flag` (raised by that install's worker stop and its stop step in the shutdown stage
// `remote_streams`).

#include <optional>
#include <string>

#include "app/dispatch/app_state.hpp"
#include "os/process_group.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/worker.hpp"
#include "team/access/pass.hpp"
#include "team/sync/session.hpp"

namespace klv::team_worker {

// The member access session of this cycle: the worker's client with this device's account key
// pair, which wipes itself when the session is dropped. None when sync has no binding of this
// user, or the key does not load; then the status's team error (in `worker`) says why (logged
// once per text).
std::optional<team_sync::TeamSession> org_session(AppState& state, sync_worker::Worker& worker,
                                                  const sync_engine::Session& session);

// What the worker does after a member access pass.
struct Reaction {
    std::string team_error;       // empty: none
    bool access_changed = false;  // "team-access-changed"
    bool refresh_licence = false;
    std::vector<std::string> stop_tunnels;
};
Reaction react(const team_sync::TeamResult<team_access::TeamPassSummary>& result);

// One cycle's team access step, given the personal pass's session; its problem becomes the
// status's team error in `worker`.
void run_team_access(AppState& state, sync_worker::Worker& worker,
                     const sync_engine::Session& session);

// Whether this cycle uploads this device's tabs: the setting, unless the organisation does not
// let members hide. Settings that do not read count as hiding (said once until they read again):
// a person who turned sharing off is never shown because a row could not be read.
bool presence_share(sqlite::Connection& c);

// One cycle's presence step: publishes and tells the page when the members' presence changed.
// Runs whether or not the team access step had a session.
void run_presence(AppState& state, sync_worker::Worker& worker,
                  const sync_engine::Session& session);

// Adds the team access and presence steps to the sync worker's reactions. Once.
void install();

// Raised at quitting (start-up adds the stop step): a background access script stops instead of
// holding the exit.
child_cancel::Flag stop_flag();

}  // namespace klv::team_worker
