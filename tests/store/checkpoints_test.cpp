// The writer's checkpoints on a thread of their own, on a real SQLite file in WAL mode: the thread
// copies the log and it starts again, the log stays bounded however fast the writer commits (and
// when no thread can be had), readers keep whole snapshots meanwhile, and a process killed in the
// middle keeps every row it committed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/threads.hpp"
#include "store/checkpoints.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace klv::sqlite {
namespace {

namespace fs = std::filesystem;
using Checkpoints = BackgroundCheckpoints;

// The log's length and how much of it is copied into the file, as the shared index beside it says
// (https://www.sqlite.org/walformat.html: mxFrame at byte 16 of the header, nBackfill at byte 96),
// read without a connection, so that reading it checkpoints nothing.
struct LogState {
    std::uint32_t frames = 0;
    std::uint32_t copied = 0;
};

LogState log_state(const fs::path& db) {
    LogState out;
    const int fd = ::open((db.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    EXPECT_EQ(::pread(fd, &out.frames, 4, 16), 4);
    EXPECT_EQ(::pread(fd, &out.copied, 4, 96), 4);
    ::close(fd);
    return out;
}

std::uintmax_t log_bytes(const fs::path& db) {
    std::error_code ec;
    const auto size = fs::file_size(db.string() + "-wal", ec);
    return ec ? 0 : size;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::int64_t scalar(Connection& c, const std::string& sql) {
    auto v = c.query_int64(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().display();
    return v.value_or(-1);
}

// About one page a row.
void commit_rows(Connection& c, int rows) {
    ASSERT_TRUE(c.exec("BEGIN IMMEDIATE"));
    auto st = c.prepare("INSERT INTO t(pad) VALUES (randomblob(3000))");
    ASSERT_TRUE(st);
    for (int i = 0; i < rows; ++i) {
        ASSERT_TRUE(st->run());
        ASSERT_TRUE(st->reset());
    }
    ASSERT_TRUE(c.exec("COMMIT"));
}

class CheckpointsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = Connection::open(path_);
        ASSERT_TRUE(opened) << opened.error().display();
        writer_ = std::move(*opened);
        ASSERT_TRUE(writer_.exec("PRAGMA journal_mode=WAL"));
        ASSERT_TRUE(writer_.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, pad BLOB NOT NULL)"));
    }
    void TearDown() override { threads::testing::fail_spawns_named(std::nullopt); }

    test::TempDir dir_;
    fs::path path_ = dir_ / "store.db";
    Connection writer_;
};

TEST_F(CheckpointsTest, TheThreadCopiesTheLogAndTheNextTransactionStartsItAgain) {
    Checkpoints checkpoints(writer_);
    // The commit's own automatic checkpoint is off while the thread takes them.
    EXPECT_EQ(scalar(writer_, "PRAGMA wal_autocheckpoint"), 0);
    int rows = 0;
    while (log_state(path_).frames < Checkpoints::kWakeAt + 100) {
        commit_rows(writer_, 100);
        rows += 100;
    }
    ASSERT_LT(log_state(path_).frames, static_cast<std::uint32_t>(Checkpoints::kWriterTakesOverAt));
    ASSERT_TRUE(eventually([&] {
        const auto s = log_state(path_);
        return s.copied == s.frames;
    })) << "the thread never copied the whole log";
    EXPECT_GE(checkpoints.counts().background, 1u);
    EXPECT_EQ(checkpoints.counts().by_writer, 0u);

    commit_rows(writer_, 1);
    EXPECT_LT(log_state(path_).frames, 10u) << "the log did not start again";
    EXPECT_EQ(scalar(writer_, "SELECT COUNT(*) FROM t"), rows + 1);
}

// However fast the writer commits, the log never grows far past the point where the writer
// checkpoints itself; without a thread the commits do it from where SQLite's own would.
TEST_F(CheckpointsTest, TheLogStaysBoundedOverManyCommits) {
    struct Case {
        const char* name;
        bool thread;
        std::uint32_t bound;
    };
    constexpr int kRowsPerCommit = 100;
    // A commit of 100 rows writes a few pages more than 100 (the table's inner pages).
    constexpr std::uint32_t kSlack = 2 * kRowsPerCommit;
    for (const Case c : {Case{"with the thread", true, Checkpoints::kWriterTakesOverAt + kSlack},
                         Case{"without a thread", false, Checkpoints::kWakeAt + kSlack}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        if (!c.thread) threads::testing::fail_spawns_named("db-checkpoint");
        // A file of its own: emptying the last one would write its every page into one log.
        writer_.close();
        path_ = dir_ / (std::string(c.name) + ".db");
        SetUp();
        {
            Checkpoints checkpoints(writer_);
            std::uint32_t longest = 0;
            for (int i = 0; i < 200; ++i) {
                commit_rows(writer_, kRowsPerCommit);
                longest = std::max(longest, log_state(path_).frames);
            }
            EXPECT_LE(longest, c.bound);
            EXPECT_LE(log_bytes(path_), 32 + std::uintmax_t{c.bound} * (4096 + 24));
            const auto counts = checkpoints.counts();
            if (c.thread) {
                EXPECT_GE(counts.background, 1u);
            } else {
                EXPECT_EQ(counts.background, 0u);
                EXPECT_GE(counts.by_writer, 1u);
            }
        }
        EXPECT_EQ(scalar(writer_, "SELECT COUNT(*) FROM t"), 200 * kRowsPerCommit);
        // Given back: SQLite's own automatic checkpoint again.
        EXPECT_EQ(scalar(writer_, "PRAGMA wal_autocheckpoint"), Checkpoints::kWakeAt);
    }
}

// Money moves between accounts in every transaction and the total never changes: a reader that
// saw a part of a transaction, or a snapshot that moved under it between two statements while the
// thread copied pages into the file, would find another total or another version.
TEST_F(CheckpointsTest, ReadersKeepWholeSnapshotsWhileTheThreadCheckpoints) {
    constexpr int kAccounts = 300;
    constexpr std::int64_t kTotal = kAccounts * 100;
    ASSERT_TRUE(writer_.exec(
        "CREATE TABLE accounts(id INTEGER PRIMARY KEY, balance INTEGER NOT NULL, pad BLOB);"
        "CREATE TABLE version(n INTEGER NOT NULL); INSERT INTO version VALUES (0);"));
    ASSERT_TRUE(writer_.exec("BEGIN"));
    for (int i = 0; i < kAccounts; ++i)
        ASSERT_TRUE(
            writer_.exec("INSERT INTO accounts(balance, pad) VALUES (100, randomblob(3000))"));
    ASSERT_TRUE(writer_.exec("COMMIT"));

    Checkpoints checkpoints(writer_);
    std::atomic<bool> stop{false};
    std::atomic<int> snapshots{0}, torn{0};
    std::thread reader([&] {
        auto r = Connection::open_reader(path_);
        if (!r) {
            ++torn;
            return;
        }
        while (!stop) {
            if (!r->exec("BEGIN")) break;
            auto before = r->query_int64("SELECT n FROM version");
            auto sum = r->query_int64("SELECT SUM(balance) FROM accounts");
            auto pads = r->query_int64("SELECT COUNT(*) FROM accounts WHERE length(pad) = 3000");
            auto after = r->query_int64("SELECT n FROM version");
            if (!before || !after || *before != *after || !sum || *sum != kTotal || !pads ||
                *pads != kAccounts)
                ++torn;
            ++snapshots;
            if (!r->exec("COMMIT")) break;
        }
    });

    // Each transaction moves money across half the accounts and rewrites their pages.
    int commits = 0;
    for (; commits < 2000; ++commits) {
        if (checkpoints.counts().background >= 5 && snapshots > 50) break;
        ASSERT_TRUE(writer_.exec("BEGIN IMMEDIATE"));
        ASSERT_TRUE(writer_.exec(
            "UPDATE accounts SET balance = balance + CASE WHEN id % 2 = 0 THEN 7 ELSE -7 END, "
            "pad = randomblob(3000) WHERE id % 4 IN (" +
            std::to_string(commits % 2 * 2) + ", " + std::to_string(commits % 2 * 2 + 1) + ")"));
        ASSERT_TRUE(writer_.exec("UPDATE version SET n = n + 1"));
        ASSERT_TRUE(writer_.exec("COMMIT"));
    }
    stop = true;
    reader.join();
    EXPECT_GE(checkpoints.counts().background, 5u)
        << "the thread checkpointed too little to show anything";
    EXPECT_EQ(torn.load(), 0) << "of " << snapshots.load() << " snapshots";
    EXPECT_EQ(scalar(writer_, "SELECT n FROM version"), commits);
    EXPECT_EQ(scalar(writer_, "SELECT SUM(balance) FROM accounts"), kTotal);
}

// A child process commits while the thread checkpoints and is killed just after a commit that woke
// it; every transaction it reported committed is in the file, whole, at either durability level
// (the pass lowers it to NORMAL for what the service holds).
TEST_F(CheckpointsTest, AKilledWriterKeepsEveryCommittedRow) {
    for (const char* level : {"FULL", "NORMAL"}) {
        SCOPED_TRACE(level);
        writer_.close();
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(path_.string() + suffix);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            auto c = Connection::open(path_);
            if (!c || !c->exec("PRAGMA journal_mode=WAL") ||
                !c->exec(std::string("PRAGMA synchronous=") + level) ||
                !c->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, pad BLOB NOT NULL)"))
                ::_exit(3);
            Checkpoints checkpoints(*c);
            std::int64_t rows = 0;
            for (int i = 0; i < 1000; ++i) {
                if (!c->exec("BEGIN IMMEDIATE")) ::_exit(4);
                for (int r = 0; r < 50; ++r)
                    if (!c->exec("INSERT INTO t(pad) VALUES (randomblob(3000))")) ::_exit(5);
                if (!c->exec("COMMIT")) ::_exit(6);
                rows += 50;
                if (::write(report[1], &rows, sizeof rows) != sizeof rows) ::_exit(7);
                // Killed once the thread has checkpointed a few times, just after the commit that
                // woke it again.
                if (checkpoints.counts().background >= 3 &&
                    log_state(path_).frames >= Checkpoints::kWakeAt)
                    ::raise(SIGKILL);
            }
            ::raise(SIGKILL);
        }
        ::close(report[1]);
        std::int64_t committed = 0, got = 0;
        while (::read(report[0], &got, sizeof got) == sizeof got)
            committed = got;
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
        ASSERT_GT(committed, 0);

        auto opened = Connection::open(path_);
        ASSERT_TRUE(opened) << opened.error().display();
        auto check = opened->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check);
        ASSERT_TRUE(check->step().value_or(false));
        EXPECT_EQ(check->column_text(0), "ok");
        EXPECT_EQ(scalar(*opened, "SELECT COUNT(*) FROM t"), committed);
        writer_ = std::move(*opened);
    }
}

}  // namespace
}  // namespace klv::sqlite
