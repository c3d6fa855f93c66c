// The tunnel manager against a real loopback sshd: forwards that carry bytes, and each way a
// start can fail or be overtaken, with no ssh child left behind.

#include "tunnels/manager/tunnel_manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "support/loopback_listener.hpp"
#include "support/process.hpp"
#include "tunnels/manager/peers.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;

class TunnelManagerTest : public TunnelPeers {};

TEST_F(TunnelManagerTest, LocalDynamicAndRemoteForwardsCarryBytes) {
    Sshd sshd;
    trust({&sshd});
    TcpPeer echo;
    TunnelManager manager;
    const auto server = profile(sshd, "srv");

    const auto local_port = free_port();
    auto local = tunnel("local", "local", local_port, echo.port());
    auto started = manager.start_via(server, {}, local);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(round_trip(local_port, "through the local forward"), "through the local forward");

    const auto socks_port = free_port();
    auto dynamic = tunnel("dynamic", "dynamic", socks_port);
    started = manager.start_via(server, {}, dynamic);
    ASSERT_TRUE(started) << started.error().display();
    TcpPeer http(TcpPeer::Kind::http);
    auto curl = run_process({"/usr/bin/curl", "-s", "--max-time", "20", "--http0.9",
                             "--socks5-hostname", fmt::format("127.0.0.1:{}", socks_port),
                             fmt::format("http://localhost:{}/through-socks", http.port())});
    EXPECT_EQ(curl.out, "GET /through-socks HTTP/1.1") << curl.err;

    // A remote forward listens on the server (local_port names that side) and connects back
    // from here to the destination.
    const auto server_side = free_port();
    auto remote = tunnel("remote", "remote", server_side, echo.port());
    started = manager.start_via(server, {}, remote);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(round_trip(server_side, "back through the server"), "back through the server");

    auto ids = manager.active_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"dynamic", "local", "remote"}));
    EXPECT_EQ(manager.started_at().size(), 3u);
    EXPECT_TRUE(manager.last_errors().empty());
    manager.shutdown();
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(TunnelManagerTest, AServerBehindABastionGetsAWorkingForward) {
    Sshd target;
    Sshd bastion;
    TcpPeer echo;
    const auto hop = models::RouteHop::saved(profile(bastion, "bastion"));
    const ssh_manager::Route route{hop};
    trust_lines({line(bastion, {}), line(target, route)});
    auto server = profile(target, "target");
    TunnelManager manager;
    const auto port = free_port();
    auto t = tunnel("via", "local", port, echo.port());
    auto started = manager.start_via(server, route, t);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(round_trip(port, "through the bastion"), "through the bastion");
    manager.shutdown();
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(TunnelManagerTest, AnUntrustedHostKeyFailsForGood) {
    Sshd sshd;
    Sshd other;
    trust({&other});  // not this server's key
    TunnelManager manager;
    auto r = manager.start_via(profile(sshd, "srv"), {}, tunnel("h", "local", free_port(), 9));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("Host key verification failed"), std::string::npos)
        << r.error().display();
    EXPECT_TRUE(tunnel_manager::is_final_failure(r.error().display()));
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(TunnelManagerTest, TakenLocalPortFailsBeforeAnySshStarts) {
    TcpPeer holder;  // holds the port
    TunnelManager manager;
    models::Server server = bare_profile(1);  // never contacted
    auto t = tunnel("t", "local", holder.port(), 80);
    auto r = manager.start_via(server, {}, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("local port {} on 127.0.0.1 is already in use by another program",
                          holder.port()));
    EXPECT_EQ(manager.last_errors().at("t"), r.error().display());
    EXPECT_TRUE(ssh_children().empty());
    // An invalid definition is refused before anything and leaves no last error.
    auto bad = tunnel("u", "local", 0, 80);
    EXPECT_EQ(manager.start_via(server, {}, bad).error().display(),
              "local port must be between 1 and 65535");
    EXPECT_FALSE(manager.last_errors().contains("u"));
}

TEST_F(TunnelManagerTest, RefusedRemoteForwardShowsSshsErrorWithoutDebugLines) {
    Sshd sshd(SshdOptions{.extra_config = {"PermitListen none"}});
    trust({&sshd});
    TunnelManager manager;
    const auto port = free_port();
    auto t = tunnel("r", "remote", port, 9);
    auto r = manager.start_via(profile(sshd, "srv"), {}, t);
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    const std::string head = "SSH tunnel exited during startup with exit status: 255: ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(
        text.find(fmt::format("Error: remote port forwarding failed for listen port {}", port)),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("\ndebug"), std::string::npos) << text;
    EXPECT_EQ(text.find(": debug"), std::string::npos) << text;
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(TunnelManagerTest, StallingPeerTimesOutOnTheManualClock) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    clock::testing::ManualClock clock;
    TunnelManager manager(clock);
    auto t = tunnel("s", "local", free_port(), 80);
    auto start = std::async(std::launch::async,
                            [&] { return manager.start_via(bare_profile(stall.port()), {}, t); });
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(12s);
    // 12 s is not enough: the limit is 12.3 s.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(300ms);
    auto r = start.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().substr(0, 49),
              "SSH tunnel did not become ready within 12 seconds");
    EXPECT_TRUE(ssh_children().empty());
}

