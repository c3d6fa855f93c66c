#include "app/builtins/reconcile.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "store/database.hpp"
#include "support/temp_dir.hpp"

namespace klv::startup {
namespace {

constexpr const char* kNow = "2026-12-18T10:00:00.5+00:00";
constexpr const char* kEarlier = "2026-12-17T09:00:00+00:00";

class Reconcile : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_ = std::move(*opened);
        exec(
            "INSERT INTO servers (id, name, host, username, created_at, updated_at) "
            "VALUES ('s1', 'web', '127.0.0.1', 'root', 't', 't')");
    }

    void exec(const std::string& sql) {
        auto done = db_.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().display();
    }

    // id -> "status|ended_at" ("-" for no end time).
    std::map<std::string, std::string> state(const std::string& table, bool has_end = true) {
        std::map<std::string, std::string> out;
        auto q = db_.prepare("SELECT id, status" + std::string(has_end ? ", ended_at" : "") +
                             " FROM " + table);
        EXPECT_TRUE(q);
        while (*q->step()) {
            std::string value = q->column_text(1);
            if (has_end) value += "|" + q->column_optional_text(2).value_or("-");
            out[q->column_text(0)] = value;
        }
        return out;
    }

    // Rows in every table: some stale, some that must stay as they are.
    void add_rows() {
        exec(std::string(
                 "INSERT INTO sessions (id, server_id, protocol, started_at, ended_at, status) "
                 "VALUES ('open-no-end', 's1', 'ssh', 't', NULL, 'active'),"
                 "       ('closed-no-end', 's1', 'ssh', 't', NULL, 'closed'),"
                 "       ('running-ended', 's1', 'ssh', 't', '") +
             kEarlier +
             "', 'running'),"
             "       ('done', 's1', 'ssh', 't', '" +
             kEarlier + "', 'closed')");
        exec(
            std::string("INSERT INTO tunnels (id, server_id, type, local_port, status, created_at, "
                        "ended_at) "
                        "VALUES ('t-active', 's1', 'local', 1, 'active', 't', NULL),"
                        "       ('t-starting', 's1', 'local', 2, 'starting', 't', NULL),"
                        "       ('t-stopped', 's1', 'local', 3, 'stopped', 't', NULL),"
                        "       ('t-closed', 's1', 'local', 4, 'closed', 't', '") +
            kEarlier + "')");
        exec(std::string("INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, "
                         "ended_at, status) "
                         "VALUES ('r-running', 'rb', 's1', 't', NULL, 'running'),"
                         "       ('r-open', 'rb', 's1', 't', NULL, 'open'),"
                         "       ('r-failed-no-end', 'rb', 's1', 't', NULL, 'failed'),"
                         "       ('r-running-ended', 'rb', 's1', 't', '") +
             kEarlier + "', 'running')");
        exec(
            "INSERT INTO multi_host_runs (id, command, status, started_at, ended_at, results_json) "
            "VALUES ('m-running', 'uptime', 'running', 't', '', '[]'),"
            "       ('m-paused', 'uptime', 'paused', 't', '', '[]'),"
            "       ('m-done', 'uptime', 'completed', 't', 'e', '[]')");
    }

    test::TempDir dir_;
    database::Connection db_;
};

TEST_F(Reconcile, StaleRowsInEveryTableBecomeInterrupted) {
    add_rows();
    auto counts = reconcile_stale_rows(db_, kNow);
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(*counts, (ReconcileCounts{3, 2, 2, 2}));
    const std::string now = kNow, earlier = kEarlier;

    EXPECT_EQ(state("sessions"), (std::map<std::string, std::string>{
                                     {"open-no-end", "interrupted|" + now},
                                     {"closed-no-end", "interrupted|" + now},
                                     {"running-ended", "interrupted|" + earlier},
                                     {"done", "closed|" + earlier},
                                 }));
    // A tunnel a clean quit closed keeps its quit time; a crash's tunnels have no known end.
    EXPECT_EQ(state("tunnels"), (std::map<std::string, std::string>{
                                    {"t-active", "interrupted|-"},
                                    {"t-starting", "interrupted|-"},
                                    {"t-stopped", "stopped|-"},
                                    {"t-closed", "closed|" + earlier},
                                }));
    EXPECT_EQ(state("runbook_runs"), (std::map<std::string, std::string>{
                                         {"r-running", "interrupted|" + now},
                                         {"r-open", "interrupted|" + now},
                                         {"r-failed-no-end", "failed|-"},
                                         {"r-running-ended", "running|" + earlier},
                                     }));
    EXPECT_EQ(state("multi_host_runs"), (std::map<std::string, std::string>{
                                            {"m-running", "interrupted|"},
                                            {"m-paused", "interrupted|"},
                                            {"m-done", "completed|e"},
                                        }));
    EXPECT_EQ(recovery_line(*counts),
              "startup recovery: 3 session(s), 2 tunnel(s), 2 runbook(s) and 2 multi-host run(s) "
              "interrupted");

    // A second pass finds nothing left to do.
    auto again = reconcile_stale_rows(db_, kNow);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ReconcileCounts{});
    EXPECT_EQ(recovery_line(*again), std::nullopt);
}

TEST_F(Reconcile, WithoutATimeTheCurrentTimeIsWritten) {
    exec(
        "INSERT INTO sessions (id, server_id, protocol, started_at, ended_at, status) "
        "VALUES ('a', 's1', 'ssh', 't', NULL, 'active')");
    auto counts = reconcile_stale_rows(db_);
    ASSERT_TRUE(counts);
    const std::string ended = state("sessions")["a"];
    EXPECT_TRUE(ended.starts_with("interrupted|20")) << ended;
    EXPECT_TRUE(ended.ends_with("+00:00")) << ended;
}

TEST_F(Reconcile, OnlyOneKindOfRowStillShowsInTheLine) {
    EXPECT_EQ(recovery_line({0, 1, 0, 0}),
              "startup recovery: 0 session(s), 1 tunnel(s), 0 runbook(s) and 0 multi-host run(s) "
              "interrupted");
}

TEST_F(Reconcile, AMissingTableIsSkipped) {
    add_rows();
    exec("DROP TABLE multi_host_runs");
    auto counts = reconcile_stale_rows(db_, kNow);
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(*counts, (ReconcileCounts{3, 2, 2, 0}));
}

// A failure in a later table rolls back the earlier ones.
TEST_F(Reconcile, AFailureRollsEverythingBack) {
    add_rows();
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON runbook_runs "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    const auto sessions_before = state("sessions");
    const auto tunnels_before = state("tunnels", false);
    auto counts = reconcile_stale_rows(db_, kNow);
    ASSERT_FALSE(counts);
    EXPECT_NE(counts.error().display().find("refused by test"), std::string::npos)
        << counts.error().display();
    EXPECT_EQ(state("sessions"), sessions_before);
    EXPECT_EQ(state("tunnels", false), tunnels_before);
    EXPECT_FALSE(db_.in_transaction());
}

TEST_F(Reconcile, ATransactionThatCannotBeginIsNamed) {
    exec("BEGIN");
    auto counts = reconcile_stale_rows(db_, kNow);
    ASSERT_FALSE(counts);
    EXPECT_TRUE(counts.error().display().starts_with("failed to begin startup reconciliation: "))
        << counts.error().display();
    exec("ROLLBACK");
}

}  // namespace
}  // namespace klv::startup
