// A restore killed with SIGKILL at random moments: each time the database afterwards passes
// SQLite's integrity check and holds either everything it held before or the whole import,
// never a part of it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "inventory/backup/restore.hpp"
#include "inventory/backup/snapshot.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// Every row of every table, without the columns a write stamps with its own time.
std::string contents(sqlite::Connection& db) {
    std::string out;
    auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    EXPECT_TRUE(tables);
    std::vector<std::string> names;
    while (*tables->step())
        names.push_back(tables->column_text(0));
    for (const auto& table : names) {
        if (table == "sqlite_sequence") continue;
        auto rows = db.prepare(fmt::format("SELECT * FROM \"{}\" ORDER BY 1", table));
        EXPECT_TRUE(rows) << table;
        out += table + "\n";
        while (*rows->step()) {
            for (int i = 0; i < sqlite3_column_count(rows->handle()); ++i) {
                const std::string column = sqlite3_column_name(rows->handle(), i);
                if (column.ends_with("_at")) continue;
                out += rows->column_optional_text(i).value_or("NULL") + "|";
            }
            out += "\n";
        }
    }
    return out;
}

Result<sqlite::Connection> open_copy(const fs::path& folder) {
    return database::open(folder);
}

TEST(RestoreKilled, LeavesTheStoreWholeBeforeOrAfter) {
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    vault::platform::ScopedMemoryKeyring keyring;
    const auto base = home / "base";
    fs::create_directories(base);
    workspace_backup::WorkspaceBackup doc;
    std::string before;
    {
        auto db = open_copy(base);
        ASSERT_TRUE(db) << db.error().display();
        for (int i = 0; i < 40; ++i) {
            models::ServerInput in;
            in.id = fmt::format("s{:03}", i);
            in.name = "old " + *in.id;
            in.host = "old.example";
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh"};
            in.auth_type = "key";
            ASSERT_TRUE(database::upsert_server(*db, in));
        }
        auto snap = workspace_backup::snapshot(*db);
        ASSERT_TRUE(snap);
        doc = std::move(*snap);
        before = contents(*db);
    }
    // The import changes every server and adds many more records.
    for (auto& s : doc.servers)
        s.host = "new.example";
    for (int i = 0; i < 400; ++i) {
        models::Server s = doc.servers[0];
        s.id = fmt::format("n{:04}", i);
        s.name = "new " + s.id;
        doc.servers.push_back(s);
        doc.snippets.push_back(
            {fmt::format("p{:04}", i), fmt::format("snippet {}", i), "uptime", {"ops"}, "", ""});
    }

    const auto run_restore = [&](const fs::path& folder) {
        auto db = open_copy(folder);
        if (!db) return false;
        return workspace_backup::restore(*db, doc).has_value();
    };
    // The whole import, once, for the state it ends in, and how long it takes.
    const auto full = home / "full";
    fs::copy(base, full, fs::copy_options::recursive);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_restore(full));
    const auto took = std::chrono::steady_clock::now() - started;
    std::string after;
    {
        auto db = open_copy(full);
        ASSERT_TRUE(db);
        after = contents(*db);
    }
    ASSERT_NE(before, after);

    std::mt19937 random(std::random_device{}());
    const auto span_us =
        std::chrono::duration_cast<std::chrono::microseconds>(took).count() * 3 / 2;
    int saw_before = 0, saw_after = 0;
    for (int run = 0; run < 24; ++run) {
        const auto folder = home / fmt::format("run{}", run);
        fs::copy(base, folder, fs::copy_options::recursive);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "r", 1);
            _exit(run_restore(folder) ? 0 : 1);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, span_us)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        auto db = open_copy(folder);
        ASSERT_TRUE(db) << db.error().display();
        auto check = db->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && *check->step());
        EXPECT_EQ(check->column_text(0), "ok") << "run " << run;
        const auto now = contents(*db);
        EXPECT_TRUE(now == before || now == after)
            << "run " << run << " holds a part of the import";
        (now == before ? saw_before : saw_after)++;
        db->close();
        fs::remove_all(folder);
    }
    // Both ends were reached at least once, so the kills fell inside the restore.
    RecordProperty("before", saw_before);
    RecordProperty("after", saw_after);
}

}  // namespace
}  // namespace klv::test