// A program that takes the forward's port after the check, while ssh is still connecting, is
// not taken for ssh's listener: the start fails with the port named, and no ssh is left.
TEST_F(TunnelManagerTest, APortTakenWhileSshConnectsIsNotTheForward) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    clock::testing::ManualClock clock;
    TunnelManager manager(clock);
    const auto port = free_port();
    auto t = tunnel("p", "local", port, 80);
    auto start = std::async(std::launch::async,
                            [&] { return manager.start_via(bare_profile(stall.port()), {}, t); });
    ASSERT_TRUE(clock.await_waiters(1));
    LoopbackListener other({.port = port, .backlog = 4});
    // Each pause of the start's loop is let go until it answers (well inside its 12 s).
    while (start.wait_for(0s) != std::future_status::ready) {
        if (clock.await_waiters(1, 10ms)) clock.advance(tunnel_manager::kPollInterval);
    }
    auto r = start.get();
    other.close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().substr(0, 64),
              fmt::format("local port {} on 127.0.0.1 is already in use by another program", port)
                  .substr(0, 64));
    EXPECT_TRUE(manager.started_at().empty());
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(TunnelManagerTest, KilledChildIsDroppedWithItsExitText) {
    Sshd sshd;
    trust({&sshd});
    TcpPeer echo;
    TunnelManager manager;
    auto t = tunnel("k", "local", free_port(), echo.port());
    ASSERT_TRUE(manager.start_via(profile(sshd, "srv"), {}, t));
    const auto pids = manager.child_pids();
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    // The child is gone once the kernel says so (on a busy machine that can take a while);
    // active_ids reaps it.
    EXPECT_TRUE(test::eventually([&] { return manager.active_ids().empty(); },
                                 std::chrono::seconds(20), std::chrono::milliseconds(1)));
    EXPECT_EQ(manager.last_errors().at("k").substr(0, 40),
              "SSH tunnel exited (signal: 9 (SIGKILL))");
    EXPECT_TRUE(manager.started_at().empty());
}

TEST_F(TunnelManagerTest, OvertakenStartsEndSupersededAndLeaveNoChild) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    const auto server = bare_profile(stall.port());
    struct Case {
        const char* name;
        int starts;     // concurrent starts of one id
        bool stop;      // stop during the wait
        bool shutdown;  // shutdown during the wait
    };
    for (const Case& c : {Case{"second start", 2, false, false}, Case{"stop", 1, true, false},
                          Case{"shutdown", 1, false, true}}) {
        SCOPED_TRACE(c.name);
        clock::testing::ManualClock clock;
        TunnelManager manager(clock);
        auto t = tunnel("same", "local", free_port(), 80);
        auto first =
            std::async(std::launch::async, [&] { return manager.start_via(server, {}, t); });
        ASSERT_TRUE(clock.await_waiters(1));
        std::future<Status> second;
        if (c.starts == 2) {
            auto t2 = t;
            t2.local_port = free_port();
            second = std::async(std::launch::async,
                                [&, t2] { return manager.start_via(server, {}, t2); });
            ASSERT_TRUE(clock.await_waiters(2));
        }
        if (c.stop) manager.stop("same");
        if (c.shutdown) manager.shutdown();
        clock.advance(13s);
        auto r = first.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), tunnel_manager::kSuperseded);
        EXPECT_TRUE(tunnel_manager::is_superseded(r.error()));
        if (second.valid()) {
            auto r2 = second.get();
            ASSERT_FALSE(r2);
            EXPECT_FALSE(tunnel_manager::is_superseded(r2.error())) << r2.error().display();
        }
        EXPECT_TRUE(ssh_children().empty());
        if (c.shutdown) {
            auto later = manager.start_via(server, {}, t);
            ASSERT_FALSE(later);
            EXPECT_TRUE(tunnel_manager::is_superseded(later.error()));
            EXPECT_TRUE(ssh_children().empty());
        }
    }
}

}  // namespace
}  // namespace klv::test
