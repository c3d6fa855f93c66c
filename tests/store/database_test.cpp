#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "db_fixture.hpp"
#include "store/upgrade_steps.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

// The real command-line tools, found on PATH once.
std::string tool(const std::string& name) {
    auto r = run_process({"/bin/sh", "-c", "command -v " + name});
    EXPECT_EQ(r.exit_code, 0) << name << " is not installed";
    return r.out.substr(0, r.out.find('\n'));
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(DatabaseTest, NewFileReachesCurrentVersionWithSettingsAndModes) {
    fs::permissions(data_dir(), fs::perms(0755));
    auto c = open_db();
    ASSERT_TRUE(c.is_open());
    EXPECT_EQ(database::schema_version(c).value(), database::kSchemaVersion);
    EXPECT_EQ(text(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_FALSE(fs::exists(copy_path()));
    EXPECT_EQ(mode_of(db_path()), 0600u);
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(log_text().find("pre-upgrade"), std::string::npos);
    EXPECT_EQ(log_text().find("WARN"), std::string::npos);
}

TEST_F(DatabaseTest, CreatesMissingFoldersAndRestrictsCompanionFiles) {
    fs::path nested = home_ / "a/b/c";
    auto first = database::open(nested);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->exec(kServerRow));  // the WAL file now holds a page
    for (const char* suffix : {"-wal", "-shm"})
        fs::permissions(nested / (std::string("kelvantrim.db") + suffix), fs::perms(0644));
    // A second open, as a second start would, while the first keeps the companions alive.
    auto again = database::open(nested);
    ASSERT_TRUE(again) << again.error().display();
    for (const char* suffix : {"-wal", "-shm"})
        EXPECT_EQ(mode_of(nested / (std::string("kelvantrim.db") + suffix)), 0600u) << suffix;
    EXPECT_EQ(mode_of(nested / "kelvantrim.db"), 0600u);
}

// A folder shared with others (sticky, or owned by someone else) keeps its mode.
TEST_F(DatabaseTest, SharedFoldersKeepTheirMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    struct Case {
        const char* name;
        unsigned mode;
        bool other_owner;
    } cases[] = {{"sticky", 01777, false}, {"foreign", 0755, true}};
    for (const Case& k : cases) {
        fs::path dir = home_ / k.name;
        fs::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), k.mode), 0);
        if (k.other_owner) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        auto c = database::open(dir);
        ASSERT_TRUE(c) << k.name << ": " << c.error().display();
        EXPECT_EQ(mode_of(dir), k.mode) << k.name;
        EXPECT_EQ(mode_of(dir / "kelvantrim.db"), 0600u) << k.name;
    }
}

// An existing file behind this build gets a private copy first, then the missing steps.
TEST_F(DatabaseTest, OlderFilesAreCopiedThenUpgraded) {
    for (std::uint32_t version : {12u, 36u}) {
        SCOPED_TRACE(version);
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        build_at(version, kServerRow);
        // A stale copy of an earlier upgrade is replaced, not kept.
        write_file(copy_path(), "stale", 0644);
        {
            auto c = open_db();
            EXPECT_EQ(database::schema_version(c).value(), database::kSchemaVersion);
            EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM servers WHERE id = 's1'"), 1);
        }
        ASSERT_TRUE(fs::exists(copy_path()));
        EXPECT_EQ(mode_of(copy_path()), 0600u);
        auto copy = raw(copy_path());
        EXPECT_EQ(database::schema_version(copy).value(), version);
        EXPECT_EQ(scalar(copy, "SELECT COUNT(*) FROM servers"), 1);
        EXPECT_NE(
            log_text().find(fmt::format("INFO  saved the schema v{} database to {} before "
                                        "upgrading to v{}",
                                        version, copy_path().string(), database::kSchemaVersion)),
            std::string::npos)
            << log_text();
    }
}

