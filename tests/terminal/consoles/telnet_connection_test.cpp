// Telnet connections over real loopback sockets: a scripted peer that checks the negotiation
// byte for byte, the refusals of a closed port, a host that never answers and a name that does
// not resolve, and BusyBox telnetd running a real shell on its own terminal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/loopback_listener.hpp"
#include "support/scoped_log.hpp"
#include "terminal/consoles/telnet.hpp"

extern char** environ;

namespace klv::telnet {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// A TCP socket on 127.0.0.1 at a free port; listening with `backlog` unless told not to.
struct Listener : test::LoopbackListener {
    explicit Listener(std::optional<int> backlog = 16) : LoopbackListener({.backlog = backlog}) {}
};

// Reads exactly `n` bytes from the peer's side, waiting at most 10 s for each piece.
std::string read_exactly(int fd, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) break;
        char buffer[65536];
        const auto got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads from the connection until `wanted` shows up in what was delivered (or the connection
// ends). A watchdog shuts the connection down after 30 s, so a missing text fails the test.
std::string read_until(Connection& c, std::string_view wanted) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, 30s, [&] { return finished; })) c.control->shutdown();
    });
    std::string seen;
    while (seen.find(wanted) == std::string::npos) {
        char buffer[4096];
        auto n = c.reader->read(buffer);
        if (!n || *n == 0) break;
        seen.append(buffer, *n);
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_one();
    watchdog.join();
    return seen;
}

const std::string kNaws = bytes({IAC, SB, NAWS});
const std::string kEnd = bytes({IAC, SE});

TEST(TelnetConnection, NegotiatesByteForByteWithAScriptedPeer) {
    Listener listener;
    auto opened = open("127.0.0.1", listener.port(), 80, 24);
    ASSERT_TRUE(opened) << opened.error().display();
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(read_exactly(peer.get(), 12),
              bytes({255, 251, 31, 255, 251, 24, 255, 253, 3, 255, 253, 1}));

    send_all(peer.get(),
             bytes({IAC,        WILL, ECHO, IAC, WILL, SUPPRESS_GO_AHEAD, IAC, DO, ECHO,
                    IAC,        DO,   NAWS, IAC, DO,   TERMINAL_TYPE,     IAC, SB, TERMINAL_TYPE,
                    TTYPE_SEND, IAC,  SE}) +
                 "login: ");
    EXPECT_EQ(read_until(*opened, "login: "), "login: ");
    const std::string replies = bytes({IAC, WONT, ECHO}) + kNaws + bytes({0, 80, 0, 24}) + kEnd +
                                bytes({IAC, SB, TERMINAL_TYPE, TTYPE_IS}) + "XTERM-256COLOR" + kEnd;
    EXPECT_EQ(read_exactly(peer.get(), replies.size()), replies);

    // Keyboard input, then a resize: each goes out whole and in order, nothing in between.
    ASSERT_TRUE(opened->writer->write_all("root\r"));
    ASSERT_TRUE(opened->writer->write_all("\n\xff"));
    ASSERT_TRUE(opened->control->resize(255, 0));
    const std::string typed = "root\r\n\xff\xff" + kNaws + bytes({0, 255, 255, 0, 1}) + kEnd;
    EXPECT_EQ(read_exactly(peer.get(), typed.size()), typed);

    // A doubled 255 and a CR NUL split over two segments.
    send_all(peer.get(), "a" + bytes({IAC}));
    send_all(peer.get(), bytes({IAC}) + "\r" + std::string(1, '\0') + "b");
    EXPECT_EQ(read_until(*opened, "b"), "a\xff\rb");

    // Data larger than the caller's buffer waits for the next reads, in order.
    send_all(peer.get(), "0123456789" + bytes({IAC, DO, ECHO}));
    std::string pieces;
    for (int i = 0; i < 4; ++i) {
        char small[3];
        auto n = opened->reader->read(small);
        ASSERT_TRUE(n);
        pieces += std::string(small, *n) + "|";
    }
    EXPECT_EQ(pieces, "012|345|678|9|");
    EXPECT_EQ(read_exactly(peer.get(), 3), bytes({IAC, WONT, ECHO}));

    // A shutdown wakes the reader blocked in recv at once; the peer sees the end, writes fail.
    auto blocked = std::async(std::launch::async, [&] {
        char buffer[64];
        return opened->reader->read(buffer);
    });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    opened->control->shutdown();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    auto ended = blocked.get();
    ASSERT_TRUE(ended) << ended.error().display();
    EXPECT_EQ(*ended, 0u);
    EXPECT_EQ(read_exactly(peer.get(), 1), "");
    EXPECT_FALSE(opened->writer->write_all("late"));
}

