// Runbooks that alerts start (alert_runbooks::run_batch) against loopback sshd servers: the
// rule's mode and interval, the gates of an unattended run, failures, rollbacks and a lock, over
// the scheduler's world (tests/runbooks/scheduler/scheduler_world.hpp).

#include <string>
#include <vector>

#include "operations/alerts/runner/runner.hpp"
#include "runbooks/scheduler/scheduler_world.hpp"

namespace klv::test {
namespace {

class AlertRuns : public Scheduler {
  protected:
    void rule(const std::string& id, const std::string& runbook_id, const std::string& mode,
              int interval = 60) {
        exec(
            "INSERT OR REPLACE INTO alert_rules (id, server_id, metric, comparison, threshold, "
            "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at, "
            "runbook_id, runbook_mode, runbook_interval_minutes) VALUES ('" +
            id +
            "', NULL, 'cpu_percent', 'gt', 90, 1, 300, 1, '2026-01-01T00:00:00Z', "
            "'2026-01-01T00:00:00Z', '" +
            runbook_id + "', '" + mode + "', " + std::to_string(interval) + ")");
    }
    operations::alerts::OperatorAlert alert(const std::string& id, const std::string& rule_id,
                                            const std::string& server) {
        operations::alerts::OperatorAlert a;
        a.id = id;
        a.rule_id = rule_id;
        a.server_id = server;
        a.metric = "cpu_percent";
        a.fired_at = "2026-03-01T12:00:00+00:00";
        exec(
            "INSERT OR REPLACE INTO operator_alerts (id, rule_id, server_id, metric, value, "
            "threshold, message, fired_at, count) VALUES ('" +
            id + "', '" + rule_id + "', '" + server + "', 'cpu_percent', 95, 90, 'hot', '" +
            a.fired_at + "', 1)");
        return a;
    }
    void batch(const std::vector<operations::alerts::OperatorAlert>& alerts) {
        alert_runbooks::run_batch(host, state->db, alerts, clock);
    }
};

TEST_F(AlertRuns, AnAlertStartsItsRunbookUnderTheGates) {
    save_runbook("safe", "name: Check\nsteps:\n  - {name: up, command: 'true'}\n");
    save_runbook("wipe", "name: Wipe\nsteps:\n  - {name: Wipe, command: 'rm -rf /tmp/klv-none'}\n");
    save_runbook("wipe_ok",
                 "name: Wipe\nauto_safe: true\nsteps:\n  - {name: Wipe, command: 'rm -rf "
                 "/tmp/klv-none-x'}\n");
    save_runbook("vars",
                 "name: V\nvariables:\n  region: ''\nsteps:\n  - {name: a, command: 'echo "
                 "{{region}}'}\n");
    rule("suggest", "safe", "suggest");
    rule("auto", "safe", "auto");
    rule("wipe", "wipe", "auto");
    rule("wipe_ok", "wipe_ok", "auto");
    rule("vars", "vars", "auto");

    batch({alert("a0", "suggest", "s1")});
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(events().empty());

    // Two alerts of one rule and server: the second finds the first within the interval.
    batch({alert("a1", "auto", "s1"), alert("a2", "auto", "s1")});
    EXPECT_EQ(statuses(), std::vector<std::string>{"s1:success"});
    auto r = rows();
    EXPECT_EQ(r[0].trigger, "alert");
    EXPECT_EQ(r[0].alert_id, "a1");
    EXPECT_EQ(r[0].schedule_id, "<null>");
    EXPECT_EQ(events(),
              (std::vector<std::string>{"operator-alerts-changed", "operator-alerts-changed"}));
    auto details = audit_column("detail", "runbook.alert_run");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_TRUE(details[0].starts_with("trigger=alert alert=a1 rule=auto run="));
    EXPECT_TRUE(details[0].ends_with(" status=success"));

    // 59 minutes later the rule is held back; at 60 it runs.
    clock.advance(59min);
    batch({alert("a3", "auto", "s1")});
    EXPECT_EQ(rows().size(), 1u);
    clock.advance(1min);
    batch({alert("a4", "auto", "s1")});
    EXPECT_EQ(rows().size(), 2u);

    exec("DELETE FROM runbook_runs");
    batch({alert("b1", "wipe", "s2"), alert("b2", "wipe_ok", "s2"), alert("b3", "vars", "s2"),
           alert("b4", "auto", "prod")});
    r = rows();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, "denied");
    EXPECT_EQ(r[0].output[0]["name"], "Automatic run");
    EXPECT_TRUE(r[0].output[0]["stderr"].get<std::string>().starts_with(
        "step \"Wipe\" does not pass the read-only check"));
    EXPECT_EQ(r[0].ended_at, r[0].started_at);
    EXPECT_EQ(r[1].status, "success");
    EXPECT_EQ(r[2].output[0]["stderr"], "unresolved variables: region");
    EXPECT_EQ(r[3].output[0]["stderr"],
              "production servers are not run automatically unless the organization's policy "
              "allows it");
    // A refusal holds the rule back too.
    clock.advance(1min);
    batch({alert("b5", "wipe", "s2")});
    EXPECT_EQ(rows().size(), 4u);

    // Approval for production only: an ordinary server runs without one.
    exec("DELETE FROM runbook_runs");
    apply_policy({{"execution.runbook_approval", "production"}});
    batch({alert("c1", "auto", "s3")});
    EXPECT_EQ(statuses(), std::vector<std::string>{"s3:success"});
    apply_policy({{"execution.runbook_approval", "production"},
                  {"execution.alert_runbooks", "all_servers"}});
    batch({alert("c2", "auto", "prod")});
    EXPECT_EQ(rows().back().output[0]["stderr"],
              "approval required: this run needs a second person's approval; run it from the "
              "alert to request one");
}

TEST_F(AlertRuns, AlertRunsFailRollBackAndStopOnALock) {
    save_runbook("fail",
                 "name: F\nsteps:\n  - {name: a, command: 'exit 3'}\n  - {name: b, "
                 "command: 'true'}\n");
    save_runbook("back",
                 "name: B\non_failure: rollback\nsteps:\n  - {name: a, command: 'true', "
                 "rollback: 'true'}\n  - {name: b, command: 'exit 3'}\n");
    save_runbook("cont",
                 "name: C\nsteps:\n  - {name: a, command: 'exit 3', continue_on_error: "
                 "true}\n  - {name: b, command: 'true'}\n");
    save_runbook("lock",
                 "name: L\nsteps:\n  - {name: a, command: 'true'}\n  - {name: b, "
                 "command: 'true'}\n");
    for (const char* id : {"fail", "back", "cont", "lock"})
        rule(id, id, "auto");
    runbook_scheduler::testing::set_before_step([this](const models::Server& s, std::size_t) {
        if (s.id == "s4") host.locked = true;
    });
    batch({alert("f", "fail", "s1"), alert("b", "back", "s2"), alert("c", "cont", "s3"),
           alert("l", "lock", "s4")});
    EXPECT_EQ(statuses(), (std::vector<std::string>{"s1:failure", "s2:rolled_back", "s3:success",
                                                    "s4:cancelled"}));
    auto r = rows();
    EXPECT_EQ(r[0].output[1]["stderr"], "not run: an earlier step failed");
    EXPECT_EQ(r[1].output[2]["rollback_of"], 0);
    EXPECT_EQ(r[3].output[1]["stderr"], "Kelvantrim was locked during the run");
    host.locked = false;
}

}  // namespace
}  // namespace klv::test
