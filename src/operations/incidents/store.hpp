#pragma once
// The incident store on the caller's connection, which it holds under the database lock for the
// whole command: the list, one incident, saving (the first insert's source and times kept),
// deleting with its events, and the checks of what a command may store.
//
// Module klv_incidents (src/operations/incidents/): the incident store on the caller's locked
// connection (`records.hpp`, `store.hpp`), the events (`events.hpp`) the timeline (`timeline.hpp`),
// the shared copy (`shared.hpp`) and the recent recipe runs (`recent.hpp`); namespace `cross_host`
// (`cross_host.hpp`): `servers` (1 to 10, repeats dropped), `script` (the clock, then the fenced
// sources journal, restarts and containers, each under `timeout 15`, 200 lines each), the line
// readers `journal_line` (short-unix or short-iso) and `container_line`, `read_host` (fences only
// at the start of a line, `diagnostics_probe::Fences::strict`; times in guarded 64-bit arithmetic),
// `failure`, `view` (2,000 entries, offsets marked from 2 s), `CrossHostView`, `HostReport`,
// `SourceReport`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operations/incidents/records.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::incidents {

template <class T>
using Outcome = std::expected<T, DomainError>;

// At most 500 incidents: every unresolved one before every resolved one, newest update first.
Outcome<std::vector<Incident>> list(sqlite::Connection& c);
// The incident, or a refusal on `id`: "no such incident".
Outcome<Incident> get(sqlite::Connection& c, std::string_view id);
Outcome<void> save(sqlite::Connection& c, const Incident& incident);
// The incident and its events in one transaction; the events go explicitly, whether or not the
// connection enforces foreign keys.
Outcome<void> delete_incident(sqlite::Connection& c, std::string_view id);
// A row of the sixteen incident columns; an unreadable server list reads as empty.
Incident row_to_incident(const sqlite::Statement& row);

Outcome<std::string> validate_title(const std::string& title);
Outcome<std::string> validate_severity(const std::string& severity);
Outcome<std::pair<std::optional<std::string>, std::optional<std::string>>> validate_owner(
    const std::optional<std::string>& owner, const std::optional<std::string>& owner_user_id);
// The ids without repeats, in the order given; 1 to 20, each a saved server.
Outcome<std::vector<std::string>> validate_servers(sqlite::Connection& c,
                                                   const std::vector<std::string>& server_ids);
// The saved server's name, nothing when no server has the id.
Outcome<std::optional<std::string>> server_name(sqlite::Connection& c, std::string_view server_id);

}  // namespace klv::incidents
