// Operator alerts on a real database file: folding, grouping, the covering window, the cooldown
// (also with an alert dated after now) and the listing.

#include "operations/alerts/operator_alerts.hpp"

#include <map>

#include "operations/alerts/alerts_world.hpp"
#include "operations/alerts/maintenance.hpp"
#include "support/scoped_log.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using operations::alerts::AlertRule;
using operations::alerts::OperatorAlert;

class OperatorAlerts : public AlertStore {
  protected:
    void SetUp() override {
        AlertStore::SetUp();
        local_time::testing::set_local_zone(local_time::Zone());
        for (const char* id : {"cpu", "mem", "reach"})
            exec(fmt::format(
                "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
                "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
                "('{}', NULL, 'cpu_percent', 'gt', 90, 1, 300, 1, 'c', 'u')",
                id));
    }

    Result<OperatorAlert> fire(const std::string& rule, const std::string& server,
                               time::Clock::time_point when, double value = 95,
                               const std::string& metric = "cpu_percent") {
        OperatorAlert a;
        a.id = fmt::format("a{}", ++fired_);
        a.rule_id = rule;
        a.server_id = server;
        a.metric = metric;
        a.value = value;
        a.threshold = 90;
        a.message = fmt::format("value {}", value);
        a.fired_at = stored(when);
        return operations::alerts::record_alert(db, a, when);
    }
    OperatorAlert fired(const std::string& rule, const std::string& server,
                        time::Clock::time_point when, double value = 95,
                        const std::string& metric = "cpu_percent") {
        auto a = fire(rule, server, when, value, metric);
        EXPECT_TRUE(a) << a.error().display();
        return a.value_or(OperatorAlert{});
    }
    AlertRule rule(std::uint32_t cooldown) {
        return {"cpu", std::nullopt, "cpu_percent", "gt", 90, 1, cooldown, true, "c", "u", {}};
    }

    int fired_ = 0;
    const time::Clock::time_point t0 = at("2025-06-04T12:00:00+00:00");
};

TEST_F(OperatorAlerts, RepeatsFoldIntoTheOpenAlertAndOthersInsert) {
    const auto first = fired("cpu", "alpha", t0, 95);
    EXPECT_EQ(first.count, 1u);
    const auto second = fired("cpu", "alpha", t0 + 10s, 97);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.count, 2u);
    EXPECT_EQ(second.last_seen_at, stored(t0 + 10s));
    EXPECT_EQ(second.value, 97);
    EXPECT_EQ(second.message, "value 97");
    EXPECT_EQ(second.fired_at, first.fired_at);
    auto stored_rows = operations::alerts::alerts(db, 10);
    ASSERT_TRUE(stored_rows);
    ASSERT_EQ(stored_rows->size(), 1u);
    EXPECT_EQ(stored_rows->front(), second);  // what it returns is what the table holds

    // After an acknowledgement the next firing is a new alert; the acknowledged one stays.
    exec("UPDATE operator_alerts SET acknowledged_at = 'ack' WHERE id = '" + first.id + "'");
    const auto third = fired("cpu", "alpha", t0 + 20s);
    EXPECT_NE(third.id, first.id);
    EXPECT_EQ(third.count, 1u);
    EXPECT_EQ(count("SELECT count FROM operator_alerts WHERE id = '" + first.id + "'"), 2);

    // A reachability rule's recovery against its open unreachable alert inserts.
    const auto down = fired("reach", "beta", t0, 1, "host_unreachable");
    const auto up = fired("reach", "beta", t0 + 5s, 0, "host_recovered");
    EXPECT_NE(up.id, down.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operator_alerts WHERE server_id = 'beta'"), 2);
}