TEST_F(DatabaseTest, CurrentFileRunsNoStepAndTakesNoCopy) {
    { auto c = open_db(); }
    {
        auto c = raw(db_path());
        // The telemetry step adds its install row whenever it runs: gone it shows no step ran.
        ASSERT_TRUE(c.exec("DELETE FROM app_meta"));
    }
    auto c = open_db();
    EXPECT_EQ(database::schema_version(c).value(), database::kSchemaVersion);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM app_meta"), 0);
    EXPECT_FALSE(fs::exists(copy_path()));
}

// Overwrites one page in the middle of the file (a leaf of a table of many small rows) with
// bytes no page holds, as a failing disk would.
void damage_a_middle_page(const fs::path& file) {
    const auto size = fs::file_size(file);
    const std::uintmax_t page = 4096;
    const std::uintmax_t at = (size / page / 2) * page;
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at));
    const std::string junk(page, '\xff');
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::string many_small_rows() {
    return "CREATE TABLE notes_filler (t TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
           "i + 1 FROM n WHERE i < 4000) INSERT INTO notes_filler SELECT 'note ' || i FROM n;";
}

// An existing file that is empty, that a newer build wrote or whose pages are damaged is refused
// with what is wrong and what to do, before anything writes into it: its bytes stay as they were
// and no upgrade copy is taken. Only a damaged file gets a copy of itself beside it.
TEST_F(DatabaseTest, FilesThatMustNotBeOpenedAreRefusedAndLeftAsTheyAre) {
    const std::uint32_t newer = database::kSchemaVersion + 1;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> said;
        bool copy_kept = false;
    } cases[] = {
        {"empty",
         [&] { write_file(db_path(), "", 0600); },
         {"the workspace database " + db_path().string() + " is empty (0 bytes)",
          "did not start a new workspace over it", "move the empty file out of that folder"}},
        {"newer",
         [&] {
             build_at(database::kSchemaVersion, kServerRow);
             auto c = raw(db_path());
             ASSERT_TRUE(c.exec(fmt::format("PRAGMA user_version = {}", newer)));
         },
         {fmt::format("the workspace database has schema version {}, newer than the version {} "
                      "this build of Kelvantrim 0.8.0 knows",
                      newer, database::kSchemaVersion),
          "Nothing was opened or changed", "Start the newer Kelvantrim again"}},
        {"damaged",
         [&] {
             build_at(database::kSchemaVersion, kServerRow + many_small_rows());
             damage_a_middle_page(db_path());
         },
         {"the workspace database " + db_path().string() +
              " is damaged, so Kelvantrim did not open it and wrote nothing into it",
          "and kept a copy as kelvantrim.db.damaged",
          "Restore kelvantrim.db from a backup of the folder, or start empty as below and "
          "restore a workspace backup there\n\nTo recover, quit and move kelvantrim.db, "},
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        k.make();
        const std::string before = read_file(db_path());
        for (int start = 0; start < 2; ++start) {  // a second start finds the same
            auto c = database::open(data_dir());
            ASSERT_FALSE(c);
            const std::string text = c.error().display();
            for (const auto& part : k.said)
                EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
            EXPECT_EQ(read_file(db_path()), before) << "the file is left as it was";
            EXPECT_FALSE(fs::exists(copy_path()));
        }
        EXPECT_FALSE(fs::exists(data_dir() / "kelvantrim.db-wal"));
        if (k.copy_kept) {
            EXPECT_NE(
                log_text().find("ERROR the quick check of " + db_path().string() + " found: "),
                std::string::npos)
                << log_text();
        }
        EXPECT_EQ(fs::exists(data_dir() / "kelvantrim.db.damaged"), k.copy_kept);
        if (k.copy_kept) {
            EXPECT_EQ(read_file(data_dir() / "kelvantrim.db.damaged"), before);
            EXPECT_EQ(mode_of(data_dir() / "kelvantrim.db.damaged"), 0600u);
        }
    }
}

Status failing_step(database::Connection&) {
    return fail("disk quota reached");
}

