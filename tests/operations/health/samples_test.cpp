// Health samples: what is stored and when, the rules judged on each sample over its unbroken
// run, the messages, the hourly trim and a clock set back, on a real database and ManualClock.
#include "operations/alerts/health_samples.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "operations/alerts/alerts_world.hpp"
#include "support/scoped_log.hpp"

namespace klv::operations::alerts {
namespace {

using health_collector::DiskInfo;
using health_collector::HealthSnapshot;
using namespace std::chrono_literals;

class HealthSamples : public test::AlertStore {
  protected:
    void SetUp() override {
        test::AlertStore::SetUp();
        std::lock_guard lock(HEALTH_PRUNED_AT().mutex);
        HEALTH_PRUNED_AT().at.clear();
    }

    static HealthSnapshot snapshot(double cpu = 10) {
        HealthSnapshot s;
        s.rates_available = true;
        s.cpu_percent = cpu;
        s.os_name = "  Debian GNU/Linux 12  ";
        s.disks = {DiskInfo{.filesystem = "/dev/sda1",
                            .used_kb = 41,
                            .avail_kb = 59,
                            .use_percent = 41,
                            .mount = "/"}};
        return s;
    }
    std::vector<OperatorAlert> record(const HealthSnapshot& s, std::int64_t gap = 90) {
        auto r = record_health(db, "alpha", s, gap, clock);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<OperatorAlert>{};
    }
    AlertRule rule(std::string metric, std::string comparison, double threshold,
                   std::uint32_t consecutive = 1, std::uint32_t cooldown = 30) {
        AlertRuleInput in;
        in.metric = std::move(metric);
        in.comparison = std::move(comparison);
        in.threshold = threshold;
        in.consecutive_samples = consecutive;
        in.cooldown_seconds = cooldown;
        in.enabled = true;
        auto saved = save_alert_rule(db, in, clock.wall_now());
        EXPECT_TRUE(saved) << saved.error().message();
        return *saved;
    }
    std::int64_t samples() { return count("SELECT COUNT(*) FROM health_history"); }

