// The HELLO gate, both handshakes and the running channel, over real loopback TCP.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "remote_desktop/connect/connect_fixture.hpp"
#include "support/process.hpp"

namespace klv::remote_connect::secure {
namespace {

using protocol::Role;
using namespace std::chrono_literals;

const std::string kSession = "session-7f3a";

Timings fast() {
    Timings t;
    t.first_record = 300ms;
    return t;
}

int threads_named(const std::string& name) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    ::closedir(d);
    return n;
}

TEST(ConnectGate, SameHelloOnTwoTransportsAdvancesTheOpenerOnce) {
    auto keys = test::agree(kSession);
    const auto hello = test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
    PeerHelloGate gate(std::move(keys.host.opener), Role::viewer, kSession);
    auto first = gate.check(hello);
    ASSERT_TRUE(first) << first.error().display();
    auto second = gate.check(hello);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(*first, *second);
    // The opener moved from 0 to 1 once: the viewer's START (counter 1) opens with it.
    auto opener = gate.take_opener();
    ASSERT_TRUE(opener);
    EXPECT_EQ(opener->counter, 1u);
    auto start = test::sealed(keys.viewer.sealer, protocol::Start{});
    EXPECT_TRUE(opener->open(start));
    auto other = test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
    auto refused = gate.check(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "a different HELLO arrived on a second transport");
}

TEST(ConnectGate, RefusalsInOrder) {
    {
        auto keys = test::agree(kSession);
        PeerHelloGate gate(std::move(keys.host.opener), Role::viewer, kSession);
        // A device claiming the wrong role is refused and does not become the winner.
        auto wrong = test::sealed(keys.viewer.sealer, test::hello_of(Role::host, kSession));
        auto r = gate.check(wrong);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "HELLO for another session or role");
        auto right = test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
        EXPECT_TRUE(gate.check(right));
    }
    {
        auto keys = test::agree(kSession);
        PeerHelloGate gate(std::move(keys.host.opener), Role::viewer, kSession);
        auto other_session =
            test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, "session-other"));
        EXPECT_EQ(test::error_text(gate.check(other_session)), "HELLO for another session or role");
    }
    {
        auto keys = test::agree(kSession);
        PeerHelloGate gate(std::move(keys.host.opener), Role::viewer, kSession);
        auto not_hello = test::sealed(keys.viewer.sealer, protocol::Start{});
        EXPECT_EQ(test::error_text(gate.check(not_hello)), "the peer's first record is not HELLO");
        auto garbage = std::vector<std::uint8_t>(40, 3);
        EXPECT_EQ(test::error_text(gate.check(garbage)),
                  "the peer's first record did not authenticate");
        // Sealed with a key of another session.
        auto stranger = test::agree(kSession);
        auto foreign = test::sealed(stranger.viewer.sealer, test::hello_of(Role::viewer, kSession));
        EXPECT_EQ(test::error_text(gate.check(foreign)),
                  "the peer's first record did not authenticate");
    }
    {
        auto keys = test::agree(kSession);
        PeerHelloGate gate(std::move(keys.host.opener), Role::viewer, kSession);
        auto opener = gate.take_opener();
        auto hello = test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
        EXPECT_EQ(test::error_text(gate.check(hello)), "channel already established");
        gate.put_back(std::move(*opener));
        EXPECT_TRUE(gate.check(hello));
    }
}

// The host's side of the choice of transport: what it does with each (transport, record) pair.
Result<Channel*> take_start(PeerHelloGate& gate, const std::vector<std::uint8_t>& record,
                            std::optional<RecordOpener>& chosen) {
    auto opener = gate.take_opener();
    if (!opener) return fail("channel already established");
    auto plain = opener->open(record);
    if (!plain) {
        gate.put_back(std::move(*opener));
        return fail("START did not authenticate");
    }
    auto m = protocol::decode(protocol::ByteView(plain->data(), plain->size()));
    if (!m || !std::holds_alternative<protocol::Start>(*m)) return fail("expected START");
    chosen = std::move(opener);
    return nullptr;
}

