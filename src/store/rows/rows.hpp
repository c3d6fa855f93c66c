#pragma once
// The core rows beside the server profiles: saved tunnels, terminal sessions, runbook runs (with
// their output bounded before it is stored), runbooks and command snippets. Every operation uses
// the caller's connection and opens no transaction of its own. (Saving a runbook, which also
// records its version history, is in store/linked_rows.)
//
// Module klv_store_rows (src/store/rows/): the `database::` rows of servers (with the lean
// `list_server_summaries` for listings, `scan_server_summaries` that hands each summary on as it is
// read, and `ListingOrder`, the one implementation of the listing order, and `delete_server_rows`,
// which names every table that refers to a server rather than relying on cascades), credentials,
// tunnels, sessions, runbook runs, runbooks and snippets, each read by column name with type checks
// (`sqlite::Row`) on statements from the connection's cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/command_output.hpp"
#include "models/runbook.hpp"
#include "models/step_result.hpp"
#include "models/tunnel.hpp"
#include "store/database.hpp"
#include "store/rows/records.hpp"

namespace klv::database {

// --- tunnels ---
Result<models::Tunnel> row_to_tunnel(const sqlite::Row& row);
// Ascending sort_order, then newest created_at first.
Result<std::vector<models::Tunnel>> list_tunnels(Connection& c);
Result<std::optional<models::Tunnel>> get_tunnel(Connection& c, std::string_view id);
// Any status but "closed" clears the end time.
Status set_tunnel_status(Connection& c, std::string_view id, std::string_view status);
// At a clean quit: every tunnel still active or starting becomes "closed" at `ended_at`; returns
// how many did.
// A tunnel brought back from a backup: a new one is inserted with the given status, created now
// and placed before every other tunnel; an existing one takes the server, type and endpoints and
// keeps its status, creation time and place.
Status restore_tunnel(Connection& c, const models::Tunnel& tunnel);
// The same for many tunnels in one transaction: `place` starts as none and carries the place the
// next new tunnel takes (before every other), so that each one costs no look over the whole table.
Status restore_tunnel(Connection& c, const models::Tunnel& tunnel,
                      std::optional<std::int64_t>& place);
Result<std::int64_t> close_running_tunnels(Connection& c, std::string_view ended_at);

// --- terminal sessions ---
inline constexpr std::int64_t kDefaultSessionLimit = 100;
inline constexpr std::int64_t kDefaultRunLimit = 50;
inline constexpr std::int64_t kMaxListLimit = 500;

// Opens (or reopens, replacing the whole row) a session with the current time as its start.
Status open_session(Connection& c, std::string_view id, std::string_view server_id,
                    std::string_view protocol);
// Closes an open session at `ended_at` (empty: now); a closed one keeps its first end time.
Status close_session(Connection& c, std::string_view id, std::string_view ended_at = {});
// The newest sessions first; the limit (default 100) is kept within 1..500.
Result<std::vector<models::SessionRecord>> list_sessions(Connection& c,
                                                         std::optional<std::int64_t> limit = {});

// --- runbook runs ---
// The compact JSON array stored in output_json, each step's stdout and stderr bounded.
Result<std::string> stored_step_results(const std::vector<models::StepResult>& results);
Status insert_runbook_run(Connection& c, const models::RunbookRun& run);
Status finish_runbook_run(Connection& c, std::string_view id, std::string_view status,
                          std::string_view ended_at,
                          const std::vector<models::StepResult>& results);
// The newest runs first; the limit (default 50) is kept within 1..500.
Result<std::vector<models::RunbookRun>> list_runbook_runs(Connection& c,
                                                          std::optional<std::int64_t> limit = {});

// --- runbooks ---
Result<models::Runbook> row_to_runbook(const sqlite::Row& row);
// Fails when no row has the id.
Result<models::Runbook> get_runbook(Connection& c, std::string_view id);
// Built-in runbooks first, then by name with ASCII case ignored.
Result<std::vector<models::Runbook>> list_runbooks(Connection& c);
// The row write of a runbook save: update by id, or insert (builtin 0) under the given or a new
// id. The id of the row.
Result<std::string> write_runbook_row(Connection& c, std::string_view name,
                                      std::string_view description, std::string_view content_yaml,
                                      const std::optional<std::string>& id);

// --- command snippets ---
inline constexpr std::size_t kMaxSnippetLabel = 80;
inline constexpr std::size_t kMaxSnippetCommand = 4000;
inline constexpr std::size_t kMaxSnippetTags = 16;

Result<models::CommandSnippet> row_to_snippet(const sqlite::Row& row);
// By label with ASCII case ignored.
Result<std::vector<models::CommandSnippet>> list_command_snippets(Connection& c);
Status delete_command_snippet(Connection& c, std::string_view id);
// Trimmed, fully lower-cased, blanks dropped, sorted by bytes, without repeats.
std::vector<std::string> normalize_snippet_tags(const std::vector<std::string>& tags);
Status validate_snippet_input(const models::CommandSnippetInput& input);
// Checks, trims and stores the snippet; the stored row as read back.
Result<models::CommandSnippet> save_command_snippet(Connection& c,
                                                    const models::CommandSnippetInput& input);

}  // namespace klv::database
