// The monitor's schedule and bookkeeping on a fake host over a real SQLite file, on a manual
// clock: back-off, the Tracker's table, the state table, the reachability alerts, alerts held
// while the workspace is locked, offline detection and the health-check and TLS passes.
#include "operations/health/monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatch/command_world.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "base/time.hpp"
#include "models/record.hpp"
#include "network/tls_checks/tls_checks.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/health/checks/health_checks.hpp"
#include "operations/health/wake.hpp"
#include "store/settings/settings_store.hpp"
#include "support/loopback_listener.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "support/sshd.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using health_monitor::CheckOutcome;
using health_monitor::MonitorState;
using health_monitor::TrackState;
using operations::alerts::OperatorAlert;

class FakeHost final : public health_monitor::MonitorHost {
  public:
    FakeHost(SharedDatabase& db, clock::Clock& clock) : db_(&db), clock_(&clock) {}

    CheckOutcome check(const models::Server& server) override {
        std::lock_guard lock(mutex);
        checked.push_back(server.id);
        if (lock_during_probes) locked = true;
        auto it = outcomes.find(server.id);
        return it == outcomes.end() ? CheckOutcome::failed("no script") : it->second;
    }
    void deliver(const std::string& label, const std::vector<OperatorAlert>& alerts) override {
        std::lock_guard lock(mutex);
        delivered.emplace_back(label, alerts);
    }
    bool paused() override { return locked.load(); }
    void changed(bool alerts) override {
        std::lock_guard lock(mutex);
        changes.push_back(alerts);
    }
    void run_linked_runbooks(const std::vector<OperatorAlert>& alerts) override {
        std::lock_guard lock(mutex);
        runbooks.push_back(alerts);
    }
    SharedDatabase& db() override { return *db_; }
    clock::Clock& clock() override { return *clock_; }
    std::optional<std::string> account_origin() override { return origin; }

    std::mutex mutex;
    std::map<std::string, CheckOutcome> outcomes;
    std::vector<std::string> checked;
    std::vector<std::pair<std::string, std::vector<OperatorAlert>>> delivered;
    std::vector<bool> changes;
    std::vector<std::vector<OperatorAlert>> runbooks;
    std::atomic<bool> locked{false};
    bool lock_during_probes = false;
    std::optional<std::string> origin;

  private:
    SharedDatabase* db_;
    clock::Clock* clock_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    return free_port();
}

class Monitor : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        health_monitor::testing::reset();
        host = std::make_unique<FakeHost>(state->db, clock);
        host->origin = "https://127.0.0.1:" + std::to_string(closed_port());
    }
    void TearDown() override { health_monitor::testing::reset(); }

    void settings(bool enabled, std::uint32_t interval = 60) {
        auto db = state->db.lock();
        auto s = database::load_settings(*db).value_or(settings::AppSettings{});
        s.background_health_enabled = enabled;
        s.background_health_interval_secs = interval;
        ASSERT_TRUE(database::save_settings(*db, s));
    }
    void server(const std::string& id, const std::string& protocols = R"(["ssh"])") {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, protocols_json, created_at, "
            "updated_at) VALUES (?1, ?1, '127.0.0.1', 22, 'u', ?2, '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, id));
        ASSERT_TRUE(st->bind(2, protocols));
        ASSERT_TRUE(st->run());
    }
    std::string rule(const std::string& metric, double threshold,
                     std::optional<std::string> server_id = std::nullopt,
                     std::uint32_t cooldown = 3600) {
        operations::alerts::AlertRuleInput in;
        in.server_id = server_id;
        in.metric = metric;
        in.comparison = "gte";
        in.threshold = threshold;
        in.consecutive_samples = 1;
        in.cooldown_seconds = cooldown;
        in.enabled = true;
        auto db = state->db.lock();
        auto saved = operations::alerts::save_alert_rule(*db, in, clock.wall_now());
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().display());
        return saved ? saved->id : "";
    }
    std::chrono::seconds run_pass() { return health_monitor::pass(*host, clock.now()); }
    std::vector<std::string> stored_messages() {
        std::vector<std::string> out;
        auto db = state->db.lock();
        auto alerts = operations::alerts::alerts(*db, 1000);
        if (alerts)
            for (auto it = alerts->rbegin(); it != alerts->rend(); ++it)
                out.push_back(it->message);
        return out;
    }
    health_monitor::HostTrack track(const std::string& id) {
        auto& t = health_monitor::tracker();
        std::lock_guard lock(t.mutex);
        return t.hosts.at(id);
    }

    clock::testing::ManualClock clock;
    std::unique_ptr<FakeHost> host;
};

