// The monitor's host over the real application state: probes through a loopback sshd (a key
// login, an account without the key, a closed port, a listener that never answers), a policy
// refusal, the stop of a pass with six probes in flight, and the thread's wake and start.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatch/ssh_world.hpp"
#include "base/threads.hpp"
#include "network/tls_checks/tls_checks.hpp"
#include "network/tls_probe.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/health/fired.hpp"
#include "operations/health/health_state.hpp"
#include "operations/health/monitor/monitor.hpp"
#include "operations/health/wake.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/settings/settings_store.hpp"
#include "support/silent_server.hpp"
#include "support/sshd.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using health_monitor::CheckOutcome;
using K = CheckOutcome::Kind;

class AppHostTest : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(60)));
        health_monitor::testing::reset();
        fired_alerts::reactions().clear();
        health = std::make_shared<HealthState>(clock);
        registry.manage(health);
        host = std::make_unique<health_monitor::AppHost>(registry, *state, clock);
    }
    void TearDown() override {
        health_monitor::testing::set_probe_limit(std::nullopt);
        health_monitor::testing::reset();
        fired_alerts::reactions().clear();
        SshCommandWorld::TearDown();
    }
    // A saved server signing in as `user` with the test key to 127.0.0.1:`port`.
    models::Server saved(const std::string& id, std::uint16_t port, const std::string& user,
                         const std::string& key) {
        {
            auto db = state->db.lock();
            auto st = db->prepare(
                "INSERT INTO servers (id, name, host, port, username, private_key_path, "
                "created_at, updated_at) VALUES (?1, ?1, '127.0.0.1', CAST(?2 AS INTEGER), ?3, "
                "?4, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            EXPECT_TRUE(st);
            EXPECT_TRUE(st->bind(1, id));
            EXPECT_TRUE(st->bind(2, std::to_string(port)));
            EXPECT_TRUE(st->bind(3, user));
            EXPECT_TRUE(st->bind(4, key));
            EXPECT_TRUE(st->run());
        }
        auto db = state->db.lock();
        return database::get_server(*db, id).value();
    }
    void monitor_on() {
        auto db = state->db.lock();
        auto s = database::load_settings(*db).value_or(settings::AppSettings{});
        s.background_health_enabled = true;
        ASSERT_TRUE(database::save_settings(*db, s));
        operations::alerts::AlertRuleInput in;
        in.metric = "host_unreachable";
        in.comparison = "gte";
        in.threshold = 1;
        in.consecutive_samples = 1;
        in.cooldown_seconds = 3600;
        in.enabled = true;
        ASSERT_TRUE(operations::alerts::save_alert_rule(*db, in, clock.wall_now()));
    }

    clock::testing::SteppingClock clock;
    std::shared_ptr<HealthState> health;
    std::unique_ptr<health_monitor::AppHost> host;
};

TEST_F(AppHostTest, ProbesThroughTheLoopbackServer) {
    Sshd sshd;
    trust({&sshd});
    const std::string key = sshd.user_key().string();
    SilentServer silent;

    auto ok = host->check(saved("ok", sshd.port(), sshd.user(), key));
    EXPECT_EQ(ok.kind, K::Ok) << ok.reason;
    EXPECT_TRUE(health->sample_of("ok"));

    auto no_key = host->check(saved("nokey", sshd.port(), "klv-no-such-account", key));
    EXPECT_EQ(no_key.kind, K::Unreachable);
    EXPECT_NE(no_key.reason.find("Permission denied"), std::string::npos) << no_key.reason;

    auto closed = host->check(saved("closed", free_port(), sshd.user(), key));
    EXPECT_EQ(closed.kind, K::Unreachable);
    EXPECT_NE(closed.reason.find("Connection refused"), std::string::npos) << closed.reason;

    // The probes above finish by themselves; this one is cut at a shortened limit.
    health_monitor::testing::set_probe_limit(1s);
    auto hangs = host->check(saved("silent", silent.port(), sshd.user(), key));
    EXPECT_EQ(hangs.kind, K::Unreachable);
    EXPECT_EQ(hangs.reason, "no answer within 45 seconds");
}