TEST(ConnectHandshake, HostOverTwoTransportsThenStart) {
    auto keys = test::agree(kSession);
    const auto viewer_hello =
        test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
    const auto host_hello = test::sealed(keys.host.sealer, test::hello_of(Role::host, kSession));
    PeerHelloGate host_gate(std::move(keys.host.opener), Role::viewer, kSession);
    PeerHelloGate viewer_gate(std::move(keys.viewer.opener), Role::host, kSession);

    auto [v1, h1] = test::tcp_pair();
    auto [v2, h2] = test::tcp_pair();
    auto host1 = std::async(std::launch::async, [&, fd = h1] {
        return host_handshake(test::direct(fd), host_gate, host_hello, fast());
    });
    auto host2 = std::async(std::launch::async, [&, fd = h2] {
        return host_handshake(test::direct(fd), host_gate, host_hello, fast());
    });
    auto view1 = viewer_handshake(test::direct(v1), viewer_gate, viewer_hello, fast());
    auto view2 = viewer_handshake(test::direct(v2), viewer_gate, viewer_hello, fast());
    ASSERT_TRUE(view1) << view1.error().display();
    ASSERT_TRUE(view2) << view2.error().display();
    EXPECT_EQ(view1->second, test::hello_of(Role::host, kSession));

    // A START that does not open (sealed out of turn) leaves the opener for the real one.
    auto skipped = test::sealed(keys.viewer.sealer, protocol::Start{});  // counter 1, thrown away
    auto start = test::sealed(keys.viewer.sealer, protocol::Start{});    // counter 2: wrong
    (void)skipped;
    ASSERT_TRUE(view2->first.writer.send(start));
    auto pair2 = host2.get();
    ASSERT_TRUE(pair2) << pair2.error().display();
    std::optional<RecordOpener> chosen;
    EXPECT_EQ(test::error_text(take_start(host_gate, pair2->second, chosen)),
              "START did not authenticate");

    // The real START, at counter 1 (a sealer copy rewound for the purpose).
    vault_crypto::channel::RecordSealer rewound = keys.viewer.sealer;
    rewound.counter = 1;
    auto real_start = test::sealed(rewound, protocol::Start{});
    ASSERT_TRUE(view1->first.writer.send(real_start));
    auto pair1 = host1.get();
    ASSERT_TRUE(pair1) << pair1.error().display();
    EXPECT_TRUE(take_start(host_gate, pair1->second, chosen));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->counter, 2u);
    EXPECT_EQ(test::error_text(take_start(host_gate, pair1->second, chosen)),
              "channel already established");
}

TEST(ConnectHandshake, AnAuthenticatedNonStartUsesTheOpenerUp) {
    auto keys = test::agree(kSession);
    auto hello = test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
    PeerHelloGate gate(std::move(keys.host.opener), Role::viewer, kSession);
    ASSERT_TRUE(gate.check(hello));
    auto ping = test::sealed(keys.viewer.sealer, protocol::Ping{1});
    std::optional<RecordOpener> chosen;
    EXPECT_EQ(test::error_text(take_start(gate, ping, chosen)), "expected START");
    auto start = test::sealed(keys.viewer.sealer, protocol::Start{});
    EXPECT_EQ(test::error_text(take_start(gate, start, chosen)), "channel already established");
    // The winner's own bytes are still recognised; any other HELLO is not.
    EXPECT_TRUE(gate.check(hello));
}