// ---- pure helpers --------------------------------------------------------------------------

TEST(MonitorSchedule, BackoffGrowsToItsCeiling) {
    struct Case {
        std::int64_t base;
        std::uint32_t failures;
        std::int64_t want;
    };
    for (const auto& c : std::vector<Case>{{60, 0, 60},
                                           {60, 1, 60},
                                           {60, 2, 120},
                                           {60, 3, 240},
                                           {60, 4, 480},
                                           {60, 5, 900},
                                           {60, 4294967295u, 900},
                                           {1800, 10, 1800},
                                           {30, 17, 900}})
        EXPECT_EQ(health_monitor::backoff(std::chrono::seconds(c.base), c.failures).count(), c.want)
            << c.base << " s, " << c.failures << " failures";
}

TEST(MonitorSchedule, ReasonKeepsTheLastLineShortAndMasked) {
    EXPECT_EQ(health_monitor::reason("a\nb\n\n  \n"), "b");
    EXPECT_EQ(health_monitor::reason("first\r\nsecond  \r\n"), "second");
    EXPECT_EQ(health_monitor::reason(""), "");
    const std::string long_line(300, 'x');
    EXPECT_EQ(health_monitor::reason(long_line), std::string(239, 'x') + "\u2026");
    EXPECT_EQ(health_monitor::reason(std::string(240, 'y')), std::string(240, 'y'));
    // Counted in characters, not bytes.
    std::string accents;
    for (int i = 0; i < 241; ++i)
        accents += "\u00e9";
    const auto cut = health_monitor::reason(accents);
    EXPECT_EQ(cut.size(), 239 * 2 + 3);
}

TEST(MonitorSchedule, DowntimeTexts) {
    for (const auto& [secs, text] :
         std::vector<std::pair<std::int64_t, std::string>>{{0, "0 s"},
                                                           {59, "59 s"},
                                                           {60, "1 min"},
                                                           {3599, "59 min"},
                                                           {3600, "1 h"},
                                                           {3659, "1 h"},
                                                           {3660, "1 h 1 min"},
                                                           {5400, "1 h 30 min"}})
        EXPECT_EQ(health_monitor::downtime_text(secs), text);
}

TEST(MonitorSchedule, ConnectionNotesOfProbeRuns) {
    ssh_manager::RemoteRun refused;
    refused.exit_code = 255;
    refused.stderr_text = "ssh: connect to host 127.0.0.1 port 9: Connection refused\n";
    EXPECT_EQ(health_monitor::ssh_connect_failure(refused),
              "ssh: connect to host 127.0.0.1 port 9: Connection refused");
    ssh_manager::RemoteRun silent;
    silent.exit_code = 255;
    silent.stderr_text = "  \n";
    EXPECT_EQ(health_monitor::ssh_connect_failure(silent), "ssh could not connect");
    ssh_manager::RemoteRun timed_out;
    timed_out.exit_code = -1;
    timed_out.interrupted = true;
    timed_out.stderr_text = "partial\nRemote command exceeded its execution timeout.\n";
    EXPECT_EQ(health_monitor::ssh_connect_failure(timed_out), "no answer within 45 seconds");
    ssh_manager::RemoteRun failed_remotely;
    failed_remotely.exit_code = 1;
    failed_remotely.stderr_text = "sh: broken\n";
    EXPECT_EQ(health_monitor::ssh_connect_failure(failed_remotely), std::nullopt);
}