TEST_F(AppHostTest, APolicyRefusalIsDenied) {
    Sshd sshd;
    trust({&sshd});
    saved("a", sshd.port(), sshd.user(), sshd.user_key().string());
    monitor_on();
    apply_policy({{"protocols.ssh", false}});
    health_monitor::pass(*host, clock.now());
    auto status = health_monitor::status(clock);
    ASSERT_EQ(status.hosts.size(), 1u);
    EXPECT_EQ(status.hosts[0].state, health_monitor::TrackState::denied);
    EXPECT_EQ(status.hosts[0].consecutive_failures, 0u);
    EXPECT_TRUE(status.hosts[0].last_error && !status.hosts[0].last_error->empty());
}

TEST_F(AppHostTest, AStopEndsSixProbesInFlightAtOnce) {
    std::vector<std::unique_ptr<SilentServer>> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(std::make_unique<SilentServer>());
        saved("s" + std::to_string(i), silent.back()->port(), "u", "/nonexistent-key");
    }
    monitor_on();
    auto pass =
        std::async(std::launch::async, [&] { return health_monitor::pass(*host, clock.now()); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto all_connected = [&] {
        for (const auto& s : silent)
            if (s->accepted() < 1) return false;
        return true;
    };
    while (!all_connected() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(all_connected());
    const auto asked = std::chrono::steady_clock::now();
    health_monitor::request_stop();
    ASSERT_EQ(pass.wait_for(1500ms), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
    // Nothing was recorded after the stop: every server is still pending.
    for (const auto& h : health_monitor::status(clock).hosts)
        EXPECT_EQ(h.state, health_monitor::TrackState::pending) << h.server_id;
    EXPECT_EQ(state->db.lock()->query_int64("SELECT COUNT(*) FROM operator_alerts").value_or(-1),
              0);
}

// A certificate check whose server accepts and never answers takes its whole limit (two minutes
// here); the health passes go on meanwhile, and a stop still ends it at once.
TEST_F(AppHostTest, ACertificateCheckThatNeverAnswersHoldsUpNoHealthPass) {
    SilentServer silent;
    saved("s", free_port(), "u", "/nonexistent-key");
    monitor_on();
    {
        auto db = state->db.lock();
        ASSERT_TRUE(
            tls_checks::insert(*db, {"s", "127.0.0.1", silent.port(), std::nullopt, false}));
    }
    commands::network::testing::set_http_limits(5s, 120s);
    clock::testing::ManualClock manual;
    auto cell = std::make_shared<health_monitor::WakeCell>();
    registry.manage(cell);
    ASSERT_TRUE(health_monitor::spawn(registry, manual));
    auto within = [](auto condition) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!condition() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return condition();
    };
    EXPECT_TRUE(within([&] { return silent.accepted() >= 1; }));
    const auto before = health_monitor::passes();
    for (std::uint64_t k = 1; k <= 2; ++k) {
        cell->wake();
        EXPECT_TRUE(within([&] { return health_monitor::passes() >= before + k; }))
            << "pass " << k << " waited for the certificate check";
    }
    const auto asked = std::chrono::steady_clock::now();
    health_monitor::stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    commands::network::testing::set_http_limits(5s, 12s);
}

TEST(MonitorThread, AWakeStartsTheNextPassAtOnce) {
    health_monitor::testing::reset();
    TempDir dir;
    auto state = open_app_state(dir);
    ASSERT_TRUE(state);  // locked: every pass is paused and waits 15 s
    dispatch::StateRegistry registry;
    registry.manage(state);
    clock::testing::ManualClock clock;
    auto cell = std::make_shared<health_monitor::WakeCell>();
    registry.manage(cell);
    ASSERT_TRUE(health_monitor::spawn(registry, clock));
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(health_monitor::passes(), 1u);
    EXPECT_EQ(health_monitor::status(clock).state, health_monitor::MonitorState::paused);
    cell->wake();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (health_monitor::passes() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(health_monitor::passes(), 2u) << "without the clock moving";
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(15s);
    while (health_monitor::passes() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(health_monitor::passes(), 3u);
    health_monitor::stop();
    health_monitor::testing::reset();
}

TEST(MonitorThread, ARefusedThreadLeavesTheMonitorOff) {
    health_monitor::testing::reset();
    dispatch::StateRegistry registry;
    registry.manage(std::make_shared<health_monitor::WakeCell>());
    threads::testing::fail_spawns_named("health-monitor");
    auto started = health_monitor::spawn(registry);
    threads::testing::fail_spawns_named(std::nullopt);
    EXPECT_FALSE(started);
    EXPECT_EQ(health_monitor::status(clock::system()).state, health_monitor::MonitorState::off);
}

}  // namespace
}  // namespace klv::test
