#pragma once
// The page's incident commands. Each waits for the start-up preload of known secrets, then holds
// the database lock for its whole body and its reply, and takes one `now` from the clock it was
// registered with. None writes an audit event. The cross-host collection is the exception: it
// waits on servers, so it takes the database lock only to resolve each server and at the end, and
// audits the servers that policy refused.
//
// Module klv_incident_commands (src/operations/incidents/commands/):
// `commands::incidents::register_commands(table, clock)`: `incident_create` (by hand, from an alert
// or from a remembered recipe run), `incident_update`, `incident_set_status` (the status graph; a
// move is stored even past the 2,000-event cap), `incident_add_note`, `incident_delete` (refused
// while shared), `incident_get`, `incidents_list`, `incident_add_recipe`, `incidents_shared_list`,
// `incident_shared_get`; each waits for the redaction preload before it takes the database lock and
// holds it to its reply, writes no audit event; `author` (the signed-in e-mail), `finish` (the
// detail, the shared copy refreshed, a failure one WARN); `register_reactions`, the step
// "incidents" of `diagnostic_recipes::finished()` remembering each finished run;
// `cross_host_collect` (blocking: every chosen server at once over SSH through
// `worker_pool::run_bounded`, 75 s a host (`testing::set_collect_limit`), cancelled by its run id
// through `diagnostics_cancel`; only servers refused by policy audited, as `remote.run` "cross-host
// timeline").

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "operations/incidents/cross_host.hpp"
#include "operations/incidents/timeline.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv {
class AppState;
}

namespace klv::commands::incidents {

// The signed-in account's e-mail address, or none when signed out.
std::optional<std::string> author(sqlite::Connection& c);
// The incident's detail, gathered at `now`; the shared copy refreshed, a failure to do so one
// warning in the log.
std::expected<klv::incidents::IncidentDetail, DomainError> finish(sqlite::Connection& c,
                                                                  std::string_view incident_id,
                                                                  time::Clock::time_point now);

// What the chosen servers recorded between `from` and `to`, all at once over SSH (each host at
// most 75 s, cancelled with the run id), corrected for each server's clock and merged with the
// local records of those servers. Only servers refused by policy are audited.
std::expected<cross_host::CrossHostView, DomainError> cross_host_collect(
    AppState& state, clock::Clock& clock, const std::string& run_id,
    const std::vector<std::string>& server_ids, const std::string& from, const std::string& to);

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());
// Remembers every finished diagnostic recipe run, so that an incident can take it up.
void register_reactions();

namespace testing {
// Shortens the 75 s each host of a collection may take.
void set_collect_limit(std::chrono::milliseconds limit);
void reset_collect_limit();
}  // namespace testing

}  // namespace klv::commands::incidents
