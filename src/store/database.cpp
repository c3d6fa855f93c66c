#include "store/database.hpp"
#include "store/open_checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "app/startup_report/startup_report.hpp"
#include "base/app_info.hpp"
#include "base/dirs.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "store/upgrade_steps.hpp"

namespace klv::database {

namespace fs = std::filesystem;

namespace {

constexpr Step kSteps[] = {
    {"core tables", migration_core_tables},
    {"jump-host and operator tables", migration_operator_tables},
    {"history indexes and app metadata", migration_history_indexes},
    {"app-lock configured flag", migration_app_lock_meta},
    {"security audit log", upgrades::audit_log_store},
    {"dashboard open-alert index", migration_dashboard_open_alerts},
    {"session recovery and retention indexes", migration_session_indexes},
    {"audit log event count", add_audit_count_column},
    {"runbook schedules", upgrades::runbook_schedules},
    {"encrypted sync metadata", upgrades::sync_store},
    {"server AnyDesk id", migration_server_anydesk_id},
    {"sync replay guard and device-failure attempts", upgrades::sync_replay_guard},
    {"runbook approval decisions", upgrades::runbook_approval},
    {"team server access", upgrades::team_store},
    {"runbook approval run binding and signed decisions", upgrades::runbook_approval_run_binding},
    {"server SSH options", migration_server_ssh_options},
    {"multi-host run host and success counts", upgrades::run_counts},
    {"server Telnet and serial console options", migration_server_console_options},
    {"bastion routes through saved servers", upgrades::route},
    {"reusable identities and group defaults", upgrades::identities},
    {"server icon and accent colour", migration_server_appearance},
    {"nested folder paths", upgrades::group_paths},
    {"tunnel manual order", migration_tunnel_sort_order},
    {"telemetry queue", upgrades::telemetry},
    {"TLS certificate checks", upgrades::tls_checks},
    {"inventory import batches", migration_import_batches},
    {"health sample OS name", migration_health_os_name},
    {"rolling runs", migration_rolling_runs},
    {"runbook versions", upgrades::runbook_versions},
    {"incidents", upgrades::incidents},
    {"maintenance windows", upgrades::maintenance},
    {"alert deduplication and grouping", upgrades::alert_dedup},
    {"custom health checks", upgrades::health_checks},
    {"alert rules linked to runbooks", upgrades::alert_runbooks},
    {"server monitoring links", migration_server_monitoring_links},
    {"per-disk health history", upgrades::disk_history},
    {"audit log hash chain", upgrades::audit_log_chain},
    {"alert rules by server", upgrades::alert_rules_by_server},
    {"runbook approval chosen approver", upgrades::runbook_approval_approver},
    {"tunnel end time", migration_tunnel_end_time},
    {"runbook approval terms kept on the device", upgrades::runbook_approval_bound},
    {"hourly disk means", upgrades::disk_hours},
    {"inventory links by local server", upgrades::inventory_links_by_server},
    {"alert subjects and deliveries", upgrades::alert_subjects},
    {"disk forecast sums", upgrades::disk_fits},
};
static_assert(std::size(kSteps) == kSchemaVersion);

Status set_mode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        int code = errno;
        return std::unexpected(Error::from_errno(
            fmt::format("failed to restrict permissions on {}", path.string()), code));
    }
    return {};
}

// A file from a newer build is left as it is: this build's steps and tables do not know what the
// newer one wrote, and writing into it could lose that build's data.
Status refuse_newer_than(std::uint32_t version, std::size_t known) {
    if (version <= known) return {};
    return fail(fmt::format(
        "the workspace database has schema version {}, newer than the version {} this build of "
        "Kelvantrim {} knows: a newer Kelvantrim wrote it. Nothing was opened or changed. Start "
        "the newer Kelvantrim again to use this workspace",
        version, known, app_info::kVersion));
}

fs::path journal_of(const fs::path& database_file) {
    return fs::path(database_file.string() + "-journal");
}

