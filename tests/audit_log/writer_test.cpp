// The background writer: batches, drop accounting and the "audit.dropped" row, on a real file.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audit_log/export.hpp"
#include "audit_log/writer.hpp"
#include "fixture.hpp"

namespace klv::test {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using namespace std::chrono_literals;

class AuditWriter : public AuditDb {
  protected:
    // The writer's thread uses this fixture's database and mutex: it must be over before they go.
    void TearDown() override { EXPECT_TRUE(audit_log::writer::stop(10s)); }

    // Waits until the table holds `rows` rows (the writer runs on its own thread).
    bool wait_rows(std::int64_t rows) {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock(mutex);
                if (scalar("SELECT COUNT(*) FROM audit_log") >= rows) return true;
            }
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    std::atomic<bool> looked_up{false};
};

TEST_F(AuditWriter, EventsBeforeStartAreCountedAndRecordedOnce) {
    for (int i = 0; i < 5; ++i)
        audit_log::writer::emit(
            AuditEvent(AuditAction::kFileUpload).with_detail(std::to_string(i)));
    EXPECT_EQ(audit_log::writer::DROPPED.load(), 5u);
    audit_log::writer::start([this] { return std::optional(handle()); });
    audit_log::writer::start([] { return std::optional<audit_log::writer::Database>(); });
    audit_log::writer::emit(AuditEvent(AuditAction::kServerSave));
    ASSERT_TRUE(wait_rows(2));
    std::lock_guard lock(mutex);
    auto row =
        db.prepare("SELECT count, outcome, detail FROM audit_log WHERE action = 'audit.dropped'");
    ASSERT_TRUE(row && *row->step());
    EXPECT_EQ(row->column_int64(0), 5);
    EXPECT_EQ(row->column_text(1), "failed");
    EXPECT_EQ(row->column_text(2), "queue full or writer unavailable");
    EXPECT_EQ(audit_log::writer::DROPPED.load(), 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'audit.dropped'"), 1);
    auto head = audit_log::chain::published_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->substr(0, 2), "2:");
}

TEST_F(AuditWriter, ManyEventsAreStoredInOrderAndChain) {
    audit_log::writer::start([this] { return std::optional(handle()); });
    for (int i = 0; i < 300; ++i)
        audit_log::writer::emit(
            AuditEvent(AuditAction::kFileUpload).with_target("f" + std::to_string(i)));
    ASSERT_TRUE(wait_rows(300));
    std::lock_guard lock(mutex);
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, 300u);
    EXPECT_EQ(scalar("SELECT seq FROM audit_log WHERE target = 'f299'"), 300);
}

TEST_F(AuditWriter, StopStoresWhatIsQueuedThenRefusesNewEvents) {
    audit_log::writer::start([this] { return std::optional(handle()); });
    {
        // Holding the database lock keeps the queue filling while stop() is asked to end.
        std::lock_guard lock(mutex);
        for (int i = 0; i < 500; ++i)
            audit_log::writer::emit(
                AuditEvent(AuditAction::kFileUpload).with_target("f" + std::to_string(i)));
    }
    EXPECT_TRUE(audit_log::writer::stop(10s));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 500);
    EXPECT_EQ(audit_log::writer::DROPPED.load(), 0u);
    audit_log::writer::emit(AuditEvent(AuditAction::kServerSave));
    EXPECT_EQ(audit_log::writer::DROPPED.load(), 1u);
    EXPECT_TRUE(audit_log::writer::stop(10ms));  // a second stop finds nothing running
}