TEST(MonitorSchedule, BatchLabels) {
    auto alert = [](std::string server) {
        OperatorAlert a;
        a.server_id = std::move(server);
        return a;
    };
    EXPECT_FALSE(health_monitor::batch({}));
    auto one = health_monitor::batch({{2, "web", {alert("w"), alert("w")}}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, "web");
    EXPECT_EQ(one->second.size(), 2u);
    auto three = health_monitor::batch(
        {{5, "c", {alert("c")}}, {1, "a", {alert("a")}}, {3, "b", {alert("b")}}});
    ASSERT_TRUE(three);
    EXPECT_EQ(three->first, "3 servers");
    ASSERT_EQ(three->second.size(), 3u);
    EXPECT_EQ(three->second[0].server_id, "a");
    EXPECT_EQ(three->second[2].server_id, "c");
}

TEST(MonitorSchedule, OriginEndpoints) {
    using E = std::optional<std::pair<std::string, std::uint16_t>>;
    EXPECT_EQ(health_monitor::origin_endpoint("https://account.example.com"),
              E(std::pair{std::string("account.example.com"), std::uint16_t{443}}));
    EXPECT_EQ(health_monitor::origin_endpoint("https://127.0.0.1:8443/"),
              E(std::pair{std::string("127.0.0.1"), std::uint16_t{8443}}));
    EXPECT_EQ(health_monitor::origin_endpoint("https://[::1]:9000"),
              E(std::pair{std::string("::1"), std::uint16_t{9000}}));
    EXPECT_EQ(health_monitor::origin_endpoint(std::nullopt), std::nullopt);
    EXPECT_EQ(health_monitor::origin_endpoint("not an origin"), std::nullopt);
    EXPECT_EQ(health_monitor::origin_endpoint("https://host/path"), std::nullopt);
}

TEST(MonitorSchedule, EndpointReachableOnLoopback) {
    LoopbackListener listener({.backlog = 4});
    EXPECT_TRUE(health_monitor::endpoint_reachable("127.0.0.1", listener.port(), 3s));
    listener.close();
    EXPECT_FALSE(health_monitor::endpoint_reachable("127.0.0.1", closed_port(), 3s));
    EXPECT_FALSE(health_monitor::endpoint_reachable("name.invalid", 443, 3s));
}

TEST(MonitorSchedule, TrackerRecordsEachOutcome) {
    health_monitor::Tracker t;
    const auto start = clock::Mono::time_point(1000s);
    const auto now = clock::Wall::time_point(2000s);
    struct Case {
        CheckOutcome outcome;
        std::uint32_t before;
        std::uint32_t after;
        TrackState state;
        std::chrono::seconds due;
    };
    const std::vector<Case> cases = {
        {CheckOutcome::ok({}), 3, 0, TrackState::ok, 60s},
        {CheckOutcome::unreachable("down"), 1, 2, TrackState::unreachable, 120s},
        {CheckOutcome::failed("bad"), 2, 3, TrackState::failing, 240s},
        {CheckOutcome::denied("no"), 4, 0, TrackState::denied, 60s},
        {CheckOutcome::skipped(), 2, 2, TrackState::unreachable, 0s},
        {CheckOutcome::unreachable("x"), 4294967295u, 4294967295u, TrackState::unreachable, 900s},
    };
    for (const auto& c : cases) {
        health_monitor::HostTrack h;
        h.state = TrackState::unreachable;
        h.consecutive_failures = c.before;
        h.last_error = "earlier";
        t.hosts["s"] = h;
        EXPECT_EQ(t.record("s", c.outcome, start, now), c.after);
        const auto& got = t.hosts["s"];
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.next_due, start + c.due);
        using K = CheckOutcome::Kind;
        if (c.outcome.kind == K::Skipped) {
            EXPECT_EQ(got.last_error, "earlier");
            EXPECT_FALSE(got.last_checked_at);
        } else {
            EXPECT_EQ(got.last_checked_at, now);
            EXPECT_EQ(got.last_error,
                      c.outcome.kind == K::Ok ? std::nullopt : std::optional(c.outcome.reason));
            EXPECT_EQ(got.last_success_at.has_value(), c.outcome.kind == K::Ok);
        }
    }
    EXPECT_EQ(t.record("missing", CheckOutcome::failed("x"), start, now), 0u);
}

