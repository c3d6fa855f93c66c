// The host's choice of transport over real loopback connections: viewers that prove the session
// or not, the two race errors, the refused relay, and the bounds on who may start a handshake.
#include "remote_desktop/connect/host/race.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>

#include <thread>

#include "remote_desktop/connect/connect_fixture.hpp"
#include "support/loopback_listener.hpp"
#include "support/scoped_log.hpp"

namespace klv::remote_connect::host {
namespace {

using namespace std::chrono_literals;
using protocol::Role;

const std::string kSession = "session-race";

in_addr loopback(std::uint8_t last = 1) {
    in_addr a{};
    a.s_addr = htonl(0x7f000000U | last);
    return a;
}

// A listening socket on `bind_to` at a free port; the race owns it once given.
std::pair<int, std::uint16_t> listen_on(in_addr bind_to) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &bind_to, text, sizeof text);
    test::LoopbackListener l({.address = text, .backlog = 128, .reuse_address = true});
    return {l.release(), l.port()};
}

int dial_to(in_addr to, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = to;
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed `fd` within the limit (a read gives the end, not data).
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct RaceFixture {
    explicit RaceFixture(bool with_listener = true, in_addr bind_to = loopback()) {
        keys = test::agree(kSession);
        host_hello = test::sealed(keys.host.sealer, test::hello_of(Role::host, kSession));
        viewer_hello = test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
        in.session_id = kSession;
        in.gate = std::make_shared<secure::PeerHelloGate>(std::move(keys.host.opener), Role::viewer,
                                                          kSession);
        in.host_hello = std::make_shared<const transport::Bytes>(host_hello);
        in.relay = std::make_shared<Queue<signaling::Relay>>();
        in.offered = {loopback()};
        in.limits.deadline = 4s;
        if (with_listener) std::tie(in.listener, port) = listen_on(bind_to);
    }
    // A viewer's transport that has passed the HELLO exchange.
    transport::Transport greeted(in_addr to = loopback()) {
        auto t = test::direct(dial_to(to, port));
        if (!t.writer.send(viewer_hello)) throw std::runtime_error("send");
        auto host =
            t.reader.recv(transport::kHandshakeRecord, std::chrono::steady_clock::now() + 5s);
        if (!host || !*host || **host != host_hello) throw std::runtime_error("no host hello");
        return t;
    }
    test::SessionKeys keys;
    transport::Bytes host_hello, viewer_hello;
    RaceInputs in;
    std::uint16_t port = 0;
};

// choose() on a thread of its own; abandoned and joined whatever the test's path.
struct Chooser {
    explicit Chooser(Race& r) : race(r), thread([this] { result = race.choose(); }) {}
    ~Chooser() { finish(); }
    Result<Established>& finish() {
        if (thread.joinable()) {
            if (!waited) race.abandon();
            thread.join();
        }
        return result;
    }
    Result<Established>& wait() {
        waited = true;
        return finish();
    }
    Race& race;
    Result<Established> result = fail("not run");
    bool waited = false;
    std::thread thread;
};

struct Outcome {
    std::string text;
    bool won = false;
};
Outcome text_of(Result<Established>& r) {
    return r ? Outcome{"<won>", true} : Outcome{r.error().display(), false};
}

TEST(HostRace, WithNothingToWaitForItFailsAtOnce) {
    RaceFixture f(false);
    f.in.relay->close();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = establish(std::move(f.in));
    EXPECT_EQ(text_of(r).text, "no transport reached the viewer");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(HostRace, AListenerWithoutAViewerEndsAtTheDeadline) {
    RaceFixture f;
    f.in.limits.deadline = 700ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = establish(std::move(f.in));
    EXPECT_EQ(text_of(r).text, "the viewer did not connect in time");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);
}

// What the viewer sends after the HELLO exchange on two transports, in order, and the outcome.
TEST(HostRace, WhatFollowsTheHelloDecides) {
    struct Case {
        const char* name;
        int first;  // 0: garbage, 1: a sealed ping, 2: START
        bool second_start;
        const char* outcome;
        const char* dropped;  // the first warning
    };
    const Case cases[] = {
        {"unauthenticated then START", 0, true, "<won>", "START did not authenticate"},
        {"authenticated non-START", 1, true, "the viewer did not connect in time",
         "expected START"},
        {"START at once", 2, false, "<won>", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLog log;
        RaceFixture f;
        f.in.limits.deadline = 1500ms;
        Race race(std::move(f.in));
        Chooser chooser(race);
        auto& result = chooser.result;

        auto a = f.greeted();
        auto b = f.greeted();  // the identical HELLO passes the gate on a second transport
        transport::Bytes first;
        if (c.first == 0) first = transport::Bytes(40, 7);
        if (c.first == 1) first = test::sealed(f.keys.viewer.sealer, protocol::Ping{5});
        if (c.first == 2) first = test::sealed(f.keys.viewer.sealer, protocol::Start{});
        ASSERT_TRUE(a.writer.send(first));
        if (c.first != 2) {
            ASSERT_TRUE(
                wait_for([&] { return log.count("Connect host: dropped a transport") > 0; }));
            if (c.second_start) {
                ASSERT_TRUE(b.writer.send(test::sealed(f.keys.viewer.sealer, protocol::Start{})));
            }
        }
        chooser.wait();
        EXPECT_EQ(text_of(result).text, c.outcome);
        if (c.dropped) {
            EXPECT_EQ(log.count(std::string("Connect host: dropped a transport: ") + c.dropped), 1u)
                << log.text();
        }
        if (c.first == 1) {
            EXPECT_EQ(log.count("Connect host: dropped a transport: channel already established"),
                      1u)
                << log.text();
        }
        if (result) {
            // The winner is a live transport to the viewer that sent START.
            auto& winner = c.first == 2 ? a : b;
            ASSERT_TRUE(result->transport.writer.send(transport::Bytes{1, 2, 3}));
            auto got = winner.reader.recv(64, std::chrono::steady_clock::now() + 5s);
            ASSERT_TRUE(got && *got);
            EXPECT_EQ(**got, (transport::Bytes{1, 2, 3}));
            result->transport.close();
        }
    }
    EXPECT_TRUE(wait_for([] { return testing::race_threads() == 0; }));
}

TEST(HostRace, ADifferentHelloOnASecondTransportIsDroppedSilently) {
    test::ScopedLog log;
    RaceFixture f;
    Race race(std::move(f.in));
    Chooser chooser(race);
    auto& result = chooser.result;
    auto a = f.greeted();
    auto other = test::direct(dial_to(loopback(), f.port));
    ASSERT_TRUE(other.writer.send(
        test::sealed(f.keys.viewer.sealer, test::hello_of(Role::viewer, kSession))));
    auto reply =
        other.reader.recv(transport::kHandshakeRecord, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(reply && !*reply) << "the host answered a second, different HELLO";
    // The viewer's counter moved past that HELLO: seal START at the counter the gate expects.
    auto keys_start = f.keys.viewer.sealer;
    keys_start.counter = 1;
    ASSERT_TRUE(a.writer.send(test::sealed(keys_start, protocol::Start{})));
    chooser.wait();
    EXPECT_TRUE(result) << result.error().display() << log.text();
    EXPECT_EQ(log.count("dropped a transport"), 0u);
}

TEST(HostRace, ARefusedRelayIsLoggedWithoutItsTokenAndDirectTransportsGoOn) {
    test::ScopedLog log;
    RaceFixture f;
    auto relay = f.in.relay;
    Race race(std::move(f.in));
    Chooser chooser(race);
    auto& result = chooser.result;
    relay->push(signaling::Relay{"https://127.0.0.1:1/v1/connect/relay", "tok-9f8e7d6c5b4a"});
    relay->close();
    ASSERT_TRUE(wait_for([&] { return log.count("Connect host: relay unavailable: ") == 1; }));
    auto a = f.greeted();
    ASSERT_TRUE(a.writer.send(test::sealed(f.keys.viewer.sealer, protocol::Start{})));
    chooser.wait();
    EXPECT_TRUE(result) << result.error().display();
    EXPECT_EQ(log.count("relay url must"), 1u) << log.text();
    EXPECT_EQ(log.count("tok-9f8e7d6c5b4a"), 0u);
}

TEST(HostRace, ConnectionsBeyondTheViewersOwnAreClosedAtOnce) {
    struct Case {
        const char* name;
        in_addr bind_to;
        in_addr dial;
        int silent_first;  // connections left waiting in their handshake first
    };
    const Case cases[] = {
        {"the 17th at the same time", loopback(), loopback(), 16},
        {"an address never offered", in_addr{htonl(INADDR_ANY)}, loopback(2), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RaceFixture f(true, c.bind_to);
        f.in.limits.secure.first_record = 20s;
        f.in.limits.deadline = 20s;
        Race race(std::move(f.in));
        Chooser chooser(race);
        auto& result = chooser.result;
        std::vector<int> silent;
        for (int i = 0; i < c.silent_first; ++i)
            silent.push_back(dial_to(loopback(), f.port));
        ASSERT_TRUE(wait_for([&] { return testing::race_threads() >= 2u + silent.size(); }));
        const int extra = dial_to(c.dial, f.port);
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(closed_by_peer(extra, 5s));
        ::close(extra);
        // One of the waiting ones still completes: the bound refused only the newcomer.
        if (!silent.empty()) {
            ::close(silent.back());
            silent.pop_back();
            ASSERT_TRUE(wait_for([&] { return testing::race_threads() == 2u + silent.size(); }));
            auto a = f.greeted();
            ASSERT_TRUE(a.writer.send(test::sealed(f.keys.viewer.sealer, protocol::Start{})));
        } else {
            race.abandon();
        }
        chooser.wait();
        EXPECT_EQ(text_of(result).won, !silent.empty() || c.silent_first > 0);
        for (int fd : silent)
            ::close(fd);
        if (result) result->transport.close();
    }
}

TEST(HostRace, NothingIsLeftRunningAndTheListenerClosesAfterAnOutcomeOrAnEnd) {
    for (bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "won");
        RaceFixture f;
        const auto port = f.port;
        Race race(std::move(f.in));
        Chooser chooser(race);
        auto& result = chooser.result;
        auto waiting = test::direct(dial_to(loopback(), port));  // left inside its handshake
        ASSERT_TRUE(wait_for([] { return testing::race_threads() >= 3; }));
        if (abandon) {
            race.abandon();
        } else {
            auto a = f.greeted();
            ASSERT_TRUE(a.writer.send(test::sealed(f.keys.viewer.sealer, protocol::Start{})));
        }
        chooser.wait();
        EXPECT_EQ(text_of(result).text, abandon ? "abandoned" : "<won>");
        // The relay task ends at its next look at the race; the others were joined.
        EXPECT_TRUE(wait_for([] { return testing::race_threads() == 0; }));
        EXPECT_EQ(dial_to(loopback(), port), -1);
        auto end = waiting.reader.recv(64, std::chrono::steady_clock::now() + 5s);
        EXPECT_TRUE(end && !*end);
        if (result) result->transport.close();
    }
}

TEST(HostRace, AnEndCutsShortARelayThatAcceptsAndStaysSilent) {
    test::ScopedLog log;
    RaceFixture f;
    // Only the end can finish the relay's opening within the waits below.
    f.in.limits.relay_connect = 60s;
    f.in.limits.deadline = 60s;
    const auto [relay_listener, relay_port] = listen_on(loopback());
    auto relay = f.in.relay;
    Race race(std::move(f.in));
    Chooser chooser(race);
    relay->push(
        signaling::Relay{fmt::format("wss://127.0.0.1:{}/relay", relay_port), "tok-1a2b3c4d5e6f"});
    relay->close();
    const int accepted = ::accept4(relay_listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    race.abandon();
    chooser.wait();
    EXPECT_EQ(text_of(chooser.result).text, "abandoned");
    EXPECT_TRUE(wait_for([] { return testing::race_threads() == 0; }));
    // The relay sees its connection closed, after the greeting it never answered.
    const timeval patience{10, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::read(accepted, &byte, 1);
    } while (n > 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(log.count("relay unavailable"), 0u) << log.text();
    EXPECT_EQ(log.count("tok-1a2b3c4d5e6f"), 0u);
    ::close(accepted);
    ::close(relay_listener);
}

TEST(HostRaceWatch, PermissionsChangeUntilTheFirstEnd) {
    Queue<HostCommand> q;
    q.push({HostCommand::SetPermissions{true, false}});
    q.push({HostCommand::SetPermissions{false, true}});
    q.push({HostCommand::End{"local_ended"}});
    q.push({HostCommand::End{"second"}});
    protocol::Permissions p{true, true};
    std::atomic<bool> stop{false};
    EXPECT_EQ(wait_for_end(q, p, stop), "local_ended");
    EXPECT_EQ(p, (protocol::Permissions{false, true}));
    Queue<HostCommand> closed;
    closed.close();
    EXPECT_EQ(wait_for_end(closed, p, stop), std::nullopt);
}

}  // namespace
}  // namespace klv::remote_connect::host
