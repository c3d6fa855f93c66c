// The fast paths of the audit log: batches stored with statements kept across calls, and the
// verification walk of a long chain whose rows are hashed by helper threads.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "audit_log/chain.hpp"
#include "audit_log/store.hpp"
#include "audit_log/writer.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using audit_log::chain::kZeroHash;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

audit_log::writer::Batch batch_of(int first, int n) {
    audit_log::writer::Batch batch;
    for (int i = first; i < first + n; ++i)
        batch.entries.push_back(audit_log::sanitize(
            AuditEvent(AuditAction::kFileUpload).with_target("/srv/f" + std::to_string(i))));
    return batch;
}

class AuditBatch : public AuditDb {};

// One batch as the writer thread stores it, with statements kept from earlier batches.
Status store_kept(sqlite::Connection& c, const audit_log::writer::Batch& batch,
                  audit_log::store::BatchStatements& kept) {
    if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return st;
    Status st = audit_log::store::store_batch(c, batch.entries, kept);
    if (st) st = c.exec("COMMIT");
    if (!st) (void)c.exec("ROLLBACK");
    return st;
}

TEST_F(AuditBatch, StatementsKeptForOneConnectionAreNotUsedOnTheNext) {
    audit_log::store::BatchStatements kept;
    ASSERT_TRUE(store_kept(db, batch_of(0, 3), kept));

    // The kept statements belong to `db`; a batch on another database must land there.
    TempDir other_dir;
    auto other = database::open(other_dir.path());
    ASSERT_TRUE(other) << other.error().display();
    ASSERT_TRUE(store_kept(*other, batch_of(3, 2), kept));
    EXPECT_EQ(other->query_int64("SELECT MAX(seq) FROM audit_log").value(), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 3);

    // Closed while statements of it are kept, the other connection still cannot be mistaken
    // for the first one.
    other->close();
    ASSERT_TRUE(store_kept(db, batch_of(5, 2), kept));
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, 5u);
}

TEST_F(AuditBatch, KeptStatementsSurviveSchemaChanges) {
    audit_log::store::BatchStatements kept;
    ASSERT_TRUE(store_kept(db, batch_of(0, 2), kept));
    exec("ALTER TABLE audit_log ADD COLUMN extra TEXT; CREATE INDEX idx_extra ON audit_log(extra)");
    ASSERT_TRUE(store_kept(db, batch_of(2, 2), kept));
    // A table rebuilt under the same name is found again too.
    exec(
        "CREATE TABLE t AS SELECT * FROM audit_log; DROP TABLE audit_log; ALTER TABLE t RENAME TO "
        "audit_log");
    ASSERT_TRUE(store_kept(db, batch_of(4, 2), kept));
    // A table that is gone fails the batch; once it is back the next batch prepares anew.
    exec("ALTER TABLE audit_log RENAME TO gone");
    EXPECT_FALSE(store_kept(db, batch_of(6, 2), kept));
    exec("ALTER TABLE gone RENAME TO audit_log");
    ASSERT_TRUE(store_kept(db, batch_of(8, 2), kept));
    EXPECT_EQ(scalar("SELECT MAX(seq) FROM audit_log"), 8);
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, 8u);
}

TEST_F(AuditBatch, AFailedBatchLeavesNothingAndTheNextOneStoresAgain) {
    auto bad = batch_of(0, 4);
    bad.entries[3].id = bad.entries[0].id;  // the primary key refuses the fourth row
    EXPECT_FALSE(audit_log::writer::insert_sanitized(db, bad));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 0);
    EXPECT_EQ(scalar("SELECT head_seq FROM audit_chain_state"), 0);
    ASSERT_TRUE(audit_log::writer::insert_sanitized(db, batch_of(10, 3)));
    EXPECT_EQ(scalar("SELECT MAX(seq) FROM audit_log"), 3);
    EXPECT_TRUE(verify().intact);
}

