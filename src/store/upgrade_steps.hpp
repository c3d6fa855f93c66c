#pragma once
// The upgrade steps whose tables belong to other subsystems (audit log, schedules, sync,
// approvals, team vaults, alerts, routes, identities, folders, telemetry, TLS checks, runbook
// versions, incidents, maintenance windows, health checks). They live with the runner because
// every subsystem's rows sit on top of the store; their owners read and write the tables.

#include <string>
#include <string_view>

#include "store/database.hpp"

namespace klv::database::upgrades {

Status audit_log_store(Connection& c);               // 5
Status runbook_schedules(Connection& c);             // 9
Status sync_store(Connection& c);                    // 10
Status sync_replay_guard(Connection& c);             // 12
Status runbook_approval(Connection& c);              // 13
Status team_store(Connection& c);                    // 14
Status runbook_approval_run_binding(Connection& c);  // 15
Status run_counts(Connection& c);                    // 17
Status route(Connection& c);                         // 19
Status identities(Connection& c);                    // 20
Status group_paths(Connection& c);                   // 22
Status telemetry(Connection& c);                     // 24
Status tls_checks(Connection& c);                    // 25
Status runbook_versions(Connection& c);              // 29
Status incidents(Connection& c);                     // 30
Status maintenance(Connection& c);                   // 31
Status alert_dedup(Connection& c);                   // 32
Status health_checks(Connection& c);                 // 33
Status alert_runbooks(Connection& c);                // 34
Status disk_history(Connection& c);                  // 36
Status audit_log_chain(Connection& c);               // 37
// An import batch's change stamp counts a server's alert rules; without an index each count reads
// the whole table.
Status alert_rules_by_server(Connection& c);      // 38
Status runbook_approval_approver(Connection& c);  // 39
Status runbook_approval_bound(Connection& c);     // 41
Status disk_hours(Connection& c);                 // 42
Status inventory_links_by_server(Connection& c);  // 43
Status alert_subjects(Connection& c);             // 44
Status disk_fits(Connection& c);                  // 45

// The first half of step 22: each folder-defaults row renamed to its path's normal form with
// UPDATE OR IGNORE (a row whose normal form is taken keeps its path; a blank one is left).
Status normalize_stored_group_paths(Connection& c);

// The normal form of a folder path: pieces between "/" trimmed of Unicode white space, empty
// pieces dropped, joined with "/".
std::string normalize_group_path(std::string_view path);

// The hashes that link audit rows into a chain (64 lower-case hexadecimal digits each).
inline constexpr std::string_view kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";
// Writes the chain's state row from the highest chained position (or the zero hash) when the
// row is missing; a present row is left as it is.
Status ensure_audit_chain_state(Connection& c);
Result<std::string> audit_content_hash(const std::optional<std::string>& server_id,
                                       const std::optional<std::string>& target,
                                       const std::optional<std::string>& detail);
Result<std::string> audit_row_hash(std::int64_t seq, std::string_view id,
                                   std::string_view occurred_at, std::string_view action,
                                   std::string_view outcome, std::string_view content_hash,
                                   std::string_view prev_hash);

}  // namespace klv::database::upgrades