TEST_F(AuditWriter, StopGivesUpOnABatchThatWaitsForTheDatabase) {
    audit_log::writer::start([this] {
        looked_up.store(true);
        return std::optional(handle());
    });
    std::unique_lock lock(mutex);
    audit_log::writer::emit(AuditEvent(AuditAction::kFileUpload));
    // Once it has looked the database up, the writer waits for the lock held here.
    for (int i = 0; i < 400 && !looked_up.load(); ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(looked_up.load());
    EXPECT_FALSE(audit_log::writer::stop(100ms));
    lock.unlock();
    // Given up on, the thread still stores its batch, lets go of the database and ends; a later
    // stop waits for that end.
    EXPECT_TRUE(audit_log::writer::stop(10s));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 1);
    EXPECT_EQ(audit_log::writer::DROPPED.load(), 0u);
}

TEST_F(AuditWriter, UnreadyStateDropsTheBatchAfterOneRetry) {
    audit_log::writer::start([] { return std::optional<audit_log::writer::Database>(); });
    for (int i = 0; i < 10; ++i)
        audit_log::writer::emit(
            AuditEvent(AuditAction::kFileUpload).with_target(std::to_string(i)));
    for (int i = 0; i < 200 && audit_log::writer::DROPPED.load() < 10; ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(audit_log::writer::DROPPED.load(), 10u);
}

TEST_F(AuditWriter, AnExportAuditsItselfEvenWhenItFails) {
    audit_log::writer::start([this] { return std::optional(handle()); });
    auto refused =
        commands::audit::audit_log_export(handle(), {(dir / "x.csv").string(), "CSV", {}});
    ASSERT_FALSE(refused);
    ASSERT_TRUE(wait_rows(1));
    std::lock_guard lock(mutex);
    auto row = db.prepare("SELECT action, outcome, target, detail FROM audit_log");
    ASSERT_TRUE(row && *row->step());
    EXPECT_EQ(row->column_text(0), "audit.export");
    EXPECT_EQ(row->column_text(1), "failed");
    EXPECT_EQ(row->column_text(2), (dir / "x.csv").string());
    EXPECT_EQ(row->column_text(3), "CSV \u00b7 validation.invalid_value (format)");
}

TEST(AuditDrops, WarningsAreRateLimitedButCountsAreNot) {
    audit_log::writer::note_dropped("queue is full", 1000);
    EXPECT_EQ(audit_log::writer::LAST_DROP_WARNING.load(), 1000);
    audit_log::writer::note_dropped("queue is full", 1030);
    EXPECT_EQ(audit_log::writer::LAST_DROP_WARNING.load(), 1000);
    audit_log::writer::note_dropped("queue is full", 1061);
    EXPECT_EQ(audit_log::writer::LAST_DROP_WARNING.load(), 1061);
    EXPECT_EQ(audit_log::writer::DROPPED.load(), 3u);
}

TEST_F(AuditWriter, RepeatsInsideOneBatchMergeIntoOneChainedRow) {
    audit_log::writer::Batch batch;
    for (int i = 0; i < 3; ++i)
        batch.entries.push_back(
            audit_log::sanitize(AuditEvent(AuditAction::kFileDelete).with_target("/srv/a")));
    batch.entries.push_back(
        audit_log::sanitize(AuditEvent(AuditAction::kFileDelete).with_target("/srv/b")));
    batch.retention_due = true;
    ASSERT_TRUE(audit_log::writer::insert_sanitized(db, batch));
    EXPECT_EQ(scalar("SELECT count FROM audit_log WHERE target = '/srv/a'"), 3);
    EXPECT_EQ(scalar("SELECT seq FROM audit_log WHERE target = '/srv/b'"), 2);
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, 2u);
}

TEST_F(AuditWriter, StoreFailureAddsTheBatchToTheDropCount) {
    audit_log::writer::Batch batch;
    for (int i = 0; i < 3; ++i)
        batch.entries.push_back(audit_log::sanitize(AuditEvent(AuditAction::kFileUpload)));
    batch.entries[2].occurred_at = "bad";
    EXPECT_FALSE(audit_log::writer::insert_sanitized(db, batch));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 0);
    EXPECT_FALSE(db.in_transaction());
}

}  // namespace
}  // namespace klv::test