TEST(MonitorSchedule, DueOrderAndIntervalChanges) {
    health_monitor::Tracker t;
    const auto start = clock::Mono::time_point(10000s);
    t.track({"c", "a", "b"}, start);
    t.hosts["c"].next_due = start - 5s;
    EXPECT_EQ(t.due(start), (std::vector<std::string>{"c", "a", "b"}));
    // 300 s to 30 s brings every next check forward; 30 s to 300 s moves none back.
    t.interval = 300s;
    for (auto& [id, h] : t.hosts)
        h.next_due = start + 300s;
    t.apply_interval(30s, start);
    for (const auto& [id, h] : t.hosts)
        EXPECT_EQ(h.next_due, start + 30s) << id;
    t.apply_interval(300s, start);
    for (const auto& [id, h] : t.hosts)
        EXPECT_EQ(h.next_due, start + 30s) << id;
    EXPECT_EQ(t.sleep_after(start), 15s);
    EXPECT_EQ(t.sleep_after(start + 20s), 10s);
    EXPECT_EQ(t.sleep_after(start + 40s), 1s);
}

// ---- passes on the fake host ---------------------------------------------------------------

TEST_F(Monitor, StatusOfAFreshStartAndWhilePaused) {
    auto fresh = records::write(health_monitor::status(clock));
    EXPECT_EQ(fresh, R"({"state":"off","interval_secs":60,"last_pass_at":null,"hosts":[],)"
                     R"("device_offline_since":null})");
    settings(true);
    server("a");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("down");
    run_pass();
    auto running = health_monitor::status(clock);
    ASSERT_EQ(running.hosts.size(), 1u);
    EXPECT_TRUE(running.hosts[0].next_check_at);
    host->locked = true;
    run_pass();
    auto paused = health_monitor::status(clock);
    EXPECT_EQ(paused.state, MonitorState::paused);
    ASSERT_EQ(paused.hosts.size(), 1u);
    EXPECT_FALSE(paused.hosts[0].next_check_at);
    EXPECT_EQ(paused.hosts[0].last_error, "down");
}

TEST_F(Monitor, StateTable) {
    EXPECT_EQ(run_pass(), 15s);  // settings default: off
    EXPECT_EQ(health_monitor::status(clock).state, MonitorState::off);
    settings(true);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_pass(), 15s);
    EXPECT_EQ(health_monitor::status(clock).state, MonitorState::no_rules);
    EXPECT_EQ(host->changes, std::vector<bool>{false}) << "no_rules is told once";
    // Only servers with "ssh" and a rule that is not about certificates or checks.
    server("a");
    server("b", R"(["rdp"])");
    server("c");
    rule("tls_certificate", 14);
    rule("check_failed", 1);
    rule("cpu_percent", 90, "c");
    run_pass();
    auto running = health_monitor::status(clock);
    EXPECT_EQ(running.state, MonitorState::running);
    ASSERT_EQ(running.hosts.size(), 1u);
    EXPECT_EQ(running.hosts[0].server_id, "c");
    host->locked = true;
    run_pass();
    EXPECT_EQ(health_monitor::status(clock).state, MonitorState::paused);
    host->locked = false;
    settings(false);
    run_pass();
    auto off = health_monitor::status(clock);
    EXPECT_EQ(off.state, MonitorState::off);
    EXPECT_TRUE(off.hosts.empty());
}

TEST_F(Monitor, AFailingRuleQueryLeavesTheStateAlone) {
    ScopedLog log;
    settings(true);
    server("a");
    rule("cpu_percent", 90);
    host->outcomes["a"] = CheckOutcome::failed("x");
    run_pass();
    ASSERT_TRUE(state->db.lock()->exec("DROP TABLE alert_rules"));
    const auto changes = host->changes.size();
    EXPECT_EQ(run_pass(), 15s);
    EXPECT_EQ(health_monitor::status(clock).state, MonitorState::running);
    EXPECT_EQ(host->changes.size(), changes);
    EXPECT_EQ(log.count("health monitor: could not read the alert rules: "), 1u);
}

// The recovery counts the checks that failed in that outage, though the cooldown kept the
// unreachable alert at its first count, and its value is the downtime, never a count of checks.
TEST_F(Monitor, TheRecoveryCountsTheFailedChecksOfItsOutage) {
    settings(true);
    server("a");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    for (int i = 0; i < 4; ++i) {
        run_pass();
        clock.advance(15min);
    }
    EXPECT_EQ(stored_messages(),
              std::vector<std::string>{"Unreachable after 1 failed check in a row on a: refused"});
    host->outcomes["a"] = CheckOutcome::ok({});
    run_pass();
    auto db = state->db.lock();
    auto alerts = operations::alerts::alerts(*db, 10);
    ASSERT_TRUE(alerts);
    ASSERT_EQ(alerts->size(), 2u);
    EXPECT_EQ(alerts->front().message, "Reachable again on a after 1 h and 4 failed checks");
    EXPECT_EQ(alerts->front().value, 3600);
}