    clock::testing::ManualClock clock{at("2026-03-10T12:00:00+00:00")};
};

TEST_F(HealthSamples, StoresAtMostOneSampleEvery30SecondsAndNoneWithoutRates) {
    HealthSnapshot no_rates = snapshot();
    no_rates.rates_available = false;
    rule("cpu_percent", "gte", 0);
    EXPECT_TRUE(record(no_rates).empty());
    EXPECT_EQ(samples(), 0);

    EXPECT_EQ(record(snapshot()).size(), 1u);
    clock.advance(29s);
    EXPECT_TRUE(record(snapshot()).empty());
    EXPECT_EQ(samples(), 1);
    clock.set_wall(clock.wall_now() + 1s);
    record(snapshot());
    EXPECT_EQ(samples(), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_history WHERE os_name='Debian GNU/Linux 12' "
                    "AND disks_json='{\"/\":41.0}' AND max_disk_percent=41"),
              2);
}

TEST_F(HealthSamples, ConsecutiveSamplesFormOneRunOnlyWithinTheGap) {
    rule("cpu_percent", "gt", 50, 3);
    std::vector<std::size_t> fired;
    const auto step = [&](std::chrono::seconds apart) {
        clock.set_wall(clock.wall_now() + apart);
        fired.push_back(record(snapshot(80), 120).size());
    };
    step(0s);
    step(60s);
    step(60s);   // the third crossing sample in a row
    step(121s);  // after a hole: the run starts again
    step(60s);
    step(60s);
    EXPECT_EQ(fired, (std::vector<std::size_t>{0, 0, 1, 0, 0, 1}));
}

TEST_F(HealthSamples, TwoSamplesDoNotMakeARunOfThree) {
    rule("cpu_percent", "gt", 50, 3);
    EXPECT_TRUE(record(snapshot(80)).empty());
    clock.set_wall(clock.wall_now() + 60s);
    EXPECT_TRUE(record(snapshot(80)).empty());
}

TEST_F(HealthSamples, ValuesComparisonsAndMessages) {
    rule("max_disk_percent", "lt", 1);
    rule("failed_services", "gte", 1);
    rule("cpu_percent", "gt", 90);
    rule("host_unreachable", "gte", 3);
    HealthSnapshot s = snapshot(93.25);
    s.disks.clear();
    s.failed_services = {"nginx.service"};
    const auto fired = record(s);
    ASSERT_EQ(fired.size(), 3u);
    std::vector<std::string> messages;
    for (const auto& a : fired)
        messages.push_back(a.message);
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"CPU above 90 % (now 93.3 %) on alpha",
                                                  "Failed services at or above 1 (now 1) on alpha",
                                                  "Fullest disk below 1 % (now 0 %) on alpha"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_history WHERE disks_json IS NULL"), 1);

    EXPECT_FALSE(matches_threshold(rule("cpu_percent", "lt", 5), NAN));
}

TEST_F(HealthSamples, ACpuRuleInCooldownRaisesNothing) {
    rule("cpu_percent", "gt", 50, 1, 600);
    EXPECT_EQ(record(snapshot(80)).size(), 1u);
    clock.set_wall(clock.wall_now() + 60s);
    EXPECT_TRUE(record(snapshot(80)).empty());
    EXPECT_EQ(samples(), 2);
}

TEST_F(HealthSamples, DiskForecastRulesNameTheSoonestFullMount) {
    // Six days of hourly samples rising a point a day: "/data" reaches 100 % in 13.2 days,
    // "/slow" in 30; the new sample carries the same line's value now.
    const auto at_age = [](double base, std::int64_t age) { return base - age / 86400.0; };
    for (std::int64_t age = 6 * 86400 + 60; age > 0; age -= 3600) {
        exec(fmt::format(
            "INSERT INTO health_history (server_id,sampled_at,cpu_percent,mem_percent,"
            "swap_percent,load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services,"
            "disks_json) VALUES ('alpha','{}',0,0,0,0,0,0,0,0,'{{\"/data\":{},\"/slow\":{}}}')",
            stored(clock.wall_now() - std::chrono::seconds(age)), at_age(86.8, age),
            at_age(70, age)));
    }
    rule("disk_full_days", "within", 14);
    rule("disk_full_days", "within", 13);
    HealthSnapshot s = snapshot();
    s.disks = {DiskInfo{.filesystem = "/dev/b", .used_kb = 868, .avail_kb = 132, .mount = "/data"},
               DiskInfo{.filesystem = "/dev/c", .used_kb = 700, .avail_kb = 300, .mount = "/slow"}};
    const auto fired = record(s);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(
        fired[0].message,
        "Disk /data full in about 13.2 days (high confidence; rule: within 14 days) on alpha");
    EXPECT_NEAR(fired[0].value, 13.2, 1e-6);
}

TEST_F(HealthSamples, TrimsTheHistoryAtMostHourly) {
    const auto seed = [&](int n) {
        exec("BEGIN");
        for (int i = 0; i < n; ++i)
            exec(fmt::format(
                "INSERT INTO health_history (server_id,sampled_at,cpu_percent,mem_percent,"
                "swap_percent,load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services) "
                "VALUES ('alpha','2025-01-01T00:{:02}:{:02}+00:00',0,0,0,0,0,0,0,0)",
                i / 60 % 60, i % 60));
        exec("COMMIT");
    };
    seed(20165);
    record(snapshot());
    EXPECT_EQ(samples(), 20160);
    seed(3);
    clock.advance(60s);
    record(snapshot());
    EXPECT_EQ(samples(), 20164);  // within the hour: no trim
    clock.advance(3600s);
    record(snapshot());
    EXPECT_EQ(samples(), 20160);
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_history WHERE sampled_at >= '2026'"), 3);
}

TEST_F(HealthSamples, ASampleDatedInTheFutureDoesNotStopRecording) {
    test::ScopedLog log;
    exec(fmt::format(
        "INSERT INTO health_history (server_id,sampled_at,cpu_percent,mem_percent,swap_percent,"
        "load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services) VALUES "
        "('alpha','{}',80,0,0,0,0,0,0,0)",
        stored(clock.wall_now() + 3600s)));
    rule("cpu_percent", "gt", 50, 2);
    EXPECT_TRUE(record(snapshot(80)).empty());  // its pair with the future sample does not count
    EXPECT_EQ(samples(), 2);
    EXPECT_NE(log.text().find("health samples: the newest sample of server alpha is dated after "
                              "now (2026-03-10T13:00:00+00:00 > 2026-03-10T12:00:00+00:00); "
                              "recording goes on"),
              std::string::npos);
}

TEST_F(HealthSamples, HistoryLimitsAndOrder) {
    for (int i = 0; i < 3; ++i) {
        record(snapshot(i));
        clock.set_wall(clock.wall_now() + 30s);
    }
    auto one = health_history(db, "alpha", 0);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().cpu_percent, 2);
    EXPECT_EQ(health_history(db, "alpha", -5)->size(), 1u);
    EXPECT_EQ(health_history(db, "alpha", 50000)->size(), 3u);
    EXPECT_TRUE(health_history(db, "beta", 10)->empty());
    EXPECT_EQ(records::write(one->front()),
              R"({"server_id":"alpha","sampled_at":"2026-03-10T12:01:00+00:00","cpu_percent":2,)"
              R"("mem_percent":0,"swap_percent":0,"load1":0,"net_rx_rate":0,"net_tx_rate":0,)"
              R"("max_disk_percent":41,"failed_services":0})");
}

TEST_F(HealthSamples, ReachabilityQueries) {
    const auto mine = rule("host_unreachable", "gte", 3);
    AlertRuleInput other;
    other.metric = "host_unreachable";
    other.comparison = "gte";
    other.threshold = 2;
    other.consecutive_samples = 1;
    other.cooldown_seconds = 60;
    other.enabled = true;
    other.server_id = "beta";
    ASSERT_TRUE(save_alert_rule(db, other, clock.wall_now()));
    other.server_id.reset();
    other.enabled = false;
    ASSERT_TRUE(save_alert_rule(db, other, clock.wall_now()));
    rule("cpu_percent", "gt", 5);
    const auto rules = reachability_rules(db, "alpha");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ(rules->front().id, mine.id);

    EXPECT_FALSE(*last_reachability_alert(db, mine.id, "alpha"));
    OperatorAlert down{.id = "a1",
                       .rule_id = mine.id,
                       .server_id = "alpha",
                       .metric = "host_unreachable",
                       .fired_at = stored(clock.wall_now())};
    ASSERT_TRUE(record_alert(db, down, clock.wall_now()));
    const auto last = last_reachability_alert(db, mine.id, "alpha");
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->metric, "host_unreachable");
    EXPECT_EQ((*last)->seen, stored(clock.wall_now()));
}

}  // namespace
}  // namespace klv::operations::alerts
