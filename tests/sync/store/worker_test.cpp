// The sync worker's control block on a manual clock (each test's own block, as the sync install
// registers one): the debounce of nudges, the back-off and the request that cancels it, the
// marks of local changes on a real SQLite file, the pass's cancel flag and the remembered answer
// about the account key.

#include "sync/store/worker.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "store/rows/rows_fixture.hpp"
#include "support/scoped_log.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using sync_worker::PassOutcome;

class Worker : public RowsTest {
  protected:
    // How long from now until the worker's next pass.
    clock::Mono::duration due_in() { return worker.due_at() - clock.now(); }
    void fail_pass() {
        worker.begin_pass();
        worker.record_pass({PassOutcome::Kind::Failed, "offline", "sync.offline", true});
    }

    clock::testing::ManualClock clock;
    sync_worker::Worker worker{clock};
    ScopedLog log;
};

TEST_F(Worker, NudgesAreDebouncedFromTheFirstOfABurst) {
    auto& w = worker;
    EXPECT_EQ(due_in(), 0s);  // the first pass is due at once
    w.begin_pass();
    w.record_pass({});
    EXPECT_EQ(due_in(), 60s);
    const auto first = clock.now();
    for (int i = 0; i < 10; ++i) {
        w.nudge();
        clock.advance(100ms);
    }
    EXPECT_EQ(w.due_at(), first + 2s);
    {
        std::lock_guard lock(w.wake_mutex);
        EXPECT_TRUE(w.wake_flag);
    }
    w.begin_pass();
    EXPECT_EQ(w.due_at(), first + 60s);
}

TEST_F(Worker, BackOffHoldsNudgesButNotARequest) {
    auto& w = worker;
    for (int i = 0; i < 3; ++i)
        fail_pass();
    {
        std::lock_guard lock(w.status_mutex);
        EXPECT_EQ(w.status.last_error_code, "sync.offline");
        EXPECT_TRUE(w.status.offline);
    }
    // n = 2 before the third failure: 20 s times 0.8 to 1.2.
    auto wait = due_in();
    EXPECT_GE(wait, 16s);
    EXPECT_LE(wait, 24s);
    clock.advance(1s);
    w.nudge();
    EXPECT_EQ(due_in(), wait - 1s);
    w.request_sync();
    EXPECT_EQ(due_in(), 0s);
    fail_pass();  // n = 3: 40 s times the jitter
    wait = due_in();
    EXPECT_GE(wait, 32s);
    EXPECT_LE(wait, 48s);
    // The service's longer Retry-After wins; a success resets the count and the error.
    w.record_pass({PassOutcome::Kind::Failed, "busy", "sync.offline", true}, 3600s);
    EXPECT_EQ(due_in(), 3600s);
    w.record_pass({});
    EXPECT_EQ(due_in(), 60s);
    std::lock_guard lock(w.status_mutex);
    EXPECT_FALSE(w.status.last_error || w.status.last_error_code || w.status.offline);
}

// The marks alone: the nudge is the caller's, once its edit is committed, so marking asks the
// worker for nothing.
TEST_F(Worker, LocalChangesMarkLiveMappingsAndAskForNoPass) {
    exec(
        "INSERT INTO sync_items (item_id, local_table, local_id, change_seq, updated_at) VALUES "
        "('i1', 'servers', 's1', 1, 'then'), ('i2', 'credentials', 's1', 4, 'then'), "
        "('i3', 'command_snippets', 's1', 1, 'then'), ('i4', 'servers', 's2', 1, 'then')");
    auto marks = [&] {
        return text(
            "SELECT group_concat(item_id || ':' || dirty || ':' || change_seq, ' ') FROM "
            "(SELECT * FROM sync_items ORDER BY item_id)");
    };
    struct Case {
        const char* name;
        sync_store::ItemKind kind;
        const char* local;
        const char* after;
    };
    for (const Case& c : {
             Case{"a server and its password", sync_store::ItemKind::Server, "s1",
                  "i1:1:2 i2:1:5 i3:0:1 i4:0:1"},
             Case{"a snippet alone", sync_store::ItemKind::Snippet, "s1",
                  "i1:1:2 i2:1:5 i3:1:2 i4:0:1"},
             Case{"a row without a mapping", sync_store::ItemKind::Runbook, "r9",
                  "i1:1:2 i2:1:5 i3:1:2 i4:0:1"},
         }) {
        EXPECT_TRUE(sync_worker::mark_change(db_, c.kind, c.local)) << c.name;
        EXPECT_EQ(marks(), c.after) << c.name;
        std::lock_guard lock(worker.schedule_mutex);
        EXPECT_EQ(worker.schedule.nudge_at, std::nullopt) << c.name;
    }
    EXPECT_EQ(log.text().find("could not mark"), std::string::npos);
    exec("DROP TABLE sync_items");
    // Outside a transaction a failed mark takes nothing with it: the edit stands.
    EXPECT_TRUE(sync_worker::mark_change(db_, sync_store::ItemKind::Server, "s1"));
    EXPECT_NE(log.text().find("could not mark a sync change: no such table: sync_items"),
              std::string::npos)
        << log.text();
}

TEST_F(Worker, RemoteKeyAnswerIsFreshForUnderFiveMinutes) {
    EXPECT_EQ(worker.cached_remote_key(), std::nullopt);
    worker.remember_remote_key(true);
    clock.advance(299s);
    EXPECT_EQ(worker.cached_remote_key(), true);
    clock.advance(1s);
    EXPECT_EQ(worker.cached_remote_key(), std::nullopt);
    worker.remember_remote_key(false);
    EXPECT_EQ(worker.cached_remote_key(), false);
    worker.forget_remote_key();
    EXPECT_EQ(worker.cached_remote_key(), std::nullopt);
}

// A cancel reaches the pass under way and only it: a pass started after it, or a cancel with no
// pass, leaves the next pass to run; another block's pass is not touched.
TEST_F(Worker, ACancelEndsOnlyThePassUnderWay) {
    sync_worker::Worker other{clock};
    auto first = worker.start_cancellable_pass();
    auto elsewhere = other.start_cancellable_pass();
    worker.cancel_pass();
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(elsewhere->load());
    EXPECT_FALSE(worker.finish_cancellable_pass());
    EXPECT_TRUE(other.finish_cancellable_pass());

    worker.cancel_pass();  // no pass under way: nothing to end
    auto second = worker.start_cancellable_pass();
    EXPECT_FALSE(second->load());
    EXPECT_TRUE(worker.finish_cancellable_pass());
}

}  // namespace
}  // namespace klv::test
