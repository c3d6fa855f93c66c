// Stored schedules on a real database file: what a save keeps and replaces, the joined names
// and version numbers, damaged columns read leniently, the stored rolling text byte for byte and
// the indexes the queries use; the claim set and the wake flag; and the switching off of
// schedules a runbook change has overtaken, with their audit rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/dispatch/dispatch_fixture.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/schedule_rows.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/invalidation.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using namespace std::chrono;
using runbook_schedules::CatchUp;
using runbook_schedules::RunbookSchedule;

RunbookSchedule schedule(std::string id, std::string runbook_id, std::string created) {
    RunbookSchedule s;
    s.id = std::move(id);
    s.runbook_id = std::move(runbook_id);
    s.server_ids = {"s2", "s1"};
    s.cron = "0 2 * * *";
    s.variables = {{"port", "8080"}};
    s.plan_hash = std::string(64, 'a');
    s.created_at = created;
    s.updated_at = created;
    return s;
}

class ScheduleStore : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path(), {.runbook_versions = runbook_versions::migrate});
        ASSERT_TRUE(opened) << opened.error().display();
        state_ = std::make_shared<AppState>(std::move(*opened), true);
        audit_into(state_);
    }
    // The connection under its lock, which the audit writer's thread also takes; held from the
    // first use until unlock().
    database::Connection& db() {
        if (!held_) held_.emplace(state_->db.lock());
        return **held_;
    }
    void unlock() { held_.reset(); }
    void TearDown() override { unlock(); }

    TempDir dir_;
    std::shared_ptr<AppState> state_;
    std::optional<SharedDatabase::Lock> held_;
};