// Takes the copy of an existing database before it is upgraded. Never fails the open. The copy
// is written under a temporary name with mode 0600, flushed and only then renamed into place, so
// that the copy's name never holds a part of a copy: SQLite would open a part (rolling back its
// journal) as an empty database, and the recovery hint would offer it in place of the user's data.
void save_pre_upgrade_copy(Connection& connection, const fs::path& database_path,
                           std::uint32_t version, std::size_t target) {
    fs::path copy = pre_upgrade_backup_path(database_path);
    // The copy is of the file before this upgrade: an older one goes first, and so does what a
    // copy killed midway left (its temporary file and journal, or a part of an older build).
    std::error_code ignored;
    fs::remove(copy, ignored);
    fs::remove(journal_of(copy), ignored);
    files::remove_leftover_temporaries(copy);
    Status done =
        files::replace_file_atomically(copy, 0600, [&](int, const fs::path& temporary) -> Status {
            auto stmt = connection.prepare("VACUUM INTO ?1");
            Status st = stmt ? stmt->bind(1, temporary.string()) : std::unexpected(stmt.error());
            if (st) st = stmt->run();
            // The temporary file itself is removed by the caller on failure; its journal is not.
            if (!st) fs::remove(journal_of(temporary), ignored);
            return st;
        });
    if (done) {
        startup_report::info(
            fmt::format("saved the schema v{} database to {} before upgrading to v{}", version,
                        copy.string(), target));
    } else {
        startup_report::warn(
            fmt::format("could not save a pre-upgrade database copy: {}", done.error().display()));
    }
}

// A copy the hint may offer: a whole SQLite file, not a part left with its journal by a build
// that wrote the copy in place.
bool complete_copy(const fs::path& copy) {
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 100) return false;
    if (::lstat(journal_of(copy).c_str(), &st) == 0) return false;
    constexpr std::string_view kHeader("SQLite format 3\0", 16);
    std::ifstream in(copy, std::ios::binary);
    std::string head(kHeader.size(), '\0');
    return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == kHeader;
}

namespace {
// The migration's transaction takes the write lock at once, so that the busy timeout waits out
// another process writing the file (a running application while a tool opens it); a deferred
// one that reads first fails at once when that process writes.
struct ImmediateTransaction {
    Connection* connection = nullptr;
    bool open = false;
    static Result<ImmediateTransaction> begin(Connection& c) {
        if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
        return ImmediateTransaction{&c, true};
    }
    Status commit() {
        open = false;
        return connection->exec("COMMIT");
    }
    ImmediateTransaction(Connection* c, bool o) : connection(c), open(o) {}
    ImmediateTransaction(ImmediateTransaction&& other) noexcept
        : connection(other.connection), open(other.open) {
        other.open = false;
    }
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ~ImmediateTransaction() {
        if (open) (void)connection->exec("ROLLBACK");
    }
};
}  // namespace

Status migrate(Connection& connection, std::span<const Step> steps) {
    auto tx = ImmediateTransaction::begin(connection);
    if (!tx) return std::unexpected(tx.error().context("failed to begin database migration"));
    auto version = schema_version(connection);
    if (!version) return std::unexpected(version.error().context("failed to read schema version"));
    // Checked again under the write lock: another process may have written the file since.
    if (auto st = refuse_newer_than(*version, steps.size()); !st) return st;
    if (auto st =
            apply_steps(connection, steps, *version, static_cast<std::uint32_t>(steps.size()));
        !st)
        return st;
    if (auto home = home_prefix()) {
        auto stmt = connection.prepare(
            "UPDATE servers\n            SET private_key_path = ?1 || substr(private_key_path, "
            "2)\n          WHERE private_key_path LIKE '~/%'");
        Status st = stmt ? stmt->bind(1, *home) : std::unexpected(stmt.error());
        if (st) st = stmt->run();
        if (!st)
            return std::unexpected(st.error().context("failed to expand home-relative key paths"));
    }
    if (auto st = tx->commit(); !st)
        return std::unexpected(st.error().context("failed to commit database migration"));
    return {};
}

