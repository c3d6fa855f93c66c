// Reconciliation passes and the supervisor against real servers, on the manual clock where time
// matters.

#include <future>

#include "store/redaction/redaction.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "tunnels/commands/supervisor.hpp"
#include "tunnels/commands/tunnel_world.hpp"
#include "tunnels/forward.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tunnel_resilience::TunnelFailure;
using tunnel_resilience::TunnelReconcileReport;

class Reconcile : public TunnelWorld {
  protected:
    Result<TunnelReconcileReport> pass(bool startup) {
        return tunnel_resilience::reconcile_shared(state->db, *manager, startup,
                                                   [this] { return paused; });
    }
    bool paused = false;
};

TEST_F(Reconcile, NothingSavedNothingRunningIsAllZeros) {
    serve_tunnels();
    auto r = pass(true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, TunnelReconcileReport{});
    EXPECT_EQ(records::write(*r),
              R"({"active":0,"restarted":0,"failed":0,"stopped":0,"failures":[]})");
}

TEST_F(Reconcile, StartUpAndReconnectRulesOrphansAndEndedTunnels) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    serve_tunnels();
    TcpPeer echo;
    // Running but not saved: stopped, not counted.
    auto server = [&] {
        auto c = state->db.lock();
        return *database::get_server(*c, "srv");
    }();
    auto orphan = tunnel("orphan", "dynamic", free_port());
    orphan.server_id = "srv";
    ASSERT_TRUE(manager->start_via(server, {}, orphan));

    plant_tunnel("ended", "srv", "local", free_port(), echo.port(), "active", 0);
    plant_tunnel("auto", "srv", "local", free_port(), echo.port(), "interrupted", 1);
    plant_tunnel("stopped", "srv", "local", free_port(), echo.port(), "stopped", 2);
    plant_tunnel("again", "srv", "local", free_port(), echo.port(), "failed", 3);
    plant_policy("auto", true, false);
    plant_policy("stopped", true, true);
    plant_policy("again", false, true);

    auto startup = pass(true);
    ASSERT_TRUE(startup) << startup.error().display();
    EXPECT_EQ(startup->active, 1u);
    EXPECT_EQ(startup->restarted, 1u);
    EXPECT_EQ(startup->failed, 2u);   // "ended" (now failed) and "again" (not autostart)
    EXPECT_EQ(startup->stopped, 1u);  // "stopped" is left alone at start-up
    EXPECT_TRUE(startup->failures.empty());
    EXPECT_EQ(status("ended"), "failed");
    EXPECT_EQ(status("auto"), "active");
    EXPECT_EQ(status("stopped"), "stopped");
    auto ids = manager->active_ids();
    EXPECT_EQ(ids, (std::vector<std::string>{"auto"}));

    // The port "again" listens on is taken only now: one chosen at the start could meanwhile be
    // handed by the kernel to another test's listener running beside this one.
    exec(fmt::format("UPDATE tunnels SET local_port = {} WHERE id = 'again'", free_port()));
    auto reconnect = pass(false);
    ASSERT_TRUE(reconnect);
    EXPECT_EQ(reconnect->restarted, 1u);  // "again"
    EXPECT_EQ(reconnect->active, 2u);
    EXPECT_EQ(status("again"), "active");
    manager->shutdown();
}

TEST_F(Reconcile, PolicyRefusalAndUnloadableProfilesStopRunningTunnels) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    add_server("gone", sshd);
    serve_tunnels();
    TcpPeer echo;
    ASSERT_TRUE(call("tunnel_start",
                     {{"tunnel", tunnel_json("rem", "srv", "remote", free_port(), echo.port())}})
                    .ok);
    ASSERT_TRUE(call("tunnel_start",
                     {{"tunnel", tunnel_json("loc", "gone", "local", free_port(), echo.port())}})
                    .ok);
    exec("DELETE FROM servers WHERE id = 'gone'");
    OrgPolicy org;
    {
        auto db = state->db.lock();
        org.apply(*db, {{"tunnels.remote", false}});
    }
    auto r = pass(false);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->failed, 2u);
    EXPECT_EQ(r->active, 0u);
    ASSERT_EQ(r->failures.size(), 2u);
    std::map<std::string, std::string> reasons;
    for (const auto& f : r->failures)
        reasons[f.tunnel_id] = f.reason;
    // The reason is the policy's own refusal text.
    std::string refusal;
    {
        auto db = state->db.lock();
        refusal = policy::require_policy(*db, "tunnels.remote").error().message();
    }
    EXPECT_FALSE(refusal.empty());
    EXPECT_EQ(reasons["rem"], refusal);
    EXPECT_EQ(reasons["loc"].substr(0, 28), "server profile unavailable: ") << reasons["loc"];
    EXPECT_TRUE(manager->active_ids().empty());
    EXPECT_EQ(status("rem"), "failed");
    EXPECT_EQ(status("loc"), "failed");
    // No back-off for either: nothing failed to start.
    EXPECT_EQ(manager->retries().size(), 0u);
}