TEST_F(Monitor, UnreachableAtTheThresholdThenQuietForTheCooldown) {
    settings(true);
    server("a");
    rule("host_unreachable", 3);
    host->outcomes["a"] = CheckOutcome::unreachable("Connection refused");
    for (int i = 0; i < 2; ++i) {
        run_pass();
        clock.advance(15min);
    }
    EXPECT_TRUE(stored_messages().empty());
    run_pass();
    EXPECT_EQ(stored_messages(),
              std::vector<std::string>{
                  "Unreachable after 3 failed checks in a row on a: Connection refused"});
    ASSERT_EQ(host->delivered.size(), 1u);
    EXPECT_EQ(host->delivered[0].first, "a");
    ASSERT_EQ(host->runbooks.size(), 1u);
    // Within the hour nothing more is raised; after it, the next one.
    clock.advance(15min);
    run_pass();
    clock.advance(15min);
    run_pass();
    EXPECT_EQ(host->delivered.size(), 1u);
    clock.advance(31min);
    run_pass();
    EXPECT_EQ(host->delivered.size(), 2u);
}

TEST_F(Monitor, RecoveryIsStoredAcknowledgedWithItsDowntime) {
    settings(true);
    server("a");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    run_pass();
    clock.advance(90min);
    host->outcomes["a"] = CheckOutcome::ok({});
    run_pass();
    auto db = state->db.lock();
    auto alerts = operations::alerts::alerts(*db, 10);
    ASSERT_TRUE(alerts);
    ASSERT_EQ(alerts->size(), 2u);
    const auto& recovered = alerts->front();
    EXPECT_EQ(recovered.metric, "host_recovered");
    EXPECT_EQ(recovered.message, "Reachable again on a after 1 h 30 min and 1 failed check");
    EXPECT_EQ(recovered.acknowledged_at, recovered.fired_at);
    EXPECT_EQ(recovered.value, 5400);
    auto t = track("a");
    EXPECT_EQ(t.state, TrackState::ok);
    EXPECT_EQ(t.consecutive_failures, 0u);
}

TEST_F(Monitor, AlertsFiredWhileLockedAreHandedOnAtTheNextUnlockedPass) {
    settings(true);
    server("a");
    server("b");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    host->outcomes["b"] = CheckOutcome::failed("x");
    host->origin = "not an origin";
    host->lock_during_probes = true;
    run_pass();
    EXPECT_TRUE(host->delivered.empty());
    EXPECT_TRUE(host->runbooks.empty());
    EXPECT_EQ(stored_messages().size(), 1u) << "the alert is stored all the same";
    // The held alert goes out first at the next pass that delivers, without a late runbook run.
    host->lock_during_probes = false;
    host->locked = false;
    host->outcomes["a"] = CheckOutcome::failed("now failing");
    clock.advance(2min);
    run_pass();
    ASSERT_EQ(host->delivered.size(), 1u);
    EXPECT_EQ(host->delivered[0].first, "a");
    EXPECT_TRUE(host->runbooks.empty());
    // Nothing is held twice.
    clock.advance(2min);
    run_pass();
    EXPECT_EQ(host->delivered.size(), 1u);
}

TEST_F(Monitor, HeldAlertsAcknowledgedMeanwhileAreLeftOut) {
    settings(true);
    server("a");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    host->lock_during_probes = true;
    run_pass();
    ASSERT_TRUE(state->db.lock()->exec(
        "UPDATE operator_alerts SET acknowledged_at = '2026-01-01T00:00:00+00:00'"));
    host->lock_during_probes = false;
    host->locked = false;
    host->outcomes["a"] = CheckOutcome::failed("x");
    clock.advance(2min);
    run_pass();
    EXPECT_TRUE(host->delivered.empty());
}