TEST_F(OperatorAlerts, AServersAlertsGroupWithinThreeHundredSeconds) {
    const auto head = fired("cpu", "alpha", t0);
    EXPECT_FALSE(head.group_id);
    const auto member = fired("mem", "alpha", t0 + 300s);
    EXPECT_EQ(member.group_id, head.id);
    const auto late = fired("reach", "alpha", t0 + 301s);
    EXPECT_FALSE(late.group_id);  // a head of its own: the member never heads a group
    // Another server's alert is no member; a folded repeat long after keeps its group.
    EXPECT_FALSE(fired("mem", "beta", t0 + 10s).group_id);
    const auto repeat = fired("mem", "alpha", t0 + 3600s);
    EXPECT_EQ(repeat.id, member.id);
    EXPECT_EQ(repeat.group_id, head.id);
    // A head dated after the evaluation time makes no group.
    const auto future = fired("cpu", "gamma", t0 + 100s);
    exec("UPDATE operator_alerts SET acknowledged_at = 'ack'");
    EXPECT_FALSE(fired("mem", "gamma", t0 + 50s).group_id) << future.id;
}

TEST_F(OperatorAlerts, TheFirstCoveringWindowIsNotedAndARepeatAfterItClearsIt) {
    auto window = [&](const char* id, const char* created, const char* folder_or_server,
                      const char* ends) {
        exec(fmt::format(
            "INSERT INTO maintenance_windows (id, name, server_id, group_path, schedule_json, "
            "pause_runbooks, created_at, updated_at) VALUES ('{}', 'w', {}, '{}', 0, '{}', "
            "'{}')",
            id, folder_or_server,
            fmt::format(R"({{"kind":"once","starts_at":"{}","ends_at":"{}"}})", stored(t0 - 1h),
                        ends),
            created, created));
    };
    window("older", "2025-06-01T00:00:00+00:00", "'beta', NULL", "2025-06-04T13:00:00+00:00");
    window("newer", "2025-06-02T00:00:00+00:00", "NULL, 'Prod'", "2025-06-04T12:30:00+00:00");
    const auto first = fired("cpu", "beta", t0);
    EXPECT_EQ(first.maintenance_window_id, "newer");
    const auto later = fired("cpu", "beta", t0 + 40min);
    EXPECT_EQ(later.maintenance_window_id, "older");
    const auto after = fired("cpu", "beta", t0 + 2h);
    EXPECT_EQ(after.id, first.id);
    EXPECT_FALSE(after.maintenance_window_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operator_alerts WHERE maintenance_window_id IS NULL"), 1);
}

TEST_F(OperatorAlerts, CooldownCountsEveryAlertOfTheRuleButNoneDatedAfterNow) {
    ScopedLog log;
    EXPECT_FALSE(*operations::alerts::alert_is_in_cooldown(db, rule(300), "alpha", t0));
    fired("cpu", "alpha", t0);
    exec("UPDATE operator_alerts SET acknowledged_at = 'ack'");  // acknowledged still counts
    struct Case {
        std::chrono::seconds later;
        bool in_cooldown;
    };
    for (const auto& [later, expected] : {Case{0s, true}, Case{299s, true}, Case{300s, false}})
        EXPECT_EQ(*operations::alerts::alert_is_in_cooldown(db, rule(300), "alpha", t0 + later),
                  expected)
            << later.count();
    EXPECT_FALSE(*operations::alerts::alert_is_in_cooldown(db, rule(300), "beta", t0));

    // A clock set back: the alert dated after now does not hold the rule quiet, said once.
    const auto back = t0 - 1h;
    EXPECT_FALSE(*operations::alerts::alert_is_in_cooldown(db, rule(300), "alpha", back));
    EXPECT_FALSE(*operations::alerts::alert_is_in_cooldown(db, rule(300), "alpha", back + 1s));
    EXPECT_EQ(log.count(fmt::format("alerts: an alert of rule cpu for server alpha is dated after "
                                    "now ({} > {}); it does not hold the rule quiet",
                                    stored(t0), stored(back))),
              1u);
    // The firing at the present time follows it and the cooldown works from there.
    const auto fresh = fired("cpu", "alpha", back);
    EXPECT_EQ(fresh.count, 1u);
    EXPECT_TRUE(*operations::alerts::alert_is_in_cooldown(db, rule(300), "alpha", back + 10s));
    EXPECT_FALSE(*operations::alerts::alert_is_in_cooldown(db, rule(300), "alpha", back + 300s));
    EXPECT_EQ(log.count("is dated after now"), 1u);
}

// An alert stored in the rule's codes reads in words in the listing the Alerts screen and the
// Dashboard show, with its server's name; the stored row keeps its text.
TEST_F(OperatorAlerts, TheListingSaysOldCodedAlertsInWords) {
    exec("UPDATE servers SET name='web-1' WHERE id='alpha'");
    OperatorAlert a;
    a.id = "old";
    a.rule_id = "cpu";
    a.server_id = "alpha";
    a.metric = "cpu_percent";
    a.value = 99.62;
    a.threshold = 90;
    a.message = "cpu_percent gt 90 (current 99.62)";
    a.fired_at = stored(t0);
    ASSERT_TRUE(operations::alerts::record_alert(db, a, t0));
    a.id = "kept";
    a.rule_id = "mem";
    a.server_id = "beta";
    a.message = "hand-written";
    ASSERT_TRUE(operations::alerts::record_alert(db, a, t0 + 1s));
    auto list = operations::alerts::alerts(db, 10);
    ASSERT_TRUE(list) << list.error().display();
    std::map<std::string, std::string> said;
    for (const auto& x : *list)
        said[x.id] = x.message;
    EXPECT_EQ(said,
              (std::map<std::string, std::string>{{"old", "CPU above 90 % (now 99.6 %) on web-1"},
                                                  {"kept", "hand-written"}}));
    auto row = db.prepare("SELECT message FROM operator_alerts WHERE id='old'");
    ASSERT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->column_text(0), "cpu_percent gt 90 (current 99.62)");
}

