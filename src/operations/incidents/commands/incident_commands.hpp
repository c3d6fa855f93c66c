#pragma once
// The page's incident commands. Each waits for the start-up preload of known secrets, then holds
// the database lock for its whole body and its reply, and takes one `now` from the clock it was
// registered with. None writes an audit event.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "operations/incidents/timeline.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::commands::incidents {

// The signed-in account's e-mail address, or none when signed out.
std::optional<std::string> author(sqlite::Connection& c);
// The incident's detail, gathered at `now`; the shared copy refreshed, a failure to do so one
// warning in the log.
std::expected<klv::incidents::IncidentDetail, DomainError> finish(sqlite::Connection& c,
                                                                  std::string_view incident_id,
                                                                  time::Clock::time_point now);

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());
// Remembers every finished diagnostic recipe run, so that an incident can take it up.
void register_reactions();

}  // namespace klv::commands::incidents