TEST_F(Monitor, ADeviceOfflineIsOneAlertNotOnePerServer) {
    settings(true);
    server("a");
    server("b");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    host->outcomes["b"] = CheckOutcome::unreachable("refused");
    run_pass();
    EXPECT_TRUE(stored_messages().empty());
    ASSERT_EQ(host->delivered.size(), 1u);
    EXPECT_EQ(host->delivered[0].first, "This device");
    ASSERT_EQ(host->delivered[0].second.size(), 1u);
    EXPECT_EQ(host->delivered[0].second[0].message,
              "none of the 2 monitored servers could be reached: this device seems to be offline");
    EXPECT_TRUE(health_monitor::status(clock).device_offline_since);
    clock.advance(3min);
    run_pass();
    EXPECT_EQ(host->delivered.size(), 1u);
    // Back online: the mark goes.
    host->outcomes["a"] = CheckOutcome::failed("x");
    clock.advance(10min);
    run_pass();
    EXPECT_FALSE(health_monitor::status(clock).device_offline_since);
}

TEST_F(Monitor, WithoutAUsableOriginTheDeviceCountsAsOnline) {
    settings(true);
    server("a");
    server("b");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    host->outcomes["b"] = CheckOutcome::unreachable("refused");
    host->origin = std::nullopt;
    run_pass();
    EXPECT_EQ(stored_messages().size(), 2u);
    ASSERT_EQ(host->delivered.size(), 1u);
    EXPECT_EQ(host->delivered[0].first, "2 servers");
    EXPECT_FALSE(health_monitor::status(clock).device_offline_since);
}

TEST_F(Monitor, OneUnreachableServerRaisesItsOwnAlert) {
    settings(true);
    server("a");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    run_pass();
    EXPECT_EQ(stored_messages(),
              std::vector<std::string>{"Unreachable after 1 failed check in a row on a: refused"});
}

TEST_F(Monitor, AStoreFailureIsLoggedWithTheServer) {
    ScopedLog log;
    settings(true);
    server("a");
    rule("host_unreachable", 1);
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    ASSERT_TRUE(
        state->db.lock()->exec("CREATE TRIGGER no_alerts BEFORE INSERT ON operator_alerts BEGIN "
                               "SELECT RAISE(ABORT, 'disk full'); END"));
    run_pass();
    EXPECT_TRUE(host->delivered.empty());
    EXPECT_EQ(log.count("health monitor: could not record the check of server a: "), 1u);
}

TEST_F(Monitor, DueHealthChecksRunFromTheMonitor) {
    settings(true);
    server("a");
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        health_checks::HealthCheckInput in;
        in.server_id = "a";
        in.name = "port " + std::to_string(i);
        in.spec = health_checks::TcpSpec{"127.0.0.1", closed_port()};
        auto db = state->db.lock();
        auto saved = health_checks::insert(*db, in, clock.wall_now());
        ASSERT_TRUE(saved) << saved.error().display();
        ids.push_back(saved->id);
    }
    auto results = [&] {
        return state->db.lock()
            ->query_int64("SELECT COUNT(*) FROM health_check_results")
            .value_or(-1);
    };
    run_pass();
    EXPECT_EQ(results(), 8);
    EXPECT_EQ(health_monitor::status(clock).state, MonitorState::running);
    // Their results are stamped with the real time, so age them on the manual clock's terms.
    ASSERT_TRUE(
        state->db.lock()->exec("UPDATE health_check_results SET checked_at = '" +
                               time::format_rfc3339(clock.wall_now() - 59s, time::Fraction::kAuto,
                                                    time::Offset::kPlusZero) +
                               "'"));
    run_pass();
    EXPECT_EQ(results(), 8) << "59 s old: not due";
    clock.advance(1s);
    run_pass();
    EXPECT_EQ(results(), 16) << "60 s old: due";
}