TEST_F(OperatorAlerts, CoversAndTheListing) {
    AlertRule all = rule(60);
    AlertRule one = rule(60);
    one.server_id = "alpha";
    AlertRule off = one;
    off.enabled = false;
    EXPECT_TRUE(operations::alerts::covers(all, "anything"));
    EXPECT_TRUE(operations::alerts::covers(one, "alpha"));
    EXPECT_FALSE(operations::alerts::covers(one, "beta"));
    EXPECT_FALSE(operations::alerts::covers(off, "alpha"));
    all.enabled = false;
    EXPECT_FALSE(operations::alerts::covers(all, "alpha"));

    // Ties of the latest time go to the later row; the limit is clamped to 1..1000.
    fired("cpu", "alpha", t0);
    fired("mem", "beta", t0);
    fired("reach", "gamma", t0 - 1s);
    fired("cpu", "alpha", t0 - 10s);  // folds: last seen before the others
    fired("reach", "beta", t0);       // the same time as mem's, stored later
    auto list = operations::alerts::alerts(db, 10);
    ASSERT_TRUE(list);
    std::vector<std::string> order;
    for (const auto& a : *list)
        order.push_back(a.rule_id + "/" + a.server_id);
    EXPECT_EQ(order,
              (std::vector<std::string>{"reach/beta", "mem/beta", "reach/gamma", "cpu/alpha"}));
    EXPECT_EQ(operations::alerts::alerts(db, 0)->size(), 1u);
    EXPECT_EQ(operations::alerts::alerts(db, -5)->size(), 1u);
    EXPECT_EQ(operations::alerts::alerts(db, 2)->size(), 2u);

    const std::string json = records::write(list->back());
    EXPECT_EQ(json, fmt::format(R"({{"id":"a1","rule_id":"cpu","server_id":"alpha",)"
                                R"("metric":"cpu_percent","value":95,"threshold":90,)"
                                R"("message":"value 95","fired_at":"{}","acknowledged_at":null,)"
                                R"("count":2,"last_seen_at":"{}","group_id":null,)"
                                R"("maintenance_window_id":null}})",
                                stored(t0), stored(t0 - 10s)));

    // A deleted rule takes its alerts along.
    exec("DELETE FROM alert_rules WHERE id = 'cpu'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM operator_alerts"), 3);
}

}  // namespace
}  // namespace klv::test