TEST_F(Reconcile, ATunnelWhoseBastionWasDeletedIsStopped) {
    Sshd target;
    Sshd bastion;
    TcpPeer echo;
    add_server("target", target);
    add_server("bastion", bastion);
    exec("INSERT INTO server_route_hops VALUES ('target', 0, 'bastion', 'x')");
    const auto hop = [&] {
        auto c = state->db.lock();
        return models::RouteHop::saved(*database::get_server(*c, "bastion"));
    }();
    auto key = [](const Sshd& s) {
        auto k = read_file(s.dir() / "hostkey.pub");
        while (!k.empty() && k.back() == '\n')
            k.pop_back();
        return k;
    };
    write_file(
        dir_ / "kh" / "known_hosts",
        host_identity::reached_name(bastion.host(), bastion.port(), ssh_manager::Route{}) + " " +
            key(bastion) + "\n" +
            host_identity::reached_name(target.host(), target.port(), ssh_manager::Route{hop}) +
            " " + key(target) + "\n",
        0600);
    serve_tunnels();
    const auto port = free_port();
    auto started = call("tunnel_start",
                        {{"tunnel", tunnel_json("via", "target", "local", port, echo.port())}});
    ASSERT_TRUE(started.ok) << started.text;
    ASSERT_EQ(round_trip(port, "via the bastion"), "via the bastion");
    exec("DELETE FROM servers WHERE id = 'bastion'");
    auto r = pass(false);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->failed, 1u);
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_EQ(r->failures[0].reason.substr(0, 28), "server profile unavailable: ")
        << r->failures[0].reason;
    EXPECT_TRUE(manager->active_ids().empty());
    EXPECT_EQ(status("via"), "failed");
}

TEST_F(Reconcile, RefusedKeyIsNeverRetriedUntilTunnelsReconcile) {
    Sshd sshd;
    trust({&sshd});
    // A key the server does not know.
    const auto other = dir_ / "other_key";
    ASSERT_EQ(
        run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()})
            .exit_code,
        0);
    add_server("srv", sshd.port(), sshd.user(), other);
    serve_tunnels();
    ScopedLog log;
    plant_tunnel("t", "srv", "dynamic", free_port(), std::nullopt, "failed");
    plant_policy("t", false, true);
    auto first = pass(false);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->failures.size(), 1u);
    EXPECT_NE(first->failures[0].reason.find("Permission denied"), std::string::npos)
        << first->failures[0].reason;
    auto second = pass(false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->failed, 1u);
    EXPECT_TRUE(second->failures.empty());  // not started again
    EXPECT_EQ(log.count("tunnel reconcile: tunnel t: "), 1u);
    auto third = call("tunnels_reconcile");
    ASSERT_TRUE(third.ok) << third.text;
    EXPECT_EQ(third.value["failures"].size(), 1u);  // a new chance, refused the same way
    // The cleared table made it a first failure again, so it is logged again.
    EXPECT_EQ(log.count("tunnel reconcile: tunnel t: "), 2u);
}