TEST_F(Monitor, TlsChecksWithoutSshAndWhenDue) {
    settings(true);
    server("r", R"(["rdp"])");
    tls_checks::TlsCheckInput in;
    in.server_id = "r";
    in.host = "127.0.0.1";
    in.port = 443;
    in.from_server = true;
    std::string id;
    {
        auto db = state->db.lock();
        auto saved = tls_checks::insert(*db, in);
        ASSERT_TRUE(saved);
        id = saved->id;
    }
    health_monitor::tls_pass(*host);
    auto checked = [&] {
        auto db = state->db.lock();
        return tls_checks::get(*db, id).value();
    };
    auto first = checked();
    ASSERT_TRUE(first.last);
    EXPECT_EQ(first.last->detail, "this server has no SSH profile to run the check from");
    const auto stamp = [&](std::chrono::seconds ago) {
        ASSERT_TRUE(state->db.lock()->exec("UPDATE tls_checks SET checked_at = '" +
                                           time::format_rfc3339(clock.wall_now() - ago,
                                                                time::Fraction::kAuto,
                                                                time::Offset::kPlusZero) +
                                           "', detail = 'earlier'"));
    };
    stamp(21599s);
    health_monitor::tls_pass(*host);
    EXPECT_EQ(checked().last->detail, "earlier");
    stamp(21600s);
    health_monitor::tls_pass(*host);
    EXPECT_EQ(checked().last->detail, "this server has no SSH profile to run the check from");
    EXPECT_TRUE(host->checked.empty());
}

// A server an organisation grant provides is not reached over SSH for a certificate check once
// the grant has expired: the refusal is the check's failed result.
TEST_F(Monitor, ATlsCheckFromAServerNeedsAValidGrant) {
    OrgPolicy org;
    settings(true);
    constexpr const char* kGrant = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(
            std::string("INSERT INTO servers (id, name, host, username, environment, group_name, "
                        "created_at, updated_at, org_id, org_grant_id) VALUES ('g', 'g', "
                        "'127.0.0.1', 'u', 'production', 'Acme Corp', 'now', 'now', 'org', '") +
            kGrant + "')"));
        nlohmann::json grant = {{"id", kGrant},
                                {"org_id", kOrgId},
                                {"server_ref", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
                                {"linux_level", "user"},
                                {"status", "provisioned"},
                                {"expires_at", "2000-01-01T00:00:00Z"}};
        org.store(*db,
                  org.claims(*db, {{"server_access", {{"version", "1"}, {"grants", {grant}}}}}));
    }
    tls_checks::TlsCheckInput in;
    in.server_id = "g";
    in.host = "127.0.0.1";
    in.port = 443;
    in.from_server = true;
    std::string id;
    {
        auto db = state->db.lock();
        auto saved = tls_checks::insert(*db, in);
        ASSERT_TRUE(saved);
        id = saved->id;
    }
    health_monitor::tls_pass(*host);
    auto db = state->db.lock();
    auto checked = tls_checks::get(*db, id);
    ASSERT_TRUE(checked);
    ASSERT_TRUE(checked->last);
    EXPECT_EQ(checked->last->state, network_tools::TlsState::failed);
    EXPECT_NE(checked->last->detail.value_or("").find("Access ended"), std::string::npos)
        << checked->last->detail.value_or("");
}

TEST_F(Monitor, AlertsInAMaintenanceWindowAreStoredButNotDelivered) {
    settings(true);
    server("a");
    rule("host_unreachable", 1);
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(
            "INSERT INTO maintenance_windows (id, name, server_id, schedule_json, created_at, "
            "updated_at) VALUES ('mw', 'upgrade', 'a', "
            "'{\"kind\":\"once\",\"starts_at\":\"2025-12-31T00:00:00+00:00\","
            "\"ends_at\":\"2026-01-02T00:00:00+00:00\"}', 'now', 'now')"));
    }
    host->outcomes["a"] = CheckOutcome::unreachable("refused");
    run_pass();
    EXPECT_EQ(stored_messages().size(), 1u);
    EXPECT_TRUE(host->delivered.empty());
    EXPECT_TRUE(host->runbooks.empty());
    ASSERT_FALSE(host->changes.empty());
    EXPECT_TRUE(host->changes.back()) << "the stored alert is told to the page";
}

TEST_F(Monitor, SettingsSaveWakesTheMonitor) {
    commands::settings::clear_reactions();
    auto cell = std::make_shared<health_monitor::WakeCell>();
    health_monitor::register_reactions(cell);
    commands::settings::run_saved(settings::AppSettings{});
    EXPECT_EQ(cell->wakes(), 1u);
    commands::settings::clear_reactions();
}

}  // namespace
}  // namespace klv::test