TEST_F(ScheduleStore, RowsKeepWhatTheyShouldAndJoinNames) {
    const auto id =
        database::save_runbook_from(db(), "Nightly", "",
                                    "name: N\nsteps: [{name: a, "
                                    "command: uptime}]\n",
                                    std::nullopt, runbook_versions::VersionSource::save);
    ASSERT_TRUE(id);
    const auto v1 = runbook_versions::latest(db(), *id)->value();

    auto first = schedule("sch-1", *id, "2025-01-02T00:00:00Z");
    first.runbook_version_id = v1.id;
    first.rolling = rolling::Rolling{rolling::BatchSize::count(2), 30, 1, std::nullopt};
    first.catch_up = CatchUp::run_once;
    first.enabled = true;
    first.next_run_at = "2025-01-03T01:00:00Z";
    ASSERT_TRUE(runbook_schedules::upsert(db(), first));
    ASSERT_TRUE(runbook_schedules::record_last(db(), "sch-1", "2025-01-02T01:00:00Z", "success",
                                               std::string("ok")));

    // The stored rolling text: compact, keys in alphabetical order.
    auto stored = db().prepare("SELECT rolling FROM runbook_schedules");
    ASSERT_TRUE(stored && stored->step().value_or(false));
    EXPECT_EQ(stored->row().text("rolling").value_or(""),
              R"({"batch":{"count":2},"max_failure_percent":null,"max_failures":1,)"
              R"("pause_seconds":30})");

    // Saving again with no last run and another creation time keeps those of the row and
    // replaces the rest, the reason and next run included.
    auto again = first;
    again.created_at = "2030-01-01T00:00:00Z";
    again.updated_at = "2025-01-05T00:00:00Z";
    again.cron = "0 3 * * *";
    again.next_run_at.reset();
    again.disabled_reason = "runbook_changed";
    ASSERT_TRUE(runbook_schedules::upsert(db(), again));
    auto read = runbook_schedules::get(db(), "sch-1");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->created_at, "2025-01-02T00:00:00Z");
    EXPECT_EQ(read->last_run_at, "2025-01-02T01:00:00Z");
    EXPECT_EQ(read->last_status, "success");
    EXPECT_EQ(read->last_detail, "ok");
    EXPECT_EQ(read->cron, "0 3 * * *");
    EXPECT_EQ(read->next_run_at, std::nullopt);
    EXPECT_EQ(read->disabled_reason, "runbook_changed");
    EXPECT_EQ(read->runbook_name, "Nightly");
    EXPECT_EQ(read->runbook_version, 1u);
    EXPECT_EQ(read->latest_version, 1u);
    EXPECT_EQ(read->server_ids, (std::vector<std::string>{"s2", "s1"}));
    EXPECT_EQ(read->rolling, first.rolling);
    EXPECT_EQ(read->catch_up, CatchUp::run_once);
    // Every null written as null, rolling in its record order.
    const std::string page = records::write(*read);
    EXPECT_NE(page.find(R"("rolling":{"batch":{"count":2},"pause_seconds":30,"max_failures":1,)"
                        R"("max_failure_percent":null})"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find(R"("next_run_at":null)"), std::string::npos);

    // A schedule whose runbook and pinned version are gone, with damaged columns.
    auto orphan = schedule("sch-0", "gone", "2024-12-31T00:00:00Z");
    orphan.runbook_version_id = "no-such-version";
    ASSERT_TRUE(runbook_schedules::upsert(db(), orphan));
    ASSERT_TRUE(
        db().exec("UPDATE runbook_schedules SET server_ids = '[1,', variables = 'x', "
                  "rolling = '{}', enabled = 2 WHERE id = 'sch-0'"));
    auto listed = runbook_schedules::list(db());
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "sch-0");  // oldest first
    EXPECT_EQ((*listed)[0].runbook_name, "");
    EXPECT_EQ((*listed)[0].runbook_version, std::nullopt);
    EXPECT_EQ((*listed)[0].latest_version, std::nullopt);
    EXPECT_TRUE((*listed)[0].server_ids.empty());
    EXPECT_TRUE((*listed)[0].variables.empty());
    EXPECT_EQ((*listed)[0].rolling, std::nullopt);
    EXPECT_TRUE((*listed)[0].enabled);
    ASSERT_TRUE(db().exec("UPDATE runbook_schedules SET rolling = 'not json' WHERE id = 'sch-0'"));
    EXPECT_EQ(runbook_schedules::get(db(), "sch-0")->rolling, std::nullopt);

    // enabled: only rows with 1; set_enabled with nothing clears both columns.
    ASSERT_TRUE(runbook_schedules::set_enabled(db(), "sch-0", false, std::nullopt, std::nullopt,
                                               "2025-01-06T00:00:00Z"));
    ASSERT_TRUE(runbook_schedules::set_enabled(db(), "sch-1", true, std::nullopt,
                                               std::string("2025-01-07T02:00:00Z"),
                                               "2025-01-06T00:00:00Z"));
    auto on = runbook_schedules::enabled(db());
    ASSERT_TRUE(on);
    ASSERT_EQ(on->size(), 1u);
    EXPECT_EQ(on->front().id, "sch-1");
    EXPECT_EQ(on->front().disabled_reason, std::nullopt);
    ASSERT_TRUE(runbook_schedules::set_next_run(db(), "sch-1", std::nullopt));
    EXPECT_EQ(runbook_schedules::get(db(), "sch-1")->next_run_at, std::nullopt);

    EXPECT_FALSE(runbook_schedules::find(db(), "nope").value());
    auto missing = runbook_schedules::get(db(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "runbook schedule nope does not exist");

    // A catch-up the table does not know cannot be stored.
    EXPECT_FALSE(db().exec("UPDATE runbook_schedules SET catch_up = 'always'"));
}

TEST_F(ScheduleStore, QueriesUseTheirIndexes) {
    const auto file = (dir_.path() / database::kFileName).string();
    struct Case {
        const char* query;
        const char* index;
    };
    const Case cases[] = {
        {"SELECT * FROM runbook_schedules WHERE runbook_id = 'r'", "idx_runbook_schedules_runbook"},
        {"SELECT * FROM runbook_runs WHERE schedule_id = 's' ORDER BY started_at DESC",
         "idx_runbook_runs_schedule"},
    };
    for (const auto& c : cases) {
        auto plan = run_process(
            {"/usr/bin/sqlite3", "-readonly", file, std::string("EXPLAIN QUERY PLAN ") + c.query});
        ASSERT_EQ(plan.exit_code, 0) << plan.err;
        EXPECT_NE(plan.out.find(c.index), std::string::npos) << plan.out;
    }
}