// A failing step undoes every step of that start and explains how to recover.
TEST_F(DatabaseTest, FailingStepRollsBackAndCarriesTheRecoveryHint) {
    struct Case {
        std::uint32_t version;
        std::uint32_t failing;
        const char* name;
        std::string rows;
        const char* data_sql = "SELECT 1";  // further data the undone steps would change
    } cases[] = {
        {12, 20, "reusable identities and group defaults", kServerRow},
        // Step 22 would rewrite this folder path; nothing of steps 21 and 22 may remain.
        {20, 23, "tunnel manual order",
         std::string(kServerRow) +
             "INSERT INTO group_defaults (group_name, updated_at) VALUES (' prod/ ', 't');",
         "SELECT group_concat(group_name) FROM group_defaults"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.failing);
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        build_at(k.version, k.rows);
        const char* state_sql =
            "SELECT (SELECT group_concat(sql, ';') FROM sqlite_master) || '|' || (SELECT "
            "group_concat(private_key_path) FROM servers)";
        std::string before;
        {
            auto c = raw(db_path());
            before = text(c, state_sql) + text(c, k.data_sql);
        }
        std::vector<database::Step> steps(database::steps().begin(), database::steps().end());
        steps[k.failing - 1].run = failing_step;
        auto c = database::open_with_steps(data_dir(), steps);
        ASSERT_FALSE(c);
        std::string expected = fmt::format(
            "database migration {} ({}) failed: disk quota reached\n\nTo recover, quit and move "
            "kelvantrim.db, kelvantrim.db-wal and kelvantrim.db-shm out of {} together: "
            "Kelvantrim then starts empty. To keep the data from before the last upgrade, then "
            "copy kelvantrim.db.pre-upgrade.bak to kelvantrim.db.",
            k.failing, k.name, data_dir().string());
        EXPECT_EQ(c.error().display(), expected);

        auto check = raw(db_path());
        EXPECT_EQ(database::schema_version(check).value(), k.version);
        EXPECT_EQ(text(check, state_sql) + text(check, k.data_sql), before);
    }
}