TEST_F(AuditBatch, AHeadMovedByAnotherConnectionIsReadAgain) {
    // The command-line tool appends through its own connection between two batches of the app.
    auto cli = sqlite::Connection::open(dir.path() / std::string(database::kFileName));
    ASSERT_TRUE(cli);
    audit_log::store::BatchStatements kept;
    ASSERT_TRUE(store_kept(db, batch_of(0, 3), kept));
    for (int i = 0; i < 2; ++i) {
        AuditEvent ev(AuditAction::kServerSave);
        ev.detail = "cli " + std::to_string(i);
        ev.target = "cli-" + std::to_string(i);
        ASSERT_TRUE(audit_log::store::store_row(*cli, audit_log::sanitize(ev)));
    }
    ASSERT_TRUE(store_kept(db, batch_of(3, 3), kept));
    EXPECT_EQ(scalar("SELECT seq FROM audit_log WHERE target = '/srv/f3'"), 6);
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, 8u);
    EXPECT_EQ(report.head.seq, 8);
}

TEST_F(AuditBatch, RepeatsMergeAcrossBatchesAndWithRowsOfTheSameBatch) {
    audit_log::writer::Batch batch;
    for (int i = 0; i < 3; ++i)
        batch.entries.push_back(
            audit_log::sanitize(AuditEvent(AuditAction::kFileDelete).with_target("/srv/a")));
    ASSERT_TRUE(audit_log::writer::insert_sanitized(db, batch));
    ASSERT_TRUE(audit_log::writer::insert_sanitized(db, batch));
    EXPECT_EQ(scalar("SELECT count FROM audit_log"), 6);
    EXPECT_EQ(scalar("SELECT head_seq FROM audit_chain_state"), 1);
    EXPECT_TRUE(verify().intact);
}

// A chain long enough for the walk to hash on helper threads, written directly with its hashes.
class AuditLongChain : public AuditDb {
  protected:
    static constexpr std::int64_t kRows = 12000;

    void SetUp() override {
        AuditDb::SetUp();
        exec("BEGIN");
        auto ins = db.prepare(
            "INSERT INTO audit_log (id, occurred_at, action, outcome, server_id, target, detail, "
            "count, seq, prev_hash, content_hash, hash) VALUES (?1, ?2, 'file.upload', ?3, ?4, ?5, "
            "?6, 1, ?7, ?8, ?9, ?10)");
        ASSERT_TRUE(ins);
        std::string prev(kZeroHash);
        for (std::int64_t i = 1; i <= kRows; ++i) {
            std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
            std::string when = "2026-01-01T00:00:00.000Z";
            // Texts of every kind: absent, escaped, non-ASCII, not valid UTF-8.
            std::optional<std::string> server =
                i % 3 == 0 ? std::nullopt : std::optional<std::string>("srv-" + std::to_string(i));
            std::optional<std::string> target = "/srv/\"file\"\t" + std::to_string(i);
            std::optional<std::string> detail =
                i % 5 == 0 ? std::optional<std::string>("caf\xc3\xa9 \xff") : std::nullopt;
            std::string outcome = i % 7 == 0 ? "failed" : "ok";
            std::string content = audit_log::chain::content_hash(server, target, detail).value();
            std::string hash =
                audit_log::chain::row_hash(i, id, when, "file.upload", outcome, content, prev)
                    .value();
            ASSERT_TRUE(ins->reset());
            Status s = ins->bind(1, id);
            if (s) s = ins->bind(2, when);
            if (s) s = ins->bind(3, outcome);
            if (s) s = ins->bind(4, server);
            if (s) s = ins->bind(5, target);
            if (s) s = ins->bind(6, detail);
            if (s) s = ins->bind(7, i);
            if (s) s = ins->bind(8, prev);
            if (s) s = ins->bind(9, content);
            if (s) s = ins->bind(10, hash);
            if (s) s = ins->run();
            ASSERT_TRUE(s) << s.error().display();
            prev = std::move(hash);
        }
        exec(fmt::format("UPDATE audit_chain_state SET head_seq = {}, head_hash = '{}'", kRows,
                         prev));
        // Positions 2000 to 2099 survive only as stubs, as retention leaves them.
        exec(
            "INSERT INTO audit_chain_stubs SELECT seq, prev_hash, hash FROM audit_log WHERE seq "
            "BETWEEN 2000 AND 2099; DELETE FROM audit_log WHERE seq BETWEEN 2000 AND 2099");
        exec("COMMIT");
    }
};