TEST_F(Reconcile, ARepeatedFailureIsWarnedOnceAndBacksOff) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    add_server("stall", stall.port(), "nobody", {});
    clock::testing::ManualClock clock;
    serve_tunnels(clock);
    ScopedLog log;
    plant_tunnel("t", "stall", "local", free_port(), 9, "failed");
    plant_policy("t", false, true);
    auto failing_pass = [&] {
        auto running = std::async(std::launch::async, [&] { return pass(false); });
        EXPECT_TRUE(clock.await_waiters(1));
        clock.advance(13s);
        return running.get();
    };
    auto first = failing_pass();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->failures.size(), 1u);
    // Inside the back-off nothing starts; once it has passed, the start fails the same way.
    auto waiting = pass(false);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->failures.empty());
    EXPECT_EQ(waiting->failed, 1u);
    clock.advance(10s);
    auto second = failing_pass();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->failures.size(), 1u);
    EXPECT_EQ(second->failures[0].reason, first->failures[0].reason);
    EXPECT_EQ(log.count("tunnel reconcile: tunnel t: SSH tunnel did not become ready"), 1u);
    EXPECT_EQ(manager->retries().state("t")->failures, 2u);
}

// Remote forwards: their readiness is ssh's own confirmation, which the stalling peer never gives.
// A local forward's readiness is a listener on its port, and over a pass of three rounds another
// program on the machine may come to listen on a port chosen free at the start (or the probe's
// connection may land on itself): that start then counts as ready and its ssh stays, a fifth
// child beside the next round's four.
TEST_F(Reconcile, AtMostFourStartsAtOnceAndALockStopsTheRest) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    add_server("stall", stall.port(), "nobody", {});
    clock::testing::ManualClock clock;
    serve_tunnels(clock);
    for (int i = 0; i < 12; ++i) {
        const std::string id = fmt::format("t{:02}", i);
        plant_tunnel(id, "stall", "remote", free_port(), 9, "failed", i);
        plant_policy(id, false, true);
    }
    auto running = std::async(std::launch::async, [&] { return pass(false); });
    std::size_t most = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(clock.await_waiters(4));
        most = std::max(most, ssh_children().size());
        EXPECT_LE(ssh_children().size(), 4u) << "round " << round;
        clock.advance(13s);
    }
    auto r = running.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->failed, 12u);
    EXPECT_EQ(r->failures.size(), 12u);
    EXPECT_EQ(most, 4u);
    for (const auto& f : r->failures)
        EXPECT_EQ(f.reason.substr(0, 49), "SSH tunnel did not become ready within 12 seconds")
            << f.tunnel_id;

    // Locked before the pass: every planned start is settled as paused (counted idle).
    manager->retries().clear();
    paused = true;
    auto locked = pass(false);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->failed, 12u);
    EXPECT_TRUE(locked->failures.empty());
    EXPECT_TRUE(ssh_children().empty());
}

