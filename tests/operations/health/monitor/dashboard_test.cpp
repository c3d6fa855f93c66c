// The operator dashboard's summary over a real SQLite file: each server's status from its newest
// sample, the severity order, the counts of tunnels and alerts, the newest runs, a masked
// command, and both commands behind the lock gate.
#include "operations/health/monitor/dashboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/command_world.hpp"
#include "base/time.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/health/monitor/commands.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using dashboard::DashboardServer;

const auto kNow = *rfc3339::parse("2026-03-01T12:00:00+00:00");

std::string at(std::chrono::seconds before_now) {
    return time::format_rfc3339(kNow - before_now, time::Fraction::kAuto, time::Offset::kPlusZero);
}

TEST(DashboardRollup, StatusOfTheNewestSample) {
    struct Case {
        std::string name;
        std::optional<std::string> sampled_at;
        double cpu, mem, disk;
        std::uint32_t failed;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"601 s old", at(601s), 10, 20, 30, 0, "stale"},
        {"600 s old", at(600s), 10, 20, 30, 0, "healthy"},
        {"cpu 80", at(1s), 80.0, 10, 10, 0, "warning"},
        {"just under", at(1s), 79.9, 84.9, 84.9, 0, "healthy"},
        {"disk 85", at(1s), 10, 10, 85, 0, "warning"},
        {"mem 95", at(1s), 10, 95, 10, 0, "critical"},
        {"one failed unit", at(1s), 1, 1, 1, 1, "critical"},
        {"in the future", at(-300s), 10, 10, 10, 0, "healthy"},
        {"not a time", "yesterday", 10, 10, 10, 0, "stale"},
        {"not a number", at(1s), std::nan(""), 10, 10, 0, "healthy"},
    };
    for (const auto& c : cases) {
        DashboardServer row;
        row.sampled_at = c.sampled_at;
        row.cpu_percent = c.cpu;
        row.mem_percent = c.mem;
        row.max_disk_percent = c.disk;
        row.failed_services = c.failed;
        EXPECT_EQ(dashboard::server_rollup(row, kNow), c.want) << c.name;
    }
    EXPECT_EQ(dashboard::server_rollup(DashboardServer{}, kNow), "unknown");
}

class Dashboard : public DispatchTest {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        ASSERT_NO_FATAL_FAILURE(open_state());
    }
    void TearDown() override { redaction::testing::reset(); }
    void sql(const std::string& text) {
        auto r = state->db.lock()->exec(text);
        ASSERT_TRUE(r) << r.error().display();
    }
    void server(const std::string& id, const std::string& group) {
        sql(fmt::format(
            "INSERT INTO servers (id, name, host, port, username, group_name, created_at, "
            "updated_at) VALUES ('{0}', '{0}', 'h', 22, 'u', {1}, '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')",
            id, group.empty() ? "NULL" : "'" + group + "'"));
    }
    void sample(const std::string& id, const std::string& when, double cpu, double mem, double disk,
                int failed) {
        sql(fmt::format(
            "INSERT INTO health_history (server_id, sampled_at, cpu_percent, mem_percent, "
            "swap_percent, load1, net_rx_rate, net_tx_rate, max_disk_percent, failed_services) "
            "VALUES ('{}', '{}', {}, {}, 0, 0, 0, 0, {}, {})",
            id, when, cpu, mem, disk, failed));
    }
    void alert(const std::string& server_id, bool acknowledged, int n) {
        if (rule_id.empty()) {
            operations::alerts::AlertRuleInput in;
            in.metric = "cpu_percent";
            in.comparison = "gte";
            in.threshold = 1;
            in.consecutive_samples = 1;
            in.cooldown_seconds = 60;
            in.enabled = true;
            auto db = state->db.lock();
            auto saved = operations::alerts::save_alert_rule(*db, in, kNow);
            ASSERT_TRUE(saved) << saved.error().display();
            rule_id = saved->id;
        }
        sql(fmt::format(
            "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, "
            "message, fired_at, acknowledged_at, count) VALUES ('al{0}', '{4}', '{1}', "
            "'cpu_percent', 1, 1, 'm', '{2}', {3}, 1)",
            n, server_id, at(std::chrono::seconds(n)),
            acknowledged ? "'2026-03-01T00:00:00+00:00'" : "NULL", rule_id));
    }
    std::string rule_id;
};

TEST_F(Dashboard, AnEmptyWorkspace) {
    auto db = state->db.lock();
    auto s = dashboard::summary_at(*db, kNow);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(records::write(*s),
              R"({"servers_total":0,"healthy":0,"warning":0,"critical":0,"unknown":0,"stale":0,)"
              R"("active_tunnels":0,"failed_tunnels":0,"unacknowledged_alerts":0,"servers":[],)"
              R"("recent_alerts":[],"recent_runbooks":[],"recent_multi_host":[]})");
}

