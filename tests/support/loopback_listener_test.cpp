// The tests' one TCP listener: it refuses until it listens and after it closes, accepts within a
// deadline, answers with its scripted reply, holds connections silent until told, and its close
// returns while clients still hold their connections open and handlers wait on them.

#include "support/loopback_listener.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace klv::test {
namespace {

using namespace std::chrono_literals;

// A connected client socket, or none when the connection was refused.
UniqueFd dial(const LoopbackListener& l) {
    const auto [at, length] = l.endpoint();
    UniqueFd fd(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), length) != 0) return UniqueFd();
    return fd;
}

// What the peer sends until it ends the connection (at most 10 s of waiting per read).
std::string read_to_end(int fd) {
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return out + "<no end>";
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(LoopbackListener, RefusesUntilItListensAndAfterItCloses) {
    for (const char* address : {"127.0.0.1", "127.0.0.2", "::1"}) {
        SCOPED_TRACE(address);
        LoopbackListener l({.address = address, .backlog = std::nullopt});
        EXPECT_NE(l.port(), 0);
        EXPECT_FALSE(dial(l));
        l.start_listening(4);
        const auto client = dial(l);
        EXPECT_TRUE(client);
        EXPECT_TRUE(l.accept(1s));
        const auto [at, length] = l.endpoint();
        l.close();
        UniqueFd late(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_NE(::connect(late.get(), reinterpret_cast<const sockaddr*>(&at), length), 0);
    }
}

TEST(LoopbackListener, AcceptGivesUpAtItsDeadline) {
    LoopbackListener l;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(l.accept(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // A released socket is the taker's: the listener closes nothing of it.
    const auto client = dial(l);
    ASSERT_TRUE(client);
    UniqueFd taken(l.release());
    l.close();
    pollfd p{taken.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    EXPECT_GE(::accept4(taken.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
}

TEST(LoopbackListener, RepliesToEachRequestThenEndsTheConnection) {
    LoopbackListener l;
    l.reply_with("HTTP/1.1 204 No Content\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
        const auto c = dial(l);
        ASSERT_TRUE(c);
        ASSERT_TRUE(LoopbackListener::send_all(c.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(read_to_end(c.get()), "HTTP/1.1 204 No Content\r\n\r\n");
    }
    EXPECT_EQ(l.accepted(), 3);
}

TEST(LoopbackListener, HeldConnectionsStaySilentUntilClosed) {
    LoopbackListener l;
    l.hold();
    const auto a = dial(l);
    const auto b = dial(l);
    ASSERT_TRUE(a && b);
    pollfd p{a.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "a held connection says nothing";
    // Both are accepted before they are closed, so that neither waits in the queue.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (l.accepted() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(l.accepted(), 2);
    l.close_connections();
    EXPECT_EQ(read_to_end(a.get()), "");
    EXPECT_EQ(read_to_end(b.get()), "");
}

// The listener's end must not wait for clients that never send nor close: every served
// connection is shut first, so each waiting handler returns.
TEST(LoopbackListener, CloseReturnsWhileClientsHoldTheirConnections) {
    for (const auto how :
         {LoopbackListener::Serving::in_turn, LoopbackListener::Serving::each_own_thread}) {
        std::atomic<int> ended{0};
        std::vector<UniqueFd> clients;
        {
            LoopbackListener l;
            l.serve(
                [&](int c) {
                    LoopbackListener::drain(c);
                    ++ended;
                },
                how);
            for (int i = 0; i < 3; ++i)
                clients.push_back(dial(l));
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (l.accepted() < 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            ASSERT_GE(l.accepted(), 1);
        }
        // One at a time, only the first was being served; each on its own thread, all that
        // were accepted; the others never reach a handler.
        EXPECT_GE(ended.load(), 1);
        for (const auto& c : clients)
            EXPECT_EQ(read_to_end(c.get()), "");
    }
}

}  // namespace
}  // namespace klv::test
