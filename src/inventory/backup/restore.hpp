#pragma once
// Merging a decoded backup document into the local store, in one transaction: records of the
// document replace local records with the same id, nothing else is deleted; records sync keeps,
// profiles an organisation manages and the settings that belong to this computer stay as they
// are. Keyring entries no credential uses any more are removed after the commit.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "inventory/backup/document.hpp"
#include "models/record.hpp"
#include "store/sqlite.hpp"

namespace klv::workspace_backup {

struct BackupRestoreReport {
    std::uint64_t servers = 0;
    std::uint64_t runbooks = 0;
    std::uint64_t snippets = 0;
    std::uint64_t jump_hosts = 0;
    std::uint64_t identities = 0;
    std::uint64_t routes = 0;
    std::uint64_t alert_rules = 0;
    std::uint64_t tunnels = 0;
    std::vector<std::string> password_reentry_server_ids;
    std::uint64_t kept_synced = 0;
    std::uint64_t skipped_managed = 0;
    // What a restored profile makes ssh do on this computer, and what the file cannot vouch for.
    std::vector<std::string> warnings;

    bool operator==(const BackupRestoreReport&) const = default;
};

struct RestoreError {
    enum class Kind {
        invalid_record,  // the store refused a record; nothing was kept
        cleanup_failed,  // stored, but some keyring entries could not be removed
        store,           // a database failure; nothing was kept
    };
    Kind kind = Kind::store;
    Error error;

    // The text the page shows for the first two kinds.
    std::string text() const;
};

inline constexpr std::string_view kCleanupFailedPrefix =
    "workspace data was restored, but stale credential cleanup failed for: ";

// `before_commit` runs inside the restore's transaction right before its commit (the command
// writes its audit row there, so that a restore that commits is never left unaudited); its
// failure undoes the restore as a store failure. `plan_hashes`: the runbooks' plan hashes from
// validate_backup's reading of this document, one per runbook; without them each runbook's
// YAML is read again for its version.
std::expected<BackupRestoreReport, RestoreError> restore(
    sqlite::Connection& c, const WorkspaceBackup& document,
    const std::function<Status(sqlite::Connection&)>& before_commit = {},
    const std::vector<std::string>* plan_hashes = nullptr);

// The warnings a document's written servers earn, one line per setting that reaches outside ssh.
std::vector<std::string> server_warnings(const models::Server& server);
inline constexpr std::string_view kVersion1Warning =
    "this backup's format (version 1) cannot tell a changed file from an intact one";

}  // namespace klv::workspace_backup

template <>
struct klv::records::Schema<klv::workspace_backup::BackupRestoreReport> {
    using R = klv::workspace_backup::BackupRestoreReport;
    static constexpr std::string_view name = "BackupRestoreReport";
    static constexpr auto fields =
        std::tuple{field("servers", &R::servers),
                   field("runbooks", &R::runbooks),
                   field("snippets", &R::snippets),
                   field("jump_hosts", &R::jump_hosts),
                   field("identities", &R::identities),
                   field("routes", &R::routes),
                   field("alert_rules", &R::alert_rules),
                   field("tunnels", &R::tunnels),
                   field("password_reentry_server_ids", &R::password_reentry_server_ids),
                   field("kept_synced", &R::kept_synced),
                   field("skipped_managed", &R::skipped_managed),
                   field("warnings", &R::warnings)};
};