TEST_F(Dashboard, RowsBySeverityThenGroupAndName) {
    // In the query's order (grouped first, then by name): a, b, c, d, e.
    server("a", "g1");
    server("b", "g1");
    server("c", "g2");
    server("d", "");
    server("e", "");
    sample("a", at(10s), 10, 10, 10, 0);
    sample("b", at(900s), 99, 10, 10, 0);  // an older, critical sample...
    sample("b", at(10s), 10, 10, 10, 2);   // ...and the newest: critical by its units
    sample("d", at(5s), 10, 99, 10, 0);
    sample("e", at(700s), 10, 10, 10, 0);
    auto db = state->db.lock();
    auto s = dashboard::summary_at(*db, kNow);
    ASSERT_TRUE(s) << s.error().display();
    std::vector<std::string> order;
    for (const auto& r : s->servers)
        order.push_back(r.server_id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "e", "c", "a"}));
    EXPECT_EQ(s->servers_total, 5u);
    EXPECT_EQ(s->critical, 2u);
    EXPECT_EQ(s->stale, 1u);
    EXPECT_EQ(s->unknown, 1u);
    EXPECT_EQ(s->healthy, 1u);
    EXPECT_EQ(s->servers[0].failed_services, 2u);
}

TEST_F(Dashboard, CountsOfAlertsAndTunnels) {
    server("a", "");
    server("b", "");
    alert("a", false, 1);
    alert("a", false, 2);
    alert("b", false, 3);
    alert("b", true, 4);
    int n = 0;
    for (const char* status : {"active", "active", "failed", "interrupted", "starting"})
        sql(
            fmt::format("INSERT INTO tunnels (id, server_id, type, local_port, remote_host, "
                        "remote_port, status, created_at) VALUES ('t{}', 'a', 'local', 1, 'h', "
                        "2, '{}', '2026-01-01T00:00:00+00:00')",
                        n++, status));
    auto db = state->db.lock();
    auto s = dashboard::summary_at(*db, kNow);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->unacknowledged_alerts, 3u);
    EXPECT_EQ(s->servers[0].unacknowledged_alerts, 2u);
    EXPECT_EQ(s->servers[1].unacknowledged_alerts, 1u);
    EXPECT_EQ(s->recent_alerts.size(), 4u);
    EXPECT_EQ(s->active_tunnels, 2u);
    EXPECT_EQ(s->failed_tunnels, 1u);
}

TEST_F(Dashboard, NewestRunsAndAMaskedCommand) {
    for (int i = 0; i < 13; ++i)
        sql(
            fmt::format("INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, status) "
                        "VALUES ('r{0}', 'rb', 's', '2026-02-{1:02}T00:00:00+00:00', 'success')",
                        i, i + 1));
    redaction::register_secret("hunter2-secret");
    sql("INSERT INTO multi_host_runs (id, command, status, started_at, ended_at, results_json, "
        "host_count, success_count) VALUES ('m', 'echo hunter2-secret', 'completed', "
        "'2026-02-01T00:00:00+00:00', '2026-02-01T00:01:00+00:00', '[]', 3, 2)");
    auto db = state->db.lock();
    auto s = dashboard::summary_at(*db, kNow);
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_EQ(s->recent_runbooks.size(), 12u);
    EXPECT_EQ(s->recent_runbooks.front().id, "r12");
    EXPECT_EQ(s->recent_runbooks.back().id, "r1");
    EXPECT_FALSE(s->recent_runbooks.front().ended_at);
    ASSERT_EQ(s->recent_multi_host.size(), 1u);
    EXPECT_EQ(s->recent_multi_host[0].command.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(s->recent_multi_host[0].host_count, 3);
    EXPECT_EQ(s->recent_multi_host[0].success_count, 2);
}

TEST_F(Dashboard, ADatabaseErrorGivesNoPartialSummary) {
    sql("DROP TABLE runbook_runs");
    auto db = state->db.lock();
    EXPECT_FALSE(dashboard::summary_at(*db, kNow));
}

TEST_F(Dashboard, BothCommandsAreRefusedWhileLocked) {
    dispatch::CommandTable table;
    commands::health::register_monitor_commands(table);
    serve(std::move(table));
    auto status = call("health_monitor_status");
    EXPECT_TRUE(status.ok) << status.text;
    auto summary = call("operator_dashboard_summary");
    EXPECT_TRUE(summary.ok) << summary.text;
    set_locked(*state, true);
    for (const char* name : {"health_monitor_status", "operator_dashboard_summary"}) {
        auto refused = call(name);
        EXPECT_FALSE(refused.ok) << name;
        EXPECT_EQ(refused.code(), "app.locked") << name;
    }
}

}  // namespace
}  // namespace klv::test