// What lies at the database's path before SQLite sees it. Only a missing file is a first run:
// SQLite would take an empty file for a new database and build one over it, and the operator
// would find an empty workspace where theirs was, with no word of what happened.
Result<bool> examine_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT) return false;
        return std::unexpected(Error::from_errno(
            fmt::format("cannot read the workspace database {}", path.string()), code));
    }
    if (!S_ISREG(st.st_mode))
        return fail(fmt::format(
            "the workspace database {} is not a regular file; Kelvantrim left it as it is. Move "
            "it out of {} to start an empty workspace, or put the workspace's kelvantrim.db back",
            path.string(), path.parent_path().string()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int code = errno;
        return std::unexpected(
            Error::from_errno(fmt::format("cannot read the workspace database {}; Kelvantrim left "
                                          "it as it is. Give this user access to it",
                                          path.string()),
                              code));
    }
    ::close(fd);
    struct stat wal {};
    const bool wal_holds_pages =
        ::stat((path.string() + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
    if (st.st_size == 0 && !wal_holds_pages)
        return fail(fmt::format(
            "the workspace database {} is empty (0 bytes): it holds no workspace. Kelvantrim kept "
            "it as it is and did not start a new workspace over it. Put kelvantrim.db back from a "
            "backup of {}, or, to start an empty workspace, move the empty file out of that folder",
            path.string(), path.parent_path().string()));
    return true;
}

// The file as it is now, byte for byte (with its write-ahead log beside it under the same
// suffix, so that SQLite reads the copy as the original), kept before the operator acts on a
// damaged file.
Result<fs::path> keep_copy(const fs::path& path) {
    const fs::path copy(path.string() + ".damaged");
    auto copy_one = [](const fs::path& from, const fs::path& to) -> Status {
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) return std::unexpected(Error::from_errno("reading " + from.string(), errno));
        Status done = files::replace_file_atomically(to, 0600, [in](int out, const fs::path&) {
            char buffer[1 << 16];
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return Status(std::unexpected(Error::from_errno("reading", errno)));
                if (n == 0) return Status();
                for (ssize_t put = 0; put < n;) {
                    const ssize_t w = ::write(out, buffer + put, static_cast<std::size_t>(n - put));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) return Status(std::unexpected(Error::from_errno("writing", errno)));
                    put += w;
                }
            }
        });
        ::close(in);
        return done;
    };
    std::error_code ignored;
    fs::remove(fs::path(copy.string() + "-wal"), ignored);
    fs::remove(fs::path(copy.string() + "-shm"), ignored);
    if (auto st = copy_one(path, copy); !st) return std::unexpected(st.error());
    const fs::path wal(path.string() + "-wal");
    if (fs::exists(wal, ignored))
        if (auto st = copy_one(wal, fs::path(copy.string() + "-wal")); !st)
            return std::unexpected(st.error());
    return copy;
}

// SQLite's quick check of an existing file, before anything writes into it: a file with damaged
// pages is refused with the way out, and a copy of it as it is is kept beside it.
Status check_pages(Connection& connection, const fs::path& path) {
    auto stmt = connection.prepare("PRAGMA quick_check(3)");
    if (!stmt) return std::unexpected(stmt.error().context("failed to check the database"));
    std::vector<std::string> findings;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            // Pages damaged badly enough stop the check itself: that is its finding.
            const Error::Link* cause = row.error().find("sqlite");
            const int primary = cause != nullptr ? cause->code & 0xff : 0;
            if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)
                return std::unexpected(row.error().context("failed to check the database"));
            findings.push_back(row.error().display());
            break;
        }
        if (!*row) break;
        findings.push_back(stmt->column_text(0));
    }
    if (findings.size() == 1 && findings.front() == "ok") return {};
    std::string found;
    for (const auto& line : findings) {
        if (!found.empty()) found += "; ";
        found += line;
    }
    // What SQLite found goes to the log; the refusal itself stays short enough for the dialog to
    // show it whole with the recovery hint after it.
    startup_report::error(
        fmt::format("the quick check of {} found: {}", path.string(), utf8::to_lossy(found)));
    auto copy = keep_copy(path);
    const std::string kept =
        copy ? fmt::format("kept a copy as {}", copy->filename().string())
             : fmt::format("could not keep a copy ({})", copy.error().display());
    // The damaged-file result code, so that the recovery hint of a damaged file follows.
    return std::unexpected(Error(
        fmt::format("the workspace database {} is damaged, so Kelvantrim did not open it and wrote "
                    "nothing into it, and {}. Restore kelvantrim.db from a backup of the folder, "
                    "or start empty as below and restore a workspace backup there",
                    path.string(), kept),
        "sqlite", SQLITE_CORRUPT));
}