// The workspace locks while the first four starts wait: they run to their end, and the pass
// begins no other start (those are counted idle, without a failure or a back-off). Remote
// forwards, as above: no listener of another program can make a start ready.
TEST_F(Reconcile, AWorkspaceLockDuringThePassStopsFurtherStarts) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    add_server("stall", stall.port(), "nobody", {});
    clock::testing::ManualClock clock;
    serve_tunnels(clock);
    for (int i = 0; i < 12; ++i) {
        const std::string id = fmt::format("t{:02}", i);
        plant_tunnel(id, "stall", "remote", free_port(), 9, "failed", i);
        plant_policy(id, false, true);
    }
    auto running = std::async(std::launch::async, [&] {
        return commands::tunnels::reconcile_tunnels_in_background(*state, *manager, false);
    });
    ASSERT_TRUE(clock.await_waiters(4));
    EXPECT_EQ(ssh_children().size(), 4u);
    set_locked(*state, true);
    clock.advance(13s);
    // Nothing else parks on the clock: no further start waits for readiness.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto r = running.get();
    set_locked(*state, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->failed, 12u);
    EXPECT_EQ(r->restarted, 0u);
    ASSERT_EQ(r->failures.size(), 4u);
    std::size_t backed_off = 0;
    for (int i = 0; i < 12; ++i) {
        const std::string id = fmt::format("t{:02}", i);
        EXPECT_EQ(status(id), "failed") << id;
        if (manager->retries().state(id)) ++backed_off;
    }
    EXPECT_EQ(backed_off, 4u);
    for (const auto& f : r->failures)
        EXPECT_EQ(f.reason.substr(0, 49), "SSH tunnel did not become ready within 12 seconds");
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(Reconcile, AUsersStopDuringThePassWins) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    add_server("stall", stall.port(), "nobody", {});
    clock::testing::ManualClock clock;
    serve_tunnels(clock);
    plant_tunnel("t", "stall", "local", free_port(), 9, "failed");
    plant_policy("t", false, true);
    auto running = std::async(std::launch::async, [&] { return pass(false); });
    ASSERT_TRUE(clock.await_waiters(1));  // the start waits for readiness
    ASSERT_TRUE(call("tunnel_stop", {{"id", "t"}}).ok);
    clock.advance(13s);
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stopped, 1u);
    EXPECT_EQ(r->failed, 0u);
    EXPECT_TRUE(r->failures.empty());
    EXPECT_EQ(status("t"), "stopped");
    EXPECT_FALSE(manager->retries().state("t"));  // no back-off for a stopped tunnel
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(Reconcile, OperatorBootstrapRunsTheStartUpPassOnce) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    serve_tunnels();
    TcpPeer echo;
    commands::tunnels::BOOTSTRAPPED = false;
    plant_tunnel("auto", "srv", "local", free_port(), echo.port(), "interrupted");
    plant_policy("auto", true, false);
    auto first = call("operator_bootstrap");
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.value["tunnel_reconcile"]["restarted"], 1);
    manager->stop("auto");
    exec("UPDATE tunnels SET status = 'interrupted'");
    auto second = call("operator_bootstrap");
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.value["tunnel_reconcile"]["restarted"], 0);
    EXPECT_EQ(second.value["tunnel_reconcile"]["stopped"], 1);
    EXPECT_TRUE(commands::tunnels::BOOTSTRAPPED);
    commands::tunnels::BOOTSTRAPPED = false;
}

class Supervisor : public Reconcile {
  protected:
    void TearDown() override {
        tunnel_supervisor::stop();
        commands::tunnels::BOOTSTRAPPED = false;
        Reconcile::TearDown();
    }
    // Waits until the supervisor has run `n` passes and parked again.
    bool parked_after(std::uint64_t n) {
        return eventually([&] { return tunnel_supervisor::passes() == n && clock.waiters() == 1; },
                          30s, 1ms);
    }
    clock::testing::ManualClock clock;
};

TEST_F(Supervisor, WaitsFollowThePolicies) {
    serve_tunnels(clock);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::uint32_t>> reconnect;  // stored intervals
        std::chrono::seconds wait;
    };
    const std::vector<Case> cases = {
        {"no policies", {}, 60s},
        {"30 and 300", {{"a", 30}, {"b", 300}}, 30s},
        {"stored 0", {{"a", 0}}, 5s},
        {"stored 3", {{"a", 3}}, 5s},
    };
    commands::tunnels::BOOTSTRAPPED = false;
    ASSERT_TRUE(tunnel_supervisor::spawn(registry, clock));
    ASSERT_TRUE(parked_after(1));  // the start-up pass
    std::uint64_t passes = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM tunnel_policies");
        exec("DELETE FROM tunnels");
        for (const auto& [id, interval] : c.reconnect) {
            plant_tunnel(id, "srv", "dynamic", 1, std::nullopt, "stopped");
            exec(fmt::format("INSERT INTO tunnel_policies VALUES ('{}', 0, 1, {}, 'x')", id,
                             interval));
        }
        // The recheck ends the current wait at once and is followed by a pass.
        tunnel_supervisor::recheck();
        ASSERT_TRUE(parked_after(++passes));
        EXPECT_EQ(tunnel_supervisor::last_wait(), c.wait);
        const auto waits_before = tunnel_supervisor::waits();
        clock.advance(c.wait);
        if (c.reconnect.empty()) {
            // Without reconnect policies the routine pass is skipped: the next wait begins
            // with no pass.
            ASSERT_TRUE(eventually(
                [&] {
                    return tunnel_supervisor::waits() == waits_before + 1 && clock.waiters() == 1;
                },
                30s, 1ms));
            EXPECT_EQ(tunnel_supervisor::last_wait(), 60s);
            EXPECT_EQ(tunnel_supervisor::passes(), passes);
        } else {
            ASSERT_TRUE(parked_after(++passes));
        }
    }
}