TEST(ConnectHandshake, SilentClosingAndOversizePeers) {
    auto keys = test::agree(kSession);
    const auto host_hello = test::sealed(keys.host.sealer, test::hello_of(Role::host, kSession));
    const auto viewer_hello =
        test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
    PeerHelloGate gate(std::move(keys.host.opener), Role::viewer, kSession);
    {
        auto [v, h] = test::tcp_pair();
        auto r = host_handshake(test::direct(h), gate, host_hello, fast());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "no handshake from the peer");
        ::close(v);
    }
    {
        auto [v, h] = test::tcp_pair();
        ::close(v);
        auto r = host_handshake(test::direct(h), gate, host_hello, fast());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "the peer closed the transport during the handshake");
    }
    {
        auto [v, h] = test::tcp_pair();
        test::write_all(v, test::be32(2'097'216));
        auto r = host_handshake(test::direct(h), gate, host_hello, fast());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "record length 2097216 out of range");
        ::close(v);
    }
    {
        // After the HELLO exchange the viewer goes away without START.
        auto [v, h] = test::tcp_pair();
        auto host = std::async(std::launch::async, [&, fd = h] {
            return host_handshake(test::direct(fd), gate, host_hello, fast());
        });
        auto viewer = test::direct(v);
        ASSERT_TRUE(viewer.writer.send(viewer_hello));
        auto reply = viewer.reader.recv();
        ASSERT_TRUE(reply && *reply);
        EXPECT_EQ(**reply, host_hello);
        viewer.close();
        auto r = host.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "transport closed before START");
    }
    {
        // A viewer that never sends START is dropped at the handshake's overall limit.
        auto [v, h] = test::tcp_pair();
        auto viewer = test::direct(v);
        ASSERT_TRUE(viewer.writer.send(viewer_hello));
        auto r = host_handshake(test::direct(h), gate, host_hello, fast(),
                                std::chrono::steady_clock::now() + 300ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "the viewer did not send START in time");
    }
    {
        // The viewer's side against a host that closes without its HELLO.
        PeerHelloGate viewer_gate(std::move(keys.viewer.opener), Role::host, kSession);
        auto [v, h] = test::tcp_pair();
        std::thread host([fd = h] {
            auto t = test::direct(fd);
            (void)t.reader.recv();
            t.close();
        });
        auto r = viewer_handshake(test::direct(v), viewer_gate, viewer_hello, fast());
        host.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "the peer closed the transport during the handshake");
    }
}

struct RunningPair {
    std::unique_ptr<Channel> viewer;
    std::unique_ptr<Channel> host;
    // The host's raw socket end when only the viewer runs a channel.
};

RunningPair channels(Timings timings = {}) {
    auto keys = test::agree(kSession);
    keys.viewer.sealer.counter = 2;  // HELLO and START went before
    keys.viewer.opener.counter = 1;
    keys.host.sealer.counter = 1;
    keys.host.opener.counter = 2;
    auto [v, h] = test::tcp_pair();
    auto viewer = Channel::start(test::direct(v), std::move(keys.viewer.sealer),
                                 std::move(keys.viewer.opener), timings);
    auto host = Channel::start(test::direct(h), std::move(keys.host.sealer),
                               std::move(keys.host.opener), timings);
    if (!viewer || !host) throw std::runtime_error("channel did not start");
    return {std::move(*viewer), std::move(*host)};
}

TEST(ConnectChannel, RecordsBothWaysInOrderThenByeAndTheEnd) {
    auto pair = channels();
    for (std::uint64_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(pair.viewer->send(protocol::Ping{i}));
        ASSERT_TRUE(pair.host->send(protocol::Pong{i}));
    }
    for (std::uint64_t i = 0; i < 200; ++i) {
        auto at_host = pair.host->recv(5s);
        ASSERT_TRUE(at_host && *at_host);
        EXPECT_EQ(**at_host, protocol::Message(protocol::Ping{i}));
        auto at_viewer = pair.viewer->recv(5s);
        ASSERT_TRUE(at_viewer && *at_viewer);
        EXPECT_EQ(**at_viewer, protocol::Message(protocol::Pong{i}));
    }
    pair.viewer->close("local_ended");
    auto bye = pair.host->recv(5s);
    ASSERT_TRUE(bye && *bye);
    EXPECT_EQ(**bye, protocol::Message(protocol::Bye{"local_ended"}));
    auto end = pair.host->recv(5s);
    ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error().display(), "connection_lost");
    pair.host->close("local_ended");
    EXPECT_EQ(threads_named("connect-read"), 0);
    EXPECT_EQ(threads_named("connect-write"), 0);
}