// While a long write holds the socket, a burst of resizes leaves one message waiting, and that
// message carries the newest size.
TEST(TelnetConnection, ResizesBehindASlowSocketCollapseIntoTheNewest) {
    Listener listener;
    // A small fixed receive window (accepted connections inherit it) keeps the bulk below
    // small; the sender's buffer is at most 4 MiB here.
    const int window = 64 << 10;
    ASSERT_EQ(::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    auto opened = open("127.0.0.1", listener.port(), 80, 24);
    ASSERT_TRUE(opened) << opened.error().display();
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(read_exactly(peer.get(), 12).size(), 12u);
    send_all(peer.get(), bytes({IAC, DO, NAWS}) + "go");
    ASSERT_EQ(read_until(*opened, "go"), "go");
    const std::string first = kNaws + bytes({0, 80, 0, 24}) + kEnd;
    ASSERT_EQ(read_exactly(peer.get(), first.size()), first);

    const std::string bulk(16 << 20, 'x');
    auto writing = std::async(std::launch::async, [&] { return opened->writer->write_all(bulk); });
    // Once the first bytes arrive, the writer is inside its write and holds the socket until
    // the peer reads: far more than the socket buffers hold is still to go.
    pollfd p{peer.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    for (int i = 1; i <= 500; ++i)
        ASSERT_TRUE(opened->control->resize(static_cast<std::uint16_t>(100 + i), 40));
    EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout);

    const std::string last = kNaws + bytes({2, 88, 0, 40}) + kEnd;  // 600 columns
    const std::string got = read_exactly(peer.get(), bulk.size() + last.size());
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(writing.get());
    ASSERT_EQ(got.size(), bulk.size() + last.size());
    EXPECT_EQ(got.find_first_not_of('x'), bulk.size());
    EXPECT_EQ(got.substr(bulk.size()), last);
    // Nothing else was waiting.
    ASSERT_TRUE(opened->writer->write_all("z"));
    EXPECT_EQ(read_exactly(peer.get(), 1), "z");
}

// A server that stops reading while the pane pastes a large text, then floods option requests:
// its output still reaches the pane (the answers wait in their queue behind the paste, and the
// reader never waits on the socket), and once nothing could be written for the write time-out
// the connection ends with that said, for the reader and for the typed input alike.
TEST(TelnetConnection, AServerThatStopsReadingIsToldApartAndEndsTheConnection) {
    testing::set_write_timeout(5s);
    Listener listener;
    const int window = 16 << 10;
    ASSERT_EQ(::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    auto opened = open("127.0.0.1", listener.port(), 80, 24);
    testing::set_write_timeout(30s);
    ASSERT_TRUE(opened) << opened.error().display();
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(read_exactly(peer.get(), 12).size(), 12u);

    // More than the socket buffers hold (at most 4 MiB each way here): the paste's write waits.
    const std::string paste(16 << 20, 'x');
    auto typing = std::async(std::launch::async, [&] { return opened->writer->write_all(paste); });
    pollfd p{peer.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);

    // 300,000 requests whose answers (900 KB) queue behind the paste, with text between them.
    std::string flood;
    for (int i = 0; i < 300; ++i) {
        flood += fmt::format("<{}>", i);
        for (int j = 0; j < 1000; ++j)
            flood += bytes({IAC, DO, 200});
    }
    flood += "end of flood";
    std::thread sender([&] { send_all(peer.get(), flood); });
    const auto seen = read_until(*opened, "end of flood");
    sender.join();
    EXPECT_TRUE(seen.ends_with("<299>end of flood")) << seen.size();
    EXPECT_EQ(seen.find("<0><1><2>"), 0u);
    EXPECT_EQ(typing.wait_for(0s), std::future_status::timeout);

    const std::string said = "the telnet server has not read anything for 5 s";
    char buffer[64];
    auto ended = opened->reader->read(buffer);
    ASSERT_FALSE(ended) << "read " << (ended ? *ended : 0) << " bytes";
    EXPECT_EQ(ended.error().display(), said);
    ASSERT_EQ(typing.wait_for(10s), std::future_status::ready);
    auto typed = typing.get();
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().display(), said);
    auto later = opened->writer->write_all("ls\r");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display(), said);
}

