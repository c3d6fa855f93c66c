#pragma once
// The application's one SQLite file: opening it with its connection settings and file modes, the
// copy taken before a schema upgrade, the ordered upgrade steps applied in one transaction, the
// rewrite of home-relative key paths, and the recovery hint added to a failure.
//
// Module klv_store (src/store/): the SQLite wrapper (`store/sqlite.hpp`), the writer's checkpoints
// on a thread of their own (`store/checkpoints.hpp`), database opening (an
// existing file read before anything writes into it: an empty or unreadable one, one a newer build
// wrote and one whose pages SQLite's quick check finds damaged, kept beside it as
// `kelvantrim.db.damaged`, are refused with the way out: `examine_file`, `refuse_newer` in
// `open_checks.hpp`; pragmas, modes, pre-upgrade copy, recovery hint), the upgrade steps with every
// table (among them `health_disk_hours`, the hourly disk means that triggers on `health_history`
// keep, a changed or deleted sample marking its hour stale) (a step that needs rules of a higher
// module takes its body from `database::open`'s `StepBodies`: start-up passes
// `group_defaults::migrate_paths` for "nested folder paths", and without it the store's own form
// refuses where it would need them), `add_column_if_missing`, the `~/` key-path rewrite,
// `app_meta`/`commercial_state` values.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::database {

using Connection = sqlite::Connection;

inline constexpr std::string_view kFileName = "kelvantrim.db";
// The schema version of this build: the number of upgrade steps.
inline constexpr std::uint32_t kSchemaVersion = 45;

// One upgrade step: its name (used in messages) and its operation on the open transaction.
struct Step {
    std::string_view name;
    Status (*run)(Connection&);
};

// The fixed, ordered list of upgrade steps; step N brings the file to schema version N.
std::span<const Step> steps();

// Bodies of upgrade steps that need rules of modules above the store. Without a body the step
// runs the store's own form, which refuses where it would need the missing rules.
struct StepBodies {
    // "nested folder paths": normalises the stored folder paths and keeps the own values of
    // servers in nested folders (the application passes group_defaults::migrate_paths).
    Status (*nested_folder_paths)(Connection&) = nullptr;
    // "runbook versions": writes the first version of every stored runbook with the hash of its
    // previewed plan (the application passes runbook_versions::migrate).
    Status (*runbook_versions)(Connection&) = nullptr;
};

// Opens "kelvantrim.db" in the application-data folder and brings its schema up to date.
Result<Connection> open(const std::filesystem::path& app_data_dir, const StepBodies& bodies = {});
// The same with another list of steps (the list of this build is steps()).
Result<Connection> open_with_steps(const std::filesystem::path& app_data_dir,
                                   std::span<const Step> steps);

// The pragma user_version as an unsigned 32-bit number.
Result<std::uint32_t> schema_version(Connection& connection);
// Applies steps from+1 .. to of the list, recording the version after each; no transaction of its
// own. Errors read "database migration N (name) failed" with the step's error as cause.
Status apply_steps(Connection& connection, std::span<const Step> steps, std::uint32_t from,
                   std::uint32_t to);

// The database path with ".pre-upgrade.bak" appended to its text.
std::filesystem::path pre_upgrade_backup_path(const std::filesystem::path& database_path);

// The home folder as text without trailing "/" or "\", or nothing when unknown or empty.
std::optional<std::string> home_prefix();
// "~/rest" becomes home + "/rest" when the home folder is known; every other text is unchanged.
std::string expand_home_in_key_path(std::string_view path);

// The recovery text for a failure that points at a damaged file or a failed upgrade.
std::optional<std::string> open_failure_hint(const Error& error,
                                             const std::filesystem::path& database_path);

// File mode 0600 for the database and its companions, 0700 for a private parent folder.
Status restrict_permissions(const std::filesystem::path& database_path);

// Adds a column unless the table already has one of exactly that name. The table, column and
// definition are fixed texts of the program, never outside input.
Status add_column_if_missing(Connection& connection, std::string_view table,
                             std::string_view column, std::string_view definition);

// Runs one statement with text parameters bound to ?1, ?2, ...; the number of rows changed.
Result<std::int64_t> execute(Connection& connection, std::string_view sql,
                             std::initializer_list<std::string_view> params);

// The newest created_at of the server's credential rows, or nothing without any.
Result<std::optional<std::string>> credential_version(Connection& connection,
                                                      std::string_view server_id);

// The store's own upgrade steps.
Status migration_core_tables(Connection& c);
Status migration_operator_tables(Connection& c);
Status migration_history_indexes(Connection& c);
Status migration_app_lock_meta(Connection& c);
Status migration_dashboard_open_alerts(Connection& c);
Status migration_session_indexes(Connection& c);
Status add_audit_count_column(Connection& c);
Status migration_server_anydesk_id(Connection& c);
Status migration_server_ssh_options(Connection& c);
Status migration_server_console_options(Connection& c);
Status migration_server_appearance(Connection& c);
Status migration_tunnel_sort_order(Connection& c);
Status migration_import_batches(Connection& c);
Status migration_health_os_name(Connection& c);
Status migration_rolling_runs(Connection& c);
Status migration_server_monitoring_links(Connection& c);
Status migration_tunnel_end_time(Connection& c);

}  // namespace klv::database