TEST(ConnectChannel, AnAlteredTagEndsTheChannelAndNothingAfterIsDelivered) {
    auto keys = test::agree(kSession);
    keys.host.opener.counter = 2;
    keys.viewer.sealer.counter = 2;
    auto [v, h] = test::tcp_pair();
    auto host =
        Channel::start(test::direct(h), std::move(keys.host.sealer), std::move(keys.host.opener));
    ASSERT_TRUE(host);
    auto raw = test::direct(v);
    ASSERT_TRUE(raw.writer.send(test::sealed(keys.viewer.sealer, protocol::Ping{1})));
    auto altered = test::sealed(keys.viewer.sealer, protocol::Ping{2});
    altered.back() ^= 0x01;
    ASSERT_TRUE(raw.writer.send(altered));
    ASSERT_TRUE(raw.writer.send(test::sealed(keys.viewer.sealer, protocol::Ping{3})));
    auto first = (*host)->recv(5s);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, protocol::Message(protocol::Ping{1}));
    auto bad = (*host)->recv(5s);
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ(bad->error().display(), "a record did not authenticate");
    EXPECT_FALSE((*host)->recv(200ms).has_value());
}

TEST(ConnectChannel, CloseAgainstAPeerThatStoppedReadingIsBounded) {
    auto keys = test::agree(kSession);
    auto [v, h] = test::tcp_pair();
    auto host =
        Channel::start(test::direct(h), std::move(keys.host.sealer), std::move(keys.host.opener));
    ASSERT_TRUE(host);
    // The peer never reads: fill its socket buffers and the queue.
    std::vector<std::uint8_t> big(1'000'000, 1);
    big[0] = protocol::tag::kVideo;
    for (int i = 0; i < 40; ++i)
        (void)(*host)->try_send_plaintext(big);
    const auto before = std::chrono::steady_clock::now();
    (*host)->close("local_ended");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(threads_named("connect-read"), 0);
    EXPECT_EQ(threads_named("connect-write"), 0);
    ::close(v);
}

TEST(ConnectChannel, TrySendDropsWhenFullAndQueuesAgainOnceTheWriterTookOne) {
    auto keys = test::agree(kSession);
    auto [v, h] = test::tcp_pair();
    auto host =
        Channel::start(test::direct(h), std::move(keys.host.sealer), std::move(keys.host.opener));
    ASSERT_TRUE(host);
    auto viewer = test::direct(v);
    // Records large enough that the socket buffers hold only a few: the writer then blocks.
    std::vector<std::uint8_t> record(1'000'000, 2);
    record[0] = protocol::tag::kVideo;
    // Fill until a refusal: the writer holds one record, the queue 16.
    int queued = 0;
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        auto r = (*host)->try_send_plaintext(record);
        ASSERT_TRUE(r);
        if (*r)
            ++queued;
        else
            refused = true;
    }
    ASSERT_TRUE(refused);
    EXPECT_GE(queued, 16);
    EXPECT_LE(queued, 24);
    // Draining one record on the wire lets the writer take the next one from the queue.
    auto got = viewer.reader.recv();
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(test::eventually([&] {
        auto r = (*host)->try_send_plaintext(record);
        return r && *r;
    }));
    std::atomic<int> delivered = 1;
    std::thread drain([&] {
        while (true) {
            auto r = viewer.reader.recv();
            if (!r) ADD_FAILURE() << r.error().display();
            if (!r || !*r) break;
            ++delivered;
        }
    });
    EXPECT_TRUE(test::eventually([&] { return delivered.load() == queued + 1; }));
    (*host)->close("x");
    drain.join();
    // Every record queued arrived, then the Bye; the refused one never did.
    EXPECT_EQ(delivered, queued + 1 + 1);
}

}  // namespace
}  // namespace klv::remote_connect::secure