TEST(SchedulerClaims, ClaimReleaseAndWake) {
    runbook_scheduler::Claims claims;
    EXPECT_TRUE(claims.claim("a"));
    EXPECT_FALSE(claims.claim("a"));
    EXPECT_TRUE(claims.claim("b"));
    claims.release("never-claimed");
    EXPECT_FALSE(claims.claim("a"));
    claims.release("a");
    EXPECT_TRUE(claims.claim("a"));
    claims.release("a");
    claims.release("b");

    // A wake while nobody waits makes the next wait return at once and clears the flag; two
    // wakes count as one.
    const auto before = claims.wakes();
    claims.wake();
    claims.wake();
    EXPECT_EQ(claims.wakes(), before + 2);
    EXPECT_TRUE(claims.wait_for_wake(hours(1)));
    EXPECT_FALSE(claims.wait_for_wake(milliseconds(1)));
    // A wake while it waits ends the wait (the other thread wakes until the wait has ended, so
    // that a wake before the wait began does not decide it).
    std::atomic<bool> done{false};
    std::thread waker([&done, &claims] {
        while (!done.load()) {
            claims.wake();
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    EXPECT_TRUE(claims.wait_for_wake(hours(1)));
    done.store(true);
    waker.join();
    (void)claims.wait_for_wake(milliseconds(0));
}

// A disable the store refuses leaves that schedule on, goes on with the others, and is in the
// audit trail as failed.
TEST_F(ScheduleStore, ADisableTheStoreRefusesIsAuditedAsFailed) {
    const std::string yaml = "name: R\nsteps:\n  - {name: check, command: 'curl localhost'}\n";
    const auto id = database::save_runbook_from(db(), "R", "", yaml, std::nullopt,
                                                runbook_versions::VersionSource::save);
    ASSERT_TRUE(id) << id.error().display();
    auto a = schedule("a", *id, "2025-01-01T00:00:00Z");
    a.enabled = true;
    a.plan_hash = "reviewed before the change";
    auto b = a;
    b.id = "b";
    for (const auto& s : {a, b})
        ASSERT_TRUE(runbook_schedules::upsert(db(), s));
    ASSERT_TRUE(
        db().exec("CREATE TEMP TRIGGER refuse_b BEFORE UPDATE ON runbook_schedules "
                  "WHEN OLD.id = 'b' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
    const auto now = sys_days(year(2025) / 2 / 1) + hours(3);
    EXPECT_EQ(runbook_scheduler::disable_changed_schedules(db(), *id, now).value(),
              std::vector<std::string>{"a"});
    EXPECT_FALSE(runbook_schedules::get(db(), "a")->enabled);
    EXPECT_TRUE(runbook_schedules::get(db(), "b")->enabled);
    unlock();
    auto rows = audit_rows(*state_);
    ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
    std::sort(rows.begin(), rows.end(),
              [](const AuditRow& x, const AuditRow& y) { return x.detail < y.detail; });
    EXPECT_EQ(rows[0], (AuditRow{"runbook.schedule.disable", "ok",
                                 "schedule a: runbook changed, review required", 1}));
    EXPECT_EQ(rows[1].outcome, "failed");
    EXPECT_TRUE(rows[1].detail && rows[1].detail->starts_with("schedule b: runbook changed"))
        << rows[1];
}

TEST_F(ScheduleStore, ARunbookChangeSwitchesOffTheSchedulesItOvertakes) {
    const std::string yaml =
        "name: R\nvariables:\n  port: {type: string, default: '80'}\nsteps:\n"
        "  - {name: check, command: 'curl localhost:{{port}}'}\n";
    const auto id = database::save_runbook_from(db(), "R", "", yaml, std::nullopt,
                                                runbook_versions::VersionSource::save);
    ASSERT_TRUE(id) << id.error().display();
    const auto v1 = runbook_versions::latest(db(), *id)->value();
    auto hash_with = [&](const std::map<std::string, std::string>& values) {
        auto preview = runbooks::preview_saved(db(), *id, values);
        EXPECT_TRUE(preview) << preview.error().message();
        return preview ? runbook_schedules::plan_hash(*preview) : std::string();
    };
    // Enabled and unpinned (two), pinned, and switched off.
    auto a = schedule("a", *id, "2025-01-01T00:00:00Z");
    a.variables = {{"port", "8080"}};
    a.plan_hash = hash_with(a.variables);
    a.enabled = true;
    auto b = a;
    b.id = "b";
    b.variables = {{"port", "9090"}};
    b.plan_hash = hash_with(b.variables);
    auto pinned = a;
    pinned.id = "pinned";
    pinned.runbook_version_id = v1.id;
    auto off = a;
    off.id = "off";
    off.enabled = false;
    for (const auto& s : {a, b, pinned, off})
        ASSERT_TRUE(runbook_schedules::upsert(db(), s));
    const auto now = sys_days(year(2025) / 2 / 1) + hours(3) + milliseconds(250);

    // A save that changes no step leaves them all as they were.
    ASSERT_TRUE(database::save_runbook_from(db(), "R", "now described", yaml, *id,
                                            runbook_versions::VersionSource::save));
    EXPECT_EQ(runbook_scheduler::disable_changed_schedules(db(), *id, now).value(),
              std::vector<std::string>{});

    // One command changed: both unpinned, enabled schedules go off, each with one audit row.
    std::string edited = yaml;
    edited.replace(edited.find("curl"), 4, "wget");
    ASSERT_TRUE(database::save_runbook_from(db(), "R", "now described", edited, *id,
                                            runbook_versions::VersionSource::save));
    EXPECT_EQ(runbook_scheduler::disable_changed_schedules(db(), *id, now).value(),
              (std::vector<std::string>{"a", "b"}));
    for (const char* sid : {"a", "b"}) {
        auto s = runbook_schedules::get(db(), sid).value();
        EXPECT_FALSE(s.enabled);
        EXPECT_EQ(s.disabled_reason, "runbook_changed");
        EXPECT_EQ(s.next_run_at, std::nullopt);
        EXPECT_EQ(s.updated_at, "2025-02-01T03:00:00Z");
    }
    EXPECT_TRUE(runbook_schedules::get(db(), "pinned")->enabled);
    EXPECT_EQ(runbook_schedules::get(db(), "off")->disabled_reason, std::nullopt);

    // Restoring the reviewed text makes the hashes match again but switches nothing back on.
    ASSERT_TRUE(database::save_runbook_from(db(), "R", "now described", yaml, *id,
                                            runbook_versions::VersionSource::restore, 1));
    EXPECT_EQ(runbook_scheduler::disable_changed_schedules(db(), *id, now).value(),
              std::vector<std::string>{});
    EXPECT_FALSE(runbook_schedules::get(db(), "a")->enabled);

    // A text that no longer previews counts as a change.
    ASSERT_TRUE(runbook_schedules::set_enabled(db(), "a", true, std::nullopt, std::nullopt,
                                               "2025-02-01T03:00:00Z"));
    ASSERT_TRUE(database::save_runbook_from(db(), "R", "", "name: [", *id,
                                            runbook_versions::VersionSource::save));
    auto broken = runbook_scheduler::disable_changed_schedules(db(), *id, now);
    ASSERT_TRUE(broken) << broken.error().display();
    EXPECT_EQ(*broken, std::vector<std::string>{"a"});

    // The same target and detail within ten seconds fold into one entry with its count; each
    // schedule keeps its own.
    const std::vector<AuditRow> expected = {
        {"runbook.schedule.disable", "ok", "schedule a: runbook changed, review required", 2},
        {"runbook.schedule.disable", "ok", "schedule b: runbook changed, review required", 1},
    };
    unlock();
    EXPECT_EQ(audit_rows(*state_), expected);
}

}  // namespace
}  // namespace klv::test