TEST_F(DatabaseTest, DamagedFileFailsWithTheRecoveryHint) {
    write_file(db_path(), std::string(8192, 'x'), 0600);
    auto c = database::open(data_dir());
    ASSERT_FALSE(c);
    std::string text = c.error().display();
    EXPECT_NE(text.find("\n\nTo recover, quit and move kelvantrim.db, "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("To keep the data"), std::string::npos) << text;  // no copy exists
}

TEST_F(DatabaseTest, FailedCopyIsAWarningOnly) {
    build_at(12);
    fs::create_directories(copy_path() / "occupied");  // neither removable nor writable as a file
    auto c = open_db();
    ASSERT_TRUE(c.is_open());
    EXPECT_EQ(database::schema_version(c).value(), database::kSchemaVersion);
    EXPECT_NE(log_text().find("WARN  could not save a pre-upgrade database copy: "),
              std::string::npos)
        << log_text();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool mentions(const std::vector<std::string>& names, std::string_view part) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

// `rows` pages of random bytes in a table of their own, so that the copy takes a while.
std::string filler_rows(int rows) {
    return fmt::format(
        "CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < {}) INSERT INTO filler SELECT randomblob(4096) FROM n;",
        rows);
}

const Error kFailedUpgrade = Error("boom").context("database migration 37 (x) failed");

// A copy that cannot be written whole leaves nothing under the copy's name (nor a journal or a
// temporary file), and the hint then offers no copy; with room again the next start takes one.
TEST_F(DatabaseTest, AFullDiskLeavesNoPartialCopyAndTheHintOffersNone) {
    SmallTmpfs disk(data_dir(), 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    build_at(36, kServerRow + filler_rows(500));
    disk.fill(256 << 10);
    std::vector<database::Step> steps(database::steps().begin(), database::steps().end());
    steps[36].run = failing_step;
    auto failed = database::open_with_steps(data_dir(), steps);
    ASSERT_FALSE(failed);
    const std::string text = failed.error().display();
    EXPECT_NE(text.find("\n\nTo recover, quit and move kelvantrim.db, "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("pre-upgrade"), std::string::npos) << text;
    EXPECT_NE(log_text().find("WARN  could not save a pre-upgrade database copy: "),
              std::string::npos);
    EXPECT_FALSE(mentions(names_in(data_dir()), "pre-upgrade")) << "no part of a copy is left";

    disk.release();
    {
        auto c = open_db();
        EXPECT_EQ(database::schema_version(c).value(), database::kSchemaVersion);
    }
    auto copy = raw(copy_path());
    EXPECT_EQ(database::schema_version(copy).value(), 36u);
    EXPECT_EQ(scalar(copy, "SELECT COUNT(*) FROM filler"), 500);
    EXPECT_EQ(mode_of(copy_path()), 0600u);
    EXPECT_EQ(names_in(data_dir()),
              (std::vector<std::string>{"kelvantrim.db", "kelvantrim.db.pre-upgrade.bak"}));
}

// Killed while it copies, a start leaves no copy that the hint would offer in place of the data;
// the next start clears what the killed one left and takes a whole copy.
TEST_F(DatabaseTest, ACopyKilledMidwayIsNeverOffered) {
    build_at(36, kServerRow + filler_rows(5000));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto c = database::open(data_dir());
        ::_exit(c ? 0 : 1);
    }
    // Until a part of the copy is on disk, under whatever name.
    bool seen = false;
    int status = 0;
    for (int i = 0; i < 60000 && !seen; ++i) {
        for (const auto& e : fs::directory_iterator(data_dir())) {
            std::error_code ec;
            if (e.path().filename().string().find("pre-upgrade.bak") != std::string::npos &&
                e.file_size(ec) > 0 && !ec)
                seen = true;
        }
        if (!seen && ::waitpid(child, &status, WNOHANG) == child) break;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(seen) << "the copy ran";

    const auto hint = database::open_failure_hint(kFailedUpgrade, db_path());
    ASSERT_TRUE(hint);
    if (hint->find("pre-upgrade.bak") != std::string::npos) {
        // Offered only when it is whole: the copy finished before the kill.
        auto copy = raw(copy_path());
        EXPECT_EQ(scalar(copy, "SELECT COUNT(*) FROM filler"), 5000);
    }
    {
        auto c = open_db();
        EXPECT_EQ(database::schema_version(c).value(), database::kSchemaVersion);
    }
    EXPECT_EQ(names_in(data_dir()),
              (std::vector<std::string>{"kelvantrim.db", "kelvantrim.db.pre-upgrade.bak"}));
    auto copy = raw(copy_path());
    EXPECT_EQ(database::schema_version(copy).value(), 36u);
    EXPECT_EQ(scalar(copy, "SELECT COUNT(*) FROM filler"), 5000);
    EXPECT_NE(database::open_failure_hint(kFailedUpgrade, db_path())
                  ->find("copy kelvantrim.db.pre-upgrade.bak to kelvantrim.db."),
              std::string::npos);
}

// A part left in place by an older build, with its journal, is not a copy to offer.
TEST_F(DatabaseTest, APartialCopyWithItsJournalIsNotOffered) {
    build_at(12);
    const std::string offer = "To keep the data from before the last upgrade";
    {
        auto c = raw(db_path());
        ASSERT_TRUE(c.exec(fmt::format("VACUUM INTO '{}'", copy_path().string())));
    }
    EXPECT_NE(database::open_failure_hint(kFailedUpgrade, db_path())->find(offer),
              std::string::npos);
    write_file(data_dir() / "kelvantrim.db.pre-upgrade.bak-journal", std::string(512, 'j'));
    EXPECT_EQ(database::open_failure_hint(kFailedUpgrade, db_path())->find(offer),
              std::string::npos);
    fs::remove(data_dir() / "kelvantrim.db.pre-upgrade.bak-journal");
    for (const std::string& part : {std::string(), std::string(50, 'S'), std::string(4096, 'x')}) {
        write_file(copy_path(), part, 0600);
        EXPECT_EQ(database::open_failure_hint(kFailedUpgrade, db_path())->find(offer),
                  std::string::npos)
            << part.size();
    }
}

TEST(OpenFailureHint, AppliesToDamageAndFailedUpgradesOnly) {
    struct Case {
        const char* name;
        Error error;
        std::string path;
        bool hint;
    } cases[] = {
        {"corrupt", Error("malformed").context("failed to open sqlite database"), "/d/x.db", false},
        {"corrupt code", Error("malformed", "sqlite", SQLITE_CORRUPT).context("outer"), "/d/x.db",
         true},
        {"extended corrupt code", Error("bad index", "sqlite", SQLITE_CORRUPT_INDEX), "/d/x.db",
         true},
        {"not a database", Error("file is not a database", "sqlite", SQLITE_NOTADB), "/d/x.db",
         true},
        {"constraint", Error("CHECK failed", "sqlite", SQLITE_CONSTRAINT_CHECK), "/d/x.db", false},
        {"migration cause", Error("boom").context("database migration 3 (x) failed").context("top"),
         "/d/x.db", true},
        {"migration word only", Error("database migration"), "/d/x.db", false},
        {"no folder", Error("x", "sqlite", SQLITE_NOTADB), "x.db", false},
    };
    for (const Case& k : cases) {
        auto hint = database::open_failure_hint(k.error, k.path);
        EXPECT_EQ(hint.has_value(), k.hint) << k.name;
        if (hint) {
            EXPECT_EQ(*hint,
                      "To recover, quit and move x.db, x.db-wal and x.db-shm out of /d together: "
                      "Kelvantrim then starts empty.")
                << k.name;
        }
    }
}

TEST(PreUpgradeBackupPath, AppendsToTheWholeName) {
    EXPECT_EQ(database::pre_upgrade_backup_path("/d/kelvantrim.db"),
              fs::path("/d/kelvantrim.db.pre-upgrade.bak"));
    EXPECT_EQ(database::pre_upgrade_backup_path("/d/a.tar.gz"),
              fs::path("/d/a.tar.gz.pre-upgrade.bak"));
}

TEST(HomePrefix, TrimsTrailingSeparatorsAndRefusesTheRoot) {
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> prefix;
        std::string expanded;  // of "~/.ssh/id"
    } cases[] = {
        {"/home/ops/", "/home/ops", "/home/ops/.ssh/id"},
        {"/home/ops//\\", "/home/ops", "/home/ops/.ssh/id"},
        {"/home/ops", "/home/ops", "/home/ops/.ssh/id"},
        {"/", std::nullopt, "~/.ssh/id"},
        // bytes that are not UTF-8 become the replacement character
        {"/home/o\xffs/", "/home/o\xEF\xBF\xBDs", "/home/o\xEF\xBF\xBDs/.ssh/id"},
    };
    for (const Case& k : cases) {
        ScopedEnv env;
        env.set("HOME", k.home);
        EXPECT_EQ(database::home_prefix(), k.prefix) << k.home.value_or("(unset)");
        EXPECT_EQ(database::expand_home_in_key_path("~/.ssh/id"), k.expanded);
        for (const char* same : {"~other/key", "~", "/abs/key", "relative/~/key", ""})
            EXPECT_EQ(database::expand_home_in_key_path(same), same);
    }
}

// Every start rewrites "~/" key paths, also on a file that needs no step.
TEST_F(DatabaseTest, HomeRelativeKeyPathsAreExpandedOnEveryStart) {
    env_.set("HOME", "/home/ops/");
    { auto c = open_db(); }
    struct Case {
        const char* stored;
        const char* after;
    } cases[] = {
        {"~/.ssh/id_ed25519", "/home/ops/.ssh/id_ed25519"},
        {"~other/key", "~other/key"},
        {"~", "~"},
        {"/abs/key", "/abs/key"},
        {"~/it's ; DROP TABLE servers", "/home/ops/it's ; DROP TABLE servers"},
    };
    {
        auto c = raw(db_path());
        int n = 0;
        for (const Case& k : cases) {
            auto stmt = c.prepare(
                "INSERT INTO servers (id, name, host, username, private_key_path, created_at, "
                "updated_at) VALUES (?1, 'n', 'h', 'u', ?2, 't', 't')");
            ASSERT_TRUE(stmt);
            ASSERT_TRUE(stmt->bind(1, fmt::format("s{}", n++)));
            ASSERT_TRUE(stmt->bind(2, k.stored));
            ASSERT_TRUE(stmt->run());
        }
    }
    auto c = open_db();
    int n = 0;
    for (const Case& k : cases)
        EXPECT_EQ(
            text(c, fmt::format("SELECT private_key_path FROM servers WHERE id = 's{}'", n++)),
            k.after);
}

TEST_F(DatabaseTest, AddColumnIfMissingMatchesNamesExactly) {
    auto c = raw(db_path());
    ASSERT_TRUE(c.exec("CREATE TABLE t (server_id TEXT)"));
    ASSERT_TRUE(database::add_column_if_missing(c, "t", "server_id", "INTEGER"));
    EXPECT_EQ(text(c, "SELECT type FROM pragma_table_info('t') WHERE name = 'server_id'"), "TEXT");
    ASSERT_TRUE(database::add_column_if_missing(c, "t", "extra", "INTEGER NOT NULL DEFAULT 7"));
    ASSERT_TRUE(c.exec("INSERT INTO t (server_id) VALUES ('a')"));
    EXPECT_EQ(scalar(c, "SELECT extra FROM t"), 7);
    auto dup = database::add_column_if_missing(c, "t", "SERVER_ID", "TEXT");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().display().find("duplicate column name"), std::string::npos)
        << dup.error().display();
    ASSERT_NE(dup.error().find("sqlite"), nullptr);
}

// Every step creates only what is missing: running the whole list again changes nothing.
TEST_F(DatabaseTest, StepsCanRunAgainOnAMigratedFile) {
    { auto c = open_db(); }
    auto c = raw(db_path());
    std::string before = text(c, "SELECT group_concat(sql, ';') FROM sqlite_master");
    ASSERT_TRUE(c.exec("BEGIN"));
    auto st = database::apply_steps(c, database::steps(), 0, database::kSchemaVersion);
    ASSERT_TRUE(st) << st.error().display();
    ASSERT_TRUE(c.exec("COMMIT"));
    EXPECT_EQ(text(c, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
}

std::string sha256_of(const std::string& text) {
    auto r = run_process({tool("sha256sum")}, {.stdin_data = text});
    EXPECT_EQ(r.exit_code, 0);
    return r.out.substr(0, 64);
}

// The chain step links existing rows in time order, hashing exactly the stored texts.
TEST_F(DatabaseTest, AuditChainStepLinksExistingRows) {
    build_at(36, R"sql(
INSERT INTO audit_log (id, occurred_at, action, outcome, server_id, target, detail)
    VALUES ('b', '2025-01-02T00:00:00.000Z', 'server.save', 'ok', 's1', NULL, 'say "hi"' || char(10));
INSERT INTO audit_log (id, occurred_at, action, outcome, server_id, target, detail)
    VALUES ('a', '2025-01-01T00:00:00.000Z', 'app.start', 'failed', NULL, 't/1', NULL);
)sql");
    auto c = open_db();
    std::string zero(64, '0');
    std::string content_a = sha256_of(R"([null,"t/1",null])");
    std::string row_a = sha256_of(fmt::format(
        R"(["klv-audit/1",1,"a","2025-01-01T00:00:00.000Z","app.start","failed","{}","{}"])",
        content_a, zero));
    std::string content_b = sha256_of(R"(["s1",null,"say \"hi\"\n"])");
    std::string row_b = sha256_of(fmt::format(
        R"(["klv-audit/1",2,"b","2025-01-02T00:00:00.000Z","server.save","ok","{}","{}"])",
        content_b, row_a));
    EXPECT_EQ(text(c,
                   "SELECT seq || ' ' || prev_hash || ' ' || content_hash || ' ' || hash FROM "
                   "audit_log WHERE id = 'a'"),
              fmt::format("1 {} {} {}", zero, content_a, row_a));
    EXPECT_EQ(text(c,
                   "SELECT seq || ' ' || prev_hash || ' ' || content_hash || ' ' || hash FROM "
                   "audit_log WHERE id = 'b'"),
              fmt::format("2 {} {} {}", row_a, content_b, row_b));
    EXPECT_EQ(text(c,
                   "SELECT head_seq || ' ' || head_hash || ' ' || checkpoint_seq || ' ' || "
                   "checkpoint_hash FROM audit_chain_state"),
              fmt::format("2 {} 0 {}", row_b, zero));
    EXPECT_EQ(scalar(c, "SELECT count FROM audit_log WHERE id = 'a'"), 1);
}

TEST_F(DatabaseTest, RunCountsAreFilledFromStoredResults) {
    build_at(16, R"sql(
INSERT INTO multi_host_runs VALUES ('r1', 'uptime', 'done', 't', 't',
    '[{"output":{"success":true}},{"output":{"success":false}},{"output":{"success":true}}]');
INSERT INTO multi_host_runs VALUES ('r2', 'uptime', 'done', 't', 't', 'not json');
)sql");
    auto c = open_db();
    EXPECT_EQ(
        text(c, "SELECT host_count || '/' || success_count FROM multi_host_runs WHERE id = 'r1'"),
        "3/2");
    EXPECT_EQ(
        text(c, "SELECT host_count || '/' || success_count FROM multi_host_runs WHERE id = 'r2'"),
        "0/0");
}

TEST_F(DatabaseTest, TelemetryStepTellsNewInstallationsFromUpgrades) {
    struct Case {
        std::string rows;
        const char* key;
        const char* absent;
    } cases[] = {
        {"", "telemetry.installed_at", "telemetry.first_connection"},
        {kServerRow, "telemetry.first_connection", "telemetry.installed_at"},
        {"INSERT INTO sessions VALUES ('x', 's', 'ssh', 't', NULL, 'open');",
         "telemetry.first_connection", "telemetry.installed_at"},
    };
    for (const Case& k : cases) {
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        build_at(23, k.rows);
        auto c = open_db();
        EXPECT_EQ(scalar(c, fmt::format("SELECT COUNT(*) FROM app_meta WHERE key = '{}' AND value "
                                        "= updated_at AND value LIKE '20%+00:00'",
                                        k.key)),
                  1)
            << k.key;
        EXPECT_EQ(
            scalar(c, fmt::format("SELECT COUNT(*) FROM app_meta WHERE key = '{}'", k.absent)), 0);
    }
}

TEST_F(DatabaseTest, FolderPathsAreBroughtToNormalForm) {
    build_at(21, R"sql(
INSERT INTO group_defaults (group_name, updated_at) VALUES (' prod / /eu/', 't');
INSERT INTO group_defaults (group_name, updated_at) VALUES ('dev/', 't');
INSERT INTO group_defaults (group_name, updated_at) VALUES ('dev', 't');
INSERT INTO group_defaults (group_name, updated_at) VALUES (' / ', 't');
INSERT INTO group_defaults (group_name, updated_at) VALUES (char(12288) || 'my servers' || char(160), 't');
)sql");
    auto c = open_db();
    EXPECT_EQ(text(c,
                   "SELECT group_concat(group_name, '|') FROM (SELECT group_name FROM "
                   "group_defaults ORDER BY group_name)"),
              " / |dev|dev/|my servers|prod/eu");
}

TEST(GroupPath, NormalForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" prod / /eu/", "prod/eu"},
        {"", ""},
        {"/", ""},
        {" / /", ""},
        {"my servers", "my servers"},
        {"\u2003a\u2003/b", "a/b"},
        {"a/\xff/b", "a/\xff/b"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(database::upgrades::normalize_group_path(k.in), k.out) << k.in;
}

// Steps that need services of later subsystems refuse, so the file stays where it was and the
// step runs for real once those services exist.
TEST_F(DatabaseTest, StepsNeedingMissingServicesRefuseInsteadOfSkipping) {
    struct Case {
        std::uint32_t version;
        std::string rows;
        const char* message;
    } cases[] = {
        {28,
         "INSERT INTO runbooks (id, name, content_yaml, created_at, updated_at) VALUES ('r', 'n', "
         "'steps: []', 't', 't');",
         "database migration 29 (runbook versions) failed: the first versions of the saved "
         "runbooks need the runbook engine"},
        {21,
         std::string(kServerRow) +
             "UPDATE servers SET group_name = 'prod/eu'; INSERT INTO group_defaults (group_name, "
             "updated_at) VALUES ('prod', 't');",
         "database migration 22 (nested folder paths) failed: server s1 lies in the nested folder "
         "prod/eu"},
    };
    for (const Case& k : cases) {
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        build_at(k.version, k.rows);
        auto c = database::open(data_dir());
        ASSERT_FALSE(c) << k.message;
        EXPECT_TRUE(c.error().display().starts_with(k.message)) << c.error().display();
        auto check = raw(db_path());
        EXPECT_EQ(database::schema_version(check).value(), k.version);
    }
}

TEST_F(DatabaseTest, NestedServersWithoutFolderDefaultsMigrate) {
    build_at(21, std::string(kServerRow) +
                     "UPDATE servers SET group_name = 'prod/eu'; INSERT INTO group_defaults "
                     "(group_name, updated_at) VALUES ('staging', 't');");
    auto c = open_db();
    EXPECT_EQ(database::schema_version(c).value(), database::kSchemaVersion);
}

TEST_F(DatabaseTest, CascadesFollowServerDeletion) {
    auto c = open_db();
    ASSERT_TRUE(c.exec(std::string(kServerRow) + R"sql(
INSERT INTO credentials VALUES ('c1', 's1', 'server::s1', 'password', '2025-01-01T00:00:00+00:00');
INSERT INTO credentials VALUES ('c2', 's1', 'server::s1', 'password', '2025-02-01T00:00:00+00:00');
INSERT INTO tls_checks (id, server_id, host, port, from_server, created_at) VALUES ('t', 's1', 'h', 443, 0, 't');
INSERT INTO server_route_hops VALUES ('s1', 0, 's2', 't');
)sql"));
    EXPECT_EQ(database::credential_version(c, "s1").value(), "2025-02-01T00:00:00+00:00");
    EXPECT_EQ(database::credential_version(c, "nobody").value(), std::nullopt);
    ASSERT_TRUE(c.exec("DELETE FROM servers WHERE id = 's1'"));
    for (const char* table : {"credentials", "tls_checks", "server_route_hops"})
        EXPECT_EQ(scalar(c, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
}

// The sqlite3 tool reads the same file and schema.
TEST_F(DatabaseTest, Sqlite3ToolSeesTheSameSchema) {
    auto c = open_db();
    std::string ours = text(c,
                            "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                            "ORDER BY name)");
    auto ran = run_process({tool("sqlite3"), db_path().string(),
                            "PRAGMA integrity_check; PRAGMA user_version; SELECT "
                            "group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER "
                            "BY name);"});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, fmt::format("ok\n{}\n{}\n", database::kSchemaVersion, ours));
}

}  // namespace
}  // namespace klv::test
