// The process's database: reads on their own connections beside the one writer, on a real SQLite
// file in WAL mode, as the application opens it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "app/dispatch/app_state.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

class SharedDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
        auto c = db_->lock();
        ASSERT_TRUE(
            c->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                    "INSERT INTO t(v) VALUES ('one'), ('two');"));
    }

    template <class Held>
    static std::int64_t count(Held& held) {
        auto n = held->query_int64("SELECT COUNT(*) FROM t");
        EXPECT_TRUE(n) << n.error().display();
        return n.value_or(-1);
    }
    static std::string first(database::Connection& c) {
        auto st = c.prepare("SELECT v FROM t ORDER BY id LIMIT 1");
        EXPECT_TRUE(st);
        return st && st->step().value_or(false) ? st->column_text(0) : "<none>";
    }

    test::TempDir dir_;
    std::optional<SharedDatabase> db_;
};

// The writer inside a long transaction tells the reader so, and stays inside until the read has
// answered: a read that waited for the writer would never answer before the writer's wait ends.
TEST_F(SharedDatabaseTest, AReadAnswersWhileTheWriterIsInsideItsTransactionAndSeesNoneOfIt) {
    std::promise<void> inside;
    std::promise<void> read_done;
    std::future<void> read_done_seen = read_done.get_future();
    bool read_answered_inside = false;
    std::thread writer([&] {
        auto c = db_->lock();
        auto tx = sqlite::Transaction::begin(*c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(
            c->exec("UPDATE t SET v = 'half-written' WHERE id = 1;"
                    "DELETE FROM t WHERE id = 2;"
                    "INSERT INTO t(v) VALUES ('three'), ('four'), ('five');"));
        inside.set_value();
        read_answered_inside =
            read_done_seen.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        ASSERT_TRUE(tx->commit());
    });
    inside.get_future().wait();
    {
        auto r = db_->read();
        EXPECT_TRUE(r.separate());
        EXPECT_EQ(count(r), 2);
        EXPECT_EQ(first(*r), "one");
    }
    read_done.set_value();
    writer.join();
    EXPECT_TRUE(read_answered_inside) << "the read waited for the writer's transaction";
    auto after = db_->read();
    EXPECT_EQ(count(after), 4);
    EXPECT_EQ(first(*after), "half-written");
}

// One hold reads one snapshot: a commit made while it is held is seen only by the next hold.
TEST_F(SharedDatabaseTest, OneHoldReadsOneSnapshot) {
    {
        auto r = db_->read();
        EXPECT_EQ(count(r), 2);
        {
            // A holder of a reading connection may take the writer's lock.
            auto w = db_->lock();
            ASSERT_TRUE(w->exec("INSERT INTO t(v) VALUES ('three')"));
        }
        EXPECT_EQ(count(r), 2);
    }
    auto next = db_->read();
    EXPECT_EQ(count(next), 3);
}

TEST_F(SharedDatabaseTest, AReadingConnectionCannotWrite) {
    {
        auto r = db_->read();
        ASSERT_TRUE(r.separate());
        EXPECT_FALSE(r->exec("INSERT INTO t(v) VALUES ('sneaked in')"));
        EXPECT_FALSE(r->exec("UPDATE t SET v = 'changed'"));
    }
    auto w = db_->lock();
    EXPECT_EQ(count(w), 2);
    EXPECT_EQ(first(*w), "one");
}

// Under the writer's own lock a read goes through the writer: it sees the open transaction, and
// it takes nothing, so the writer never waits for a reader.
TEST_F(SharedDatabaseTest, UnderTheWritersLockAReadSeesItsOpenTransaction) {
    {
        auto w = db_->lock();
        auto tx = sqlite::Transaction::begin(*w);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(w->exec("INSERT INTO t(v) VALUES ('mine')"));
        auto r = db_->read();
        EXPECT_FALSE(r.separate());
        EXPECT_EQ(count(r), 3);
    }  // rolled back
    auto r = db_->read();
    EXPECT_TRUE(r.separate());
    EXPECT_EQ(count(r), 2);
}

// Every reading connection held at once, each by a thread of its own, while the writer holds its
// lock: each answers from the file.
TEST_F(SharedDatabaseTest, EveryReaderAnswersAtOnceBesideTheWriter) {
    auto w = db_->lock();
    ASSERT_TRUE(w->exec("BEGIN; DELETE FROM t;"));
    std::vector<std::future<std::int64_t>> reads;
    std::vector<std::promise<void>> holding(SharedDatabase::kReaders);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (std::size_t i = 0; i < SharedDatabase::kReaders; ++i)
        reads.push_back(std::async(std::launch::async, [&, i] {
            auto r = db_->read();
            const std::int64_t n = count(r);
            holding[i].set_value();
            released.wait();
            return r.separate() ? n : -1;
        }));
    for (auto& h : holding)
        h.get_future().wait();
    release.set_value();
    for (auto& r : reads)
        EXPECT_EQ(r.get(), 2);
    ASSERT_TRUE(w->exec("ROLLBACK"));
}

// The log's length and how much of it is in the file, from the shared index beside it
// (https://www.sqlite.org/walformat.html), read without a connection.
std::pair<std::uint32_t, std::uint32_t> frames_and_copied(const std::filesystem::path& db) {
    std::uint32_t frames = 0, copied = 0;
    const int fd = ::open((db.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    EXPECT_EQ(::pread(fd, &frames, 4, 16), 4);
    EXPECT_EQ(::pread(fd, &copied, 4, 96), 4);
    ::close(fd);
    return {frames, copied};
}

// The store closed while its log is long enough for a checkpoint, with the thread's checkpoint
// just asked for or already done, and a reading connection opened: the closed folder holds one
// whole file, with every row, and no log beside it, so a copy of the file alone is the workspace.
TEST_F(SharedDatabaseTest, ClosingWhileACheckpointIsDueLeavesOneWholeFile) {
    for (const bool wait_for_the_copy : {false, true}) {
        SCOPED_TRACE(wait_for_the_copy ? "after the thread's copy" : "right after the commit");
        const auto file = dir_.path() / database::kFileName;
        {
            auto c = db_->lock();
            ASSERT_TRUE(c->exec("DELETE FROM t"));
        }
        {
            auto r = db_->read();
            EXPECT_TRUE(r.separate());
            EXPECT_EQ(count(r), 0);
        }
        std::int64_t rows = 0;
        while (frames_and_copied(file).first <
               static_cast<std::uint32_t>(sqlite::BackgroundCheckpoints::kWakeAt)) {
            auto c = db_->lock();
            ASSERT_TRUE(c->exec("BEGIN"));
            for (int i = 0; i < 100; ++i, ++rows)
                ASSERT_TRUE(c->exec("INSERT INTO t(v) VALUES (hex(randomblob(1500)))"));
            ASSERT_TRUE(c->exec("COMMIT"));
        }
        if (wait_for_the_copy) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            for (auto s = frames_and_copied(file); s.first != s.second;
                 s = frames_and_copied(file)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never copied";
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        db_.reset();

        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal", ec) &&
                     std::filesystem::file_size(file.string() + "-wal", ec) > 0)
            << "a log was left beside the closed file";
        test::TempDir elsewhere;
        const auto copy = elsewhere.path() / "copy.db";
        std::filesystem::copy_file(file, copy);
        auto alone = sqlite::Connection::open(copy);
        ASSERT_TRUE(alone) << alone.error().display();
        auto check = alone->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check);
        ASSERT_TRUE(check->step().value_or(false));
        EXPECT_EQ(check->column_text(0), "ok");
        EXPECT_EQ(alone->query_int64("SELECT COUNT(*) FROM t").value_or(-1), rows);

        auto reopened = database::open(dir_.path());
        ASSERT_TRUE(reopened) << reopened.error().display();
        db_.emplace(std::move(*reopened));
    }
}

TEST(SharedDatabase, WithoutAFileReadsGoThroughTheWriter) {
    auto opened = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(opened);
    SharedDatabase db(std::move(*opened));
    ASSERT_TRUE(db.lock()->exec("CREATE TABLE t(v); INSERT INTO t VALUES (1)"));
    auto r = db.read();
    EXPECT_FALSE(r.separate());
    EXPECT_EQ(r->query_int64("SELECT COUNT(*) FROM t").value_or(-1), 1);
}

}  // namespace
}  // namespace klv