TEST_F(AuditLongChain, IntactWithStubsAndEachBreakAtItsPosition) {
    const std::int64_t mmap_before = scalar("PRAGMA mmap_size");
    auto intact = verify();
    EXPECT_TRUE(intact.intact);
    EXPECT_EQ(intact.checked, static_cast<std::uint64_t>(kRows - 100));
    EXPECT_EQ(intact.removed, 100u);

    struct Case {
        const char* name;
        std::string sql;
        const char* reason;
        std::optional<std::int64_t> seq;
        std::uint64_t checked;
        std::uint64_t removed;
    };
    const Case cases[] = {
        {"detail edited near a chunk edge", "UPDATE audit_log SET detail = 'x' WHERE seq = 1025",
         "content_changed", 1025, 1024, 0},
        {"outcome edited after the stubs",
         "UPDATE audit_log SET outcome = 'denied' WHERE seq = 9000", "hash_mismatch", 9000, 8899,
         100},
        {"stored hash edited", "UPDATE audit_log SET hash = upper(hash) WHERE seq = 11999",
         "hash_mismatch", 11999, 11898, 100},
        {"row deleted", "DELETE FROM audit_log WHERE seq = 5000", "link_broken", 5001, 4899, 100},
        {"stub deleted", "DELETE FROM audit_chain_stubs WHERE seq = 2050", "link_broken", 2051,
         1999, 50},
        {"newest row deleted", "DELETE FROM audit_log WHERE seq = 12000", "head_mismatch", 11999,
         11899, 100},
        // An unchained row is the answer even when a break comes before it in the walk.
        {"unchained late, break early",
         "UPDATE audit_log SET detail = 'x' WHERE seq = 10; UPDATE audit_log SET content_hash = "
         "NULL WHERE seq = 11500",
         "unchained", std::nullopt, 0, 0},
        {"unchained without position", "UPDATE audit_log SET seq = NULL WHERE seq = 7777",
         "unchained", std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("SAVEPOINT tamper");
        exec(c.sql);
        auto report = verify();
        exec("ROLLBACK TO tamper; RELEASE tamper");
        EXPECT_FALSE(report.intact);
        ASSERT_TRUE(report.first_broken);
        EXPECT_EQ(report.first_broken->reason, c.reason);
        EXPECT_EQ(report.first_broken->seq, c.seq);
        EXPECT_EQ(report.checked, c.checked);
        EXPECT_EQ(report.removed, c.removed);
    }

    // A scrubbed row far into the chain is counted, not reported.
    exec("UPDATE audit_log SET detail = '\u2022\u2022\u2022', scrubbed = 1 WHERE seq = 10001");
    auto scrubbed = verify();
    EXPECT_TRUE(scrubbed.intact);
    EXPECT_EQ(scrubbed.scrubbed, 1u);
    EXPECT_EQ(scrubbed.checked, static_cast<std::uint64_t>(kRows - 100));
    // The walk leaves the connection's own memory-map setting as it found it.
    EXPECT_EQ(scalar("PRAGMA mmap_size"), mmap_before);
}

TEST_F(AuditLongChain, RowsStoredOutOfPositionOrderStillVerify) {
    // As after the chain upgrade, which numbers old rows by time rather than as stored.
    exec(
        "CREATE TABLE t AS SELECT * FROM audit_log ORDER BY seq % 7, seq DESC; DELETE FROM "
        "audit_log; INSERT INTO audit_log SELECT * FROM t; DROP TABLE t");
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, static_cast<std::uint64_t>(kRows - 100));
    EXPECT_EQ(report.removed, 100u);
    exec("UPDATE audit_log SET detail = 'x' WHERE seq = 3001");
    report = verify();
    ASSERT_TRUE(report.first_broken);
    EXPECT_EQ(report.first_broken->reason, "content_changed");
    EXPECT_EQ(report.first_broken->seq, 3001);
    EXPECT_EQ(report.checked, 2900u);
}

TEST_F(AuditLongChain, AnUnchainedRowBeforeTheCheckpointIsFound) {
    exec(
        "UPDATE audit_chain_state SET checkpoint_seq = 100, checkpoint_hash = (SELECT hash FROM "
        "audit_log WHERE seq = 100)");
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.before_checkpoint, 100u);
    exec("UPDATE audit_log SET prev_hash = NULL WHERE seq = 40");
    report = verify();
    ASSERT_TRUE(report.first_broken);
    EXPECT_EQ(report.first_broken->reason, "unchained");
    EXPECT_EQ(report.first_broken->id, "00000000-0000-4000-8000-000000000040");
}

}  // namespace
}  // namespace klv::test