TEST(TelnetConnection, RefusalsNameTheHostAndTheCause) {
    const Listener closed(std::nullopt);  // bound, not listening: the port refuses
    auto refused = open("127.0.0.1", closed.port(), 80, 24);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "could not connect to 127.0.0.1:" + std::to_string(closed.port()) +
                  " over Telnet: Connection refused");

    // A listener whose queue is full drops further SYNs, as a host behind a filter does.
    const Listener full(0);
    pty::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port());
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    testing::set_connect_limit(300ms);
    const auto started = std::chrono::steady_clock::now();
    auto silent = open("127.0.0.1", full.port(), 80, 24);
    const auto took = std::chrono::steady_clock::now() - started;
    testing::set_connect_limit(10s);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(),
              "could not connect to 127.0.0.1:" + std::to_string(full.port()) +
                  " over Telnet: Connection timed out");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);

    // The page sees only the host; the cause goes to the log.
    test::ScopedLog log;
    auto unknown = open("klv-no-such-host.invalid", 23, 80, 24);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "could not resolve klv-no-such-host.invalid");
    EXPECT_EQ(unknown.error().chain().size(), 1u);
    EXPECT_EQ(log.count("could not resolve klv-no-such-host.invalid: "), 1u) << log.text();
}

// A telnet daemon serving one connection on the accepted socket as inetd would start it, in a
// process group of its own (its shell included), killed when the object goes.
class InetdPeer {
  public:
    InetdPeer(int socket, const std::vector<const char*>& args) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, socket, 0);
        posix_spawn_file_actions_adddup2(&actions, socket, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> argv;
        for (const char* a : args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~InetdPeer() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    InetdPeer(const InetdPeer&) = delete;
    InetdPeer& operator=(const InetdPeer&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// A connection to a daemon started on the accepted socket.
struct Served {
    Connection connection;
    std::unique_ptr<InetdPeer> peer;
};
std::optional<Served> serve(const std::vector<const char*>& daemon) {
    Listener listener;
    auto opened = open("127.0.0.1", listener.port(), 80, 24);
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return std::nullopt;
    auto accepted = listener.accept();
    EXPECT_TRUE(accepted);
    if (!accepted) return std::nullopt;
    auto peer = std::make_unique<InetdPeer>(accepted.get(), daemon);
    EXPECT_TRUE(peer->started());
    if (!peer->started()) return std::nullopt;
    return Served{std::move(*opened), std::move(peer)};
}

TEST(TelnetConnection, DataBothWaysWithBusyBoxTelnetd) {
    auto served = serve({"busybox", "telnetd", "-i", "-f", "/dev/null", "-l", "/bin/sh"});
    ASSERT_TRUE(served);
    Connection* opened = &served->connection;

    // The daemon's DO NAWS makes the window size go out; the shell sees it.
    ASSERT_TRUE(opened->writer->write_all("echo size-$(stty size)-$((6*7))\r"));
    auto seen = read_until(*opened, "size-24 80-42");
    EXPECT_NE(seen.find("size-24 80-42"), std::string::npos) << seen;

    ASSERT_TRUE(opened->control->resize(132, 43));
    ASSERT_TRUE(opened->writer->write_all("echo size-$(stty size)-$((6*7))\r"));
    seen = read_until(*opened, "size-43 132-42");
    EXPECT_NE(seen.find("size-43 132-42"), std::string::npos) << seen;

    // Every byte value but the terminal's own controls comes back as typed (255 included).
    ASSERT_TRUE(opened->writer->write_all("printf 'x\\377\\001y%s\\n' end\r"));
    seen = read_until(*opened, "yend");
    EXPECT_NE(seen.find("x\xff\x01yend"), std::string::npos) << seen;

    // The shell's end closes the connection: the reader reports it.
    ASSERT_TRUE(opened->writer->write_all("exit\r"));
    const std::string tail = read_until(*opened, "\x01never");
    char buffer[64];
    auto after = opened->reader->read(buffer);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u) << tail;
}

// The inetutils daemon asks for the terminal type; the shell it starts gets it as TERM.
TEST(TelnetConnection, InetutilsTelnetdLearnsTheTerminalType) {
    auto served = serve({"/usr/sbin/telnetd", "-h", "-E", "/bin/bash"});
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->connection.writer->write_all("echo term-$TERM-$((6*7))\r"));
    const auto seen = read_until(served->connection, "-42");
    EXPECT_NE(seen.find("term-xterm-256color-42"), std::string::npos) << seen;
}

}  // namespace
}  // namespace klv::telnet