TEST_F(Supervisor, PollsWhileLockedAndPassesAfterUnlock) {
    serve_tunnels(clock);
    set_locked(*state, true);
    ASSERT_TRUE(tunnel_supervisor::spawn(registry, clock));
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 30s, 1ms));
    EXPECT_EQ(tunnel_supervisor::last_wait(), 2s);
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }, 30s, 1ms));
    EXPECT_EQ(tunnel_supervisor::passes(), 0u);
    set_locked(*state, false);
    clock.advance(2s);
    ASSERT_TRUE(parked_after(1));
    EXPECT_EQ(tunnel_supervisor::last_wait(), 60s);
}

TEST_F(Supervisor, AfterAnEarlierBootstrapTheFirstPassUsesTheReconnectRule) {
    serve_tunnels(clock);
    // Autostart only, and not running: only a start-up pass would start it.
    plant_tunnel("t", "srv", "dynamic", 1, std::nullopt, "interrupted");
    plant_policy("t", true, false);
    commands::tunnels::BOOTSTRAPPED = true;
    ASSERT_TRUE(tunnel_supervisor::spawn(registry, clock));
    ASSERT_TRUE(parked_after(1));
    EXPECT_EQ(status("t"), "interrupted");
    EXPECT_TRUE(manager->active_ids().empty());
}

// The exit's order: the supervisor told to stop, the manager shut down, the thread joined. A
// start in progress ends at its next poll and nothing is left running.
TEST_F(Supervisor, TheExitEndsAPassInProgressWithNoChildLeft) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    add_server("stall", stall.port(), "nobody", {});
    serve_tunnels(clock);
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        plant_tunnel(id, "stall", "local", free_port(), 9, "interrupted");
        plant_policy(id, true, false);
    }
    commands::tunnels::BOOTSTRAPPED = false;
    ASSERT_TRUE(tunnel_supervisor::spawn(registry, clock));
    ASSERT_TRUE(clock.await_waiters(4));  // four starts wait for readiness
    tunnel_supervisor::request_stop();
    manager->shutdown();
    clock.advance(50ms);  // their next poll
    tunnel_supervisor::stop();
    EXPECT_EQ(tunnel_supervisor::passes(), 1u);
    EXPECT_TRUE(ssh_children().empty());
    // The two not begun were settled as paused: nothing else started.
    EXPECT_TRUE(manager->active_ids().empty());
    auto later = manager->start_via(
        *[&] {
            auto c = state->db.lock();
            return std::make_optional(*database::get_server(*c, "stall"));
        }(),
        {}, tunnel("z", "local", free_port(), 9));
    ASSERT_FALSE(later);
    EXPECT_TRUE(tunnel_manager::is_superseded(later.error()));
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(Supervisor, AfterARestartAnAutostartTunnelLeftActiveIsStartedFirst) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    TcpPeer echo;
    serve_tunnels(clock);
    const auto port = free_port();
    // What start-up leaves of a tunnel that was active when the application ended.
    plant_tunnel("t", "srv", "local", port, echo.port(), "interrupted");
    plant_policy("t", true, false);
    ASSERT_TRUE(tunnel_supervisor::spawn(registry, clock));
    // The start holds 300 ms after the listener answers, on the manual clock, which moves only
    // once ssh listens (ssh's own start takes real time).
    auto listening = [&] {
        auto addresses = tunnel_manager::resolve_tcp("127.0.0.1", port);
        return !addresses.empty() && tunnel_manager::local_listener_ready(addresses[0]);
    };
    ASSERT_TRUE(eventually(
        [&] {
            if (tunnel_supervisor::passes() == 1) return true;
            if (clock.waiters() == 1 && listening()) clock.advance(50ms);
            return false;
        },
        30s, 1ms));
    EXPECT_EQ(status("t"), "active");
    EXPECT_EQ(round_trip(port, "after restart"), "after restart");
    manager->shutdown();
}

}  // namespace
}  // namespace klv::test