Result<Connection> open_path(const fs::path& path, std::span<const Step> steps) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(Error::from_error_code("failed to create database directory", ec));
    auto existed = examine_at(path);
    if (!existed) return std::unexpected(existed.error());

    auto connection = sqlite::Connection::open(path);
    if (!connection)
        return std::unexpected(connection.error().context("failed to open sqlite database"));
    // Nothing writes into an existing file before its version and its pages are known good.
    if (*existed) {
        auto version = schema_version(*connection);
        if (!version)
            return std::unexpected(version.error().context("failed to read schema version"));
        if (auto st = refuse_newer_than(*version, steps.size()); !st)
            return std::unexpected(st.error());
        if (auto st = check_pages(*connection, path); !st) return std::unexpected(st.error());
    }
    if (auto st = connection->exec("PRAGMA journal_mode=WAL"); !st)
        return std::unexpected(st.error().context("failed to enable SQLite WAL mode"));
    if (auto st = connection->exec("PRAGMA foreign_keys=ON"); !st)
        return std::unexpected(st.error().context("failed to enable SQLite foreign keys"));
    if (auto st = restrict_permissions(path); !st) return std::unexpected(st.error());

    if (auto version = schema_version(*connection);
        version && *version >= 1 && *version < steps.size())
        save_pre_upgrade_copy(*connection, path, *version, steps.size());

    if (auto st = migrate(*connection, steps); !st) return std::unexpected(st.error());
    return std::move(*connection);
}

}  // namespace

std::span<const Step> steps() {
    return kSteps;
}

Result<bool> examine_file(const fs::path& database_path) {
    return examine_at(database_path);
}

Status refuse_newer(std::uint32_t version, std::uint32_t known) {
    return refuse_newer_than(version, known);
}

Result<Connection> open(const fs::path& app_data_dir, const StepBodies& bodies) {
    if (!bodies.nested_folder_paths && !bodies.runbook_versions)
        return open_with_steps(app_data_dir, kSteps);
    std::vector<Step> steps(std::begin(kSteps), std::end(kSteps));
    for (Step& step : steps) {
        if (step.run == upgrades::group_paths && bodies.nested_folder_paths)
            step.run = bodies.nested_folder_paths;
        if (step.run == upgrades::runbook_versions && bodies.runbook_versions)
            step.run = bodies.runbook_versions;
    }
    return open_with_steps(app_data_dir, steps);
}

Result<Connection> open_with_steps(const fs::path& app_data_dir, std::span<const Step> steps) {
    fs::path path = app_data_dir / kFileName;
    auto connection = open_path(path, steps);
    if (connection) return connection;
    // The connection (and with it any open transaction) is gone by now; add the recovery text.
    Error error = std::move(connection.error());
    if (auto hint = open_failure_hint(error, path))
        return std::unexpected(Error(fmt::format("{}\n\n{}", error.display(), *hint)));
    return std::unexpected(std::move(error));
}

Result<std::uint32_t> schema_version(Connection& connection) {
    auto value = connection.query_int64("PRAGMA user_version");
    if (!value) return std::unexpected(std::move(value.error()));
    // The header holds a signed 32-bit number; read it as the unsigned number it counts.
    return static_cast<std::uint32_t>(*value);
}

Status apply_steps(Connection& connection, std::span<const Step> steps, std::uint32_t from,
                   std::uint32_t to) {
    for (std::uint32_t number = from + 1; number <= to && number <= steps.size(); ++number) {
        const Step& step = steps[number - 1];
        if (auto st = step.run(connection); !st)
            return std::unexpected(st.error().context(
                fmt::format("database migration {} ({}) failed", number, step.name)));
        if (auto st = connection.exec(fmt::format("PRAGMA user_version = {}", number)); !st)
            return std::unexpected(st.error().context("failed to record schema version"));
    }
    return {};
}

fs::path pre_upgrade_backup_path(const fs::path& database_path) {
    return fs::path(database_path.string() + ".pre-upgrade.bak");
}

std::optional<std::string> home_prefix() {
    auto home = dirs::home();
    if (!home) return std::nullopt;
    std::string text = klv::utf8::to_lossy(home->string());
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

std::string expand_home_in_key_path(std::string_view path) {
    if (path.starts_with("~/")) {
        if (auto home = home_prefix()) return fmt::format("{}/{}", *home, path.substr(2));
    }
    return std::string(path);
}

std::optional<std::string> open_failure_hint(const Error& error, const fs::path& database_path) {
    bool applies = false;
    for (const Error::Link& link : error.chain()) {
        if (link.domain == "sqlite") {
            int primary = link.code & 0xff;
            if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) applies = true;
        }
        if (link.message.starts_with("database migration ")) applies = true;
    }
    if (!applies) return std::nullopt;
    fs::path name_path = database_path.filename();
    fs::path folder = database_path.parent_path();
    if (name_path.empty() || folder.empty()) return std::nullopt;
    std::string name = klv::utf8::to_lossy(name_path.string());
    std::string hint = fmt::format(
        "To recover, quit and move {0}, {0}-wal and {0}-shm out of {1} together: Kelvantrim then "
        "starts empty.",
        name, klv::utf8::to_lossy(folder.string()));
    fs::path copy = pre_upgrade_backup_path(database_path);
    if (complete_copy(copy))
        hint += fmt::format(" To keep the data from before the last upgrade, then copy {} to {}.",
                            klv::utf8::to_lossy(copy.filename().string()), name);
    return hint;
}

Status restrict_permissions(const fs::path& database_path) {
    if (auto st = set_mode(database_path, 0600); !st) return st;
    fs::path folder = database_path.parent_path();
    if (folder.empty()) folder = ".";
    struct stat folder_st {};
    struct stat file_st {};
    if (::stat(folder.c_str(), &folder_st) == 0 && ::stat(database_path.c_str(), &file_st) == 0 &&
        S_ISDIR(folder_st.st_mode) && folder_st.st_uid == file_st.st_uid &&
        (folder_st.st_mode & S_ISVTX) == 0) {
        // A shared folder (a sticky temporary directory, another user's folder) is left alone.
        if (auto st = set_mode(folder, 0700); !st) return st;
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        fs::path companion(database_path.string() + suffix);
        struct stat companion_st {};
        if (::stat(companion.c_str(), &companion_st) == 0) {
            if (auto st = set_mode(companion, 0600); !st) return st;
        }
    }
    return {};
}

Status add_column_if_missing(Connection& connection, std::string_view table,
                             std::string_view column, std::string_view definition) {
    auto info = connection.prepare(fmt::format("PRAGMA table_info({})", table));
    if (!info) return std::unexpected(std::move(info.error()));
    for (;;) {
        auto row = info->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        if (info->column_text(1) == column) return {};
    }
    return connection.exec(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

Result<std::int64_t> execute(Connection& connection, std::string_view sql,
                             std::initializer_list<std::string_view> params) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (stmt->handle() == nullptr) return fail("empty SQL statement");
    int i = 1;
    for (std::string_view p : params)
        if (auto st = stmt->bind(i++, p); !st) return std::unexpected(st.error());
    if (auto st = stmt->run(); !st) return std::unexpected(st.error());
    return stmt->changes();
}

Result<std::optional<std::string>> credential_version(Connection& connection,
                                                      std::string_view server_id) {
    auto stmt = connection.prepare("SELECT MAX(created_at) FROM credentials WHERE server_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind(1, server_id); !st) return std::unexpected(st.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    return stmt->column_optional_text(0);
}

}  // namespace klv::database
