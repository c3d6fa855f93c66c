// The proxy relay: argument recognition and parsing, the SOCKS5 and HTTP CONNECT exchanges
// against a scripted peer (a listening socket that answers bytes), and real `ssh` sessions
// through real proxies (microsocks, tinyproxy) to a loopback sshd.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback_listener.hpp"
#include "support/process.hpp"
#include "support/proxy_peers.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "tunnels/relay/proxy_command.hpp"
#include "tunnels/relay/proxy_relay.hpp"

namespace klv::proxy_tunnel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- argument recognition and parsing ----

TEST(ProxyRelayArgs, RecognisedOnlyWithSixOrSevenArgumentsAfterTheFlag) {
    using V = std::vector<std::string>;
    EXPECT_TRUE(requested(V{"--proxy-connect", "socks5", "proxy", "1080", "host", "22"}));
    EXPECT_TRUE(requested(V{"--proxy-connect", "http", "proxy", "1080", "host", "22", "u"}));
    EXPECT_FALSE(requested(V{"--proxy-connect", "socks5", "proxy", "1080", "host"}));
    EXPECT_FALSE(
        requested(V{"--proxy-connect", "socks5", "proxy", "1080", "host", "22", "u", "x"}));
    EXPECT_FALSE(requested(V{"socks5", "--proxy-connect", "proxy", "1080", "host", "22"}));
    EXPECT_FALSE(requested(V{"--proxy-connect"}));
}

TEST(ProxyRelayArgs, ParsesKindsPortsAndUser) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: parses
    };
    auto a = [](std::string kind, std::string pport, std::string tport) {
        return std::vector<std::string>{"--proxy-connect", kind, "proxy", pport, "host", tport};
    };
    const Case cases[] = {
        {a("socks5", "1080", "22"), ""},
        {a("http", "+3128", "+22"), ""},
        {a("http", "00080", "65535"), ""},
        {a("SOCKS5", "1080", "22"), "unknown proxy kind"},
        {a("https", "1080", "22"), "unknown proxy kind"},
        {a("socks5", "-1", "22"), "invalid port -1"},
        {a("socks5", "1080", "65536"), "invalid port 65536"},
        {a("socks5", "1080", " 22"), "invalid port  22"},
        {a("socks5", "1080", ""), "invalid port "},
        {a("socks5", "+", "22"), "invalid port +"},
        // The proxy port is checked first.
        {a("socks5", "x", "y"), "invalid port x"},
        // Echoed arguments lose their control characters (C0, DEL, C1), which the terminal of
        // the `ssh` that started the relay would obey, and stop at 200 characters.
        {a("socks5", "\x1b]0;owned\x07", "22"), "invalid port ]0;owned"},
        {a("socks5", "1080", "2\x1b[2J\r\n2\x7f"), "invalid port 2[2J2"},
        {a("http",
           "\xc2\x9b"
           "2J\xc2\x85\xc2\xa0\xc3\xa9",
           "22"),
         "invalid port 2J\xc2\xa0\xc3\xa9"},
        {a("socks5", "1080", std::string(300, '9')), "invalid port " + std::string(200, '9')},
        {{"--proxy-connect", "socks5", "pr\xffoxy", "1", "h", "2"},
         "the proxy arguments are not valid text"},
    };
    for (const auto& c : cases) {
        const auto r = parse_request(c.args);
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << c.args[3] << " " << r.error();
        else
            EXPECT_EQ(r ? std::string("parsed") : r.error(), c.error);
    }
    const auto full =
        parse_request({"--proxy-connect", "http", "Proxy", "+3128", "db", "+22", "ops"});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->proxy.kind, ProxyKind::http);
    EXPECT_EQ(full->proxy.host, "Proxy");
    EXPECT_EQ(full->proxy.port, 3128);
    EXPECT_EQ(full->proxy.username, "ops");
    EXPECT_EQ(full->target_host, "db");
    EXPECT_EQ(full->target_port, 22);
    EXPECT_EQ(authority("fd00::7", 22), "[fd00::7]:22");
    EXPECT_EQ(authority("host", 22), "host:22");
}

// ---- a scripted peer ----

class ScriptedPeer {
  public:
    using Script = std::function<void(ScriptedPeer&, int fd)>;
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        listener_.serve([this](int c) { script_(*this, c); });
    }
    std::uint16_t port() const { return listener_.port(); }
    int accepted() const { return listener_.accepted(); }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Script steps. Reads give up after a few seconds so that a broken relay cannot hang a test.
    bool read_n(int fd, std::size_t n) {
        while (n > 0) {
            char buf[4096];
            const auto got = read_some(fd, buf, std::min(n, sizeof buf));
            if (got <= 0) return false;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    bool read_until(int fd, std::string_view end) {
        for (;;) {
            char ch = 0;
            if (read_some(fd, &ch, 1) <= 0) return false;
            if (received().ends_with(end)) return true;
        }
    }
    void read_to_eof(int fd) {
        char buf[4096];
        while (read_some(fd, buf, sizeof buf) > 0) {
        }
    }
    // Reads a SOCKS5 CONNECT request of any address type.
    bool read_socks_request(int fd) {
        if (!read_n(fd, 4)) return false;
        const auto r = received();
        switch (static_cast<unsigned char>(r.back())) {
            case 1:
                return read_n(fd, 6);
            case 4:
                return read_n(fd, 18);
            case 3: {
                if (!read_n(fd, 1)) return false;
                return read_n(fd, static_cast<unsigned char>(received().back()) + 2u);
            }
        }
        return false;
    }
    static void send(int fd, std::string_view bytes) {
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

  private:
    ssize_t read_some(int fd, char* buf, std::size_t n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return -1;
        const ssize_t got = ::read(fd, buf, n);
        if (got > 0) {
            std::lock_guard lock(mutex_);
            received_.append(buf, static_cast<std::size_t>(got));
        }
        return got;
    }

    Script script_;
    std::mutex mutex_;
    std::string received_;
    // Last, so that it stops serving before what its scripts use goes.
    test::LoopbackListener listener_{test::ListenerOptions{.backlog = 4}};
};

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close_r();
        close_w();
    }
    void close_r() {
        if (r >= 0) ::close(r);
        r = -1;
    }
    void close_w() {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

struct Outcome {
    std::expected<void, std::string> result;
    std::vector<std::string> lookups;
};

// Runs the relay to the peer with an empty standard input; the peer's bytes go to a pipe.
Outcome run_to(const ScriptedPeer& peer, ProxyKind kind, std::string target,
               std::optional<std::string> user = std::nullopt,
               std::chrono::milliseconds timeout = 3s) {
    Outcome out;
    Request req{SshProxy{kind, "127.0.0.1", peer.port(), std::move(user)}, std::move(target), 22};
    const vault::platform::SecretReader lookup =
        [&](std::string_view ref) -> Result<std::optional<std::string>> {
        out.lookups.emplace_back(ref);
        return std::optional<std::string>("s3cret");
    };
    Pipe in, sink;
    in.close_w();
    out.result = run(req, lookup, in.r, sink.w, timeout);
    return out;
}

std::string d_socks(const ScriptedPeer& p) {
    return fmt::format("the socks5 proxy 127.0.0.1:{} ", p.port());
}
std::string d_http(const ScriptedPeer& p) {
    return fmt::format("the http proxy 127.0.0.1:{} ", p.port());
}

TEST(ProxyRelaySocks5, ErrorReplies) {
    struct Case {
        std::string what;
        std::optional<std::string> user;
        ScriptedPeer::Script script;
        std::string error;
    };
    const auto greet = [](ScriptedPeer& p, int fd, std::size_t n) { return p.read_n(fd, n); };
    const auto reply_code = [greet](int code) {
        return [greet, code](ScriptedPeer& p, int fd) {
            greet(p, fd, 3);
            p.send(fd, bytes({5, 0}));
            p.read_socks_request(fd);
            p.send(fd, bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
        };
    };
    const std::vector<Case> cases = {
        {"method 02 without a user", std::nullopt,
         [greet](ScriptedPeer& p, int fd) {
             greet(p, fd, 3), p.send(fd, bytes({5, 2}));
         },
         "requires authentication; set a user name and password for it"},
        {"method ff without a user", std::nullopt,
         [greet](ScriptedPeer& p, int fd) {
             greet(p, fd, 3), p.send(fd, bytes({5, 0xff}));
         },
         "requires authentication; set a user name and password for it"},
        {"method ff with a user", "alice",
         [greet](ScriptedPeer& p, int fd) {
             greet(p, fd, 4), p.send(fd, bytes({5, 0xff}));
         },
         "accepts none of the offered authentication methods"},
        {"not socks", std::nullopt,
         [greet](ScriptedPeer& p, int fd) { greet(p, fd, 3), p.send(fd, "HTTP/1.1 400\r\n"); },
         "did not answer as a SOCKS5 proxy"},
        {"credentials rejected", "alice",
         [greet](ScriptedPeer& p, int fd) {
             greet(p, fd, 4), p.send(fd, bytes({5, 2}));
             p.read_n(fd, 1 + 1 + 5 + 1 + 6);
             p.send(fd, bytes({1, 1}));
         },
         "rejected the user name or password"},
        {"reply 05", std::nullopt, reply_code(5),
         "could not connect to host:22: connection refused"},
        {"reply 01", std::nullopt, reply_code(1), "could not connect to host:22: general failure"},
        {"reply 02", std::nullopt, reply_code(2),
         "could not connect to host:22: not allowed by the proxy's rules"},
        {"reply 08", std::nullopt, reply_code(8),
         "could not connect to host:22: address type not supported"},
        {"reply 09", std::nullopt, reply_code(9), "could not connect to host:22: unknown error"},
        {"reply version wrong", std::nullopt,
         [greet](ScriptedPeer& p, int fd) {
             greet(p, fd, 3), p.send(fd, bytes({5, 0}));
             p.read_socks_request(fd);
             p.send(fd, bytes({4, 0, 0, 1}));
         },
         "did not answer as a SOCKS5 proxy"},
        {"bound address type 07", std::nullopt,
         [greet](ScriptedPeer& p, int fd) {
             greet(p, fd, 3), p.send(fd, bytes({5, 0}));
             p.read_socks_request(fd);
             p.send(fd, bytes({5, 0, 0, 7, 1, 2, 3, 4, 5, 6}));
         },
         "sent a malformed reply"},
        {"closes mid-handshake", std::nullopt,
         [greet](ScriptedPeer& p, int fd) { greet(p, fd, 3), p.send(fd, bytes({5})); },
         "closed the connection during the handshake"},
        {"silent", std::nullopt,
         [greet](ScriptedPeer& p, int fd) {
             greet(p, fd, 3);
             p.read_to_eof(fd);
         },
         "did not answer in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(c.script);
        const auto out = run_to(peer, ProxyKind::socks5, "host", c.user, 500ms);
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error(), d_socks(peer) + c.error);
    }
}

TEST(ProxyRelaySocks5, RequestBytesPerAddressType) {
    struct Case {
        std::string target;
        std::string request;
    };
    const Case cases[] = {
        {"192.0.2.7", bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 22})},
        {"fd00::7", bytes({5, 1, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 22})},
        {"db.example", bytes({5, 1, 0, 3, 10}) + "db.example" + bytes({0, 22})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ScriptedPeer peer([](ScriptedPeer& p, int fd) {
            p.read_n(fd, 3);
            p.send(fd, bytes({5, 0}));
            p.read_socks_request(fd);
            p.send(fd, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
        });
        const auto out = run_to(peer, ProxyKind::socks5, c.target);
        EXPECT_EQ(peer.received(), bytes({5, 1, 0}) + c.request);
        EXPECT_TRUE(out.lookups.empty());  // no user name: no keyring lookup
    }
    // A name longer than 255 bytes cannot be carried.
    ScriptedPeer peer([](ScriptedPeer& p, int fd) {
        p.read_n(fd, 3);
        p.send(fd, bytes({5, 0}));
        p.read_to_eof(fd);
    });
    const auto out = run_to(peer, ProxyKind::socks5, std::string(256, 'h'));
    EXPECT_EQ(out.result.error(), d_socks(peer) + "cannot carry a host name longer than 255 bytes");
}

TEST(ProxyRelaySocks5, AuthenticatesThenRelaysBothWays) {
    ScriptedPeer peer([](ScriptedPeer& p, int fd) {
        p.read_n(fd, 4);
        p.send(fd, bytes({5, 2}));
        p.read_n(fd, 1 + 1 + 5 + 1 + 6);
        p.send(fd, bytes({1, 0}));
        p.read_socks_request(fd);
        // A domain-name bound address, then the first bytes of the tunnel in the same write.
        p.send(fd, bytes({5, 0, 0, 3, 4}) + "bind" + bytes({0, 80}) + "hello");
        p.read_to_eof(fd);
    });
    Request req{SshProxy{ProxyKind::socks5, "127.0.0.1", peer.port(), "alice"}, "192.0.2.7", 22};
    std::vector<std::string> lookups;
    const vault::platform::SecretReader lookup =
        [&](std::string_view ref) -> Result<std::optional<std::string>> {
        lookups.emplace_back(ref);
        return std::optional<std::string>("s3cret");
    };
    Pipe in, out;
    ASSERT_EQ(::write(in.w, "ping", 4), 4);
    in.close_w();
    const auto result = run(req, lookup, in.r, out.w, 3s);
    ASSERT_TRUE(result.has_value()) << result.error();
    out.close_w();
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(out.r, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2, 1, 5}) + "alice" + bytes({6}) + "s3cret" +
                                   bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 22}) + "ping");
    EXPECT_EQ(lookups, std::vector<std::string>{
                           fmt::format("proxy::socks5://alice@127.0.0.1:{}", peer.port())});
}

TEST(ProxyRelayHttp, ErrorReplies) {
    struct Case {
        std::string what;
        std::optional<std::string> user;
        std::string answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"407 with a user", "alice", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "rejected the user name or password"},
        {"407 without a user", std::nullopt, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "requires authentication; set a user name and password for it"},
        {"403", std::nullopt, "HTTP/1.1 403 Forbidden\r\n\r\n",
         "refused to connect to host:22: HTTP/1.1 403 Forbidden"},
        {"no status number", std::nullopt, "HTTP/1.1 OK\r\n\r\n",
         "refused to connect to host:22: HTTP/1.1 OK"},
        {"control characters and length", std::nullopt,
         "HTTP/1.1 5\x01"
         "02 \x1b[31mbad\xc2\x9f" +
             std::string(300, 'x') + "\r\n\r\n",
         "refused to connect to host:22: HTTP/1.1 502 [31mbad" + std::string(200 - 20, 'x')},
        {"not http", std::nullopt, "SSH-2.0-OpenSSH_9.2\r\n\r\n",
         "did not answer as an HTTP proxy"},
        {"head too long", std::nullopt, std::string(16384, 'H'),
         "sent a response head that is too long"},
        {"closed", std::nullopt, "HTTP/1.1 200 OK\r\n",
         "closed the connection during the handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer([&c](ScriptedPeer& p, int fd) {
            p.read_until(fd, "\r\n\r\n");
            p.send(fd, c.answer);
            if (c.what == "head too long") p.read_to_eof(fd);
        });
        const auto out = run_to(peer, ProxyKind::http, "host", c.user, 2s);
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error(), d_http(peer) + c.error);
    }
}

TEST(ProxyRelayHttp, RequestHeadAndShortHeadEnd) {
    struct Case {
        std::string target;
        std::optional<std::string> user;
        std::string head;
    };
    const Case cases[] = {
        {"host", std::nullopt, "CONNECT host:22 HTTP/1.1\r\nHost: host:22\r\n\r\n"},
        {"fd00::7", std::nullopt, "CONNECT [fd00::7]:22 HTTP/1.1\r\nHost: [fd00::7]:22\r\n\r\n"},
        {"host", "alice",
         "CONNECT host:22 HTTP/1.1\r\nHost: host:22\r\nProxy-Authorization: Basic "
         "YWxpY2U6czNjcmV0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        ScriptedPeer peer([](ScriptedPeer& p, int fd) {
            p.read_until(fd, "\r\n\r\n");
            // An HTTP/1.0 answer ended by "\n\n" and the tunnel's first bytes in one write: the
            // relay must not swallow them with the head.
            p.send(fd, "HTTP/1.0 200 Connection established\nVia: x\n\nSSH-2.0-test\r\n");
        });
        Request req{SshProxy{ProxyKind::http, "127.0.0.1", peer.port(), c.user}, c.target, 22};
        const vault::platform::SecretReader lookup =
            [](std::string_view) -> Result<std::optional<std::string>> {
            return std::optional<std::string>("s3cret");
        };
        Pipe in, out;
        in.close_w();
        const auto result = run(req, lookup, in.r, out.w, 3s);
        ASSERT_TRUE(result.has_value()) << result.error();
        out.close_w();
        char buf[64];
        const auto n = ::read(out.r, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                  "SSH-2.0-test\r\n");
        EXPECT_EQ(peer.received(), c.head);
    }
}

TEST(ProxyRelay, ChecksAndPasswordComeBeforeAnyConnection) {
    ScriptedPeer peer([](ScriptedPeer& p, int fd) { p.read_to_eof(fd); });
    struct Case {
        std::string what;
        Request req;
        vault::platform::SecretReader lookup;
        std::string error;
    };
    const auto none = [](std::string_view) -> Result<std::optional<std::string>> {
        return std::optional<std::string>();
    };
    const auto broken = [](std::string_view) -> Result<std::optional<std::string>> {
        return std::unexpected(Error("no Secret Service").context("cannot open the keyring"));
    };
    const std::string d = fmt::format("socks5 proxy 127.0.0.1:{}", peer.port());
    const std::vector<Case> cases = {
        {"no password stored",
         {{ProxyKind::socks5, "127.0.0.1", peer.port(), "alice"}, "h", 22},
         none,
         "no password for the " + d +
             " is stored on this device; enter it in the server's SSH options"},
        {"keyring fails",
         {{ProxyKind::socks5, "127.0.0.1", peer.port(), "alice"}, "h", 22},
         broken,
         "cannot read the password of the " + d +
             " from the OS keyring: cannot open the keyring: no Secret Service"},
        {"bad proxy user",
         {{ProxyKind::socks5, "127.0.0.1", peer.port(), "a b"}, "h", 22},
         none,
         "the proxy user name must be 1 to 255 bytes without spaces, quotes, : or any of & | < > "
         "^ % ! ` \\, and must not start with -"},
        {"bad target",
         {{ProxyKind::socks5, "127.0.0.1", peer.port(), std::nullopt}, "-oX", 22},
         none,
         "invalid SSH host name; use a DNS name, IPv4 address, or raw IPv6 address"},
        {"bad target port",
         {{ProxyKind::socks5, "127.0.0.1", peer.port(), std::nullopt}, "h", 0},
         none,
         "invalid SSH port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe in, out;
        const auto r = run(c.req, c.lookup, in.r, out.w, 1s);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(peer.accepted(), 0);
}

TEST(ProxyRelay, ConnectFailures) {
    const auto port = test::free_port();  // nothing listens there
    Pipe in, out;
    const vault::platform::SecretReader lookup =
        [](std::string_view) -> Result<std::optional<std::string>> {
        return std::optional<std::string>();
    };
    const auto refused =
        run({{ProxyKind::http, "127.0.0.1", port, std::nullopt}, "h", 22}, lookup, in.r, out.w, 1s);
    EXPECT_EQ(
        refused.error(),
        fmt::format("cannot connect to the http proxy 127.0.0.1:{}: Connection refused", port));
    const auto unresolved =
        run({{ProxyKind::http, "no-such-host.invalid", port, std::nullopt}, "h", 22}, lookup, in.r,
            out.w, 1s);
    EXPECT_TRUE(unresolved.error().starts_with(
        fmt::format("cannot resolve the http proxy no-such-host.invalid:{}: ", port)))
        << unresolved.error();
}

// ---- the real executable and real proxies ----

class RealProxies : public ::testing::Test {
  protected:
    std::unique_ptr<test::Daemon> start_socks(std::uint16_t port, bool auth) {
        return test::start_microsocks(port, auth);
    }
    std::unique_ptr<test::Daemon> start_http(std::uint16_t port, bool auth) {
        return test::start_tinyproxy(dir_.path(), port, auth);
    }
    // ssh through the given ProxyCommand to the loopback sshd, running one command.
    test::ProcessResult ssh_via(const std::string& proxy_command, test::ProcessOptions o = {}) {
        auto args = sshd_.ssh_args();
        args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "ProxyCommand=" + proxy_command,
                                 sshd_.destination(), "echo through-the-proxy"});
        return test::run_process(args, o);
    }
    test::ProcessOptions with_password(const std::string& password) {
        test::write_file(dir_ / "password", password, 0600);
        test::ProcessOptions o;
        o.env = {{"KLV_TEST_PROXY_PASSWORD_FILE", (dir_ / "password").string()},
                 {"KLV_TEST_PROXY_REFS_FILE", (dir_ / "refs").string()}};
        return o;
    }
    std::string proxy_command(const std::string& exe, ProxyKind kind, std::uint16_t port,
                              std::optional<std::string> user) {
        auto line = command_line(SshProxy{kind, "127.0.0.1", port, std::move(user)}, "127.0.0.1",
                                 sshd_.port(), exe);
        if (!line) throw std::runtime_error(line.error());
        return *line;
    }
    // The probe under a path with a space, a quote and a percent sign, which the ProxyCommand
    // text must carry through ssh's % expansion and the shell.
    std::string awkward_probe() {
        const fs::path folder = dir_ / "it's 100% here";
        fs::create_directories(folder);
        const fs::path exe = folder / "relay probe";
        if (!fs::exists(exe)) fs::copy_file(KLV_RELAY_PROBE, exe);
        fs::permissions(exe, fs::perms::owner_all);
        return exe.string();
    }

    test::TempDir dir_;
    test::Sshd sshd_;
};

TEST_F(RealProxies, SshThroughSocks5WithUserAndPassword) {
    const auto port = test::free_port();
    const auto socks = start_socks(port, true);
    const auto r = ssh_via(proxy_command(awkward_probe(), ProxyKind::socks5, port, "alice"),
                           with_password("s3cret"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "through-the-proxy\n");
    EXPECT_EQ(test::read_file(dir_ / "refs"),
              fmt::format("proxy::socks5://alice@127.0.0.1:{}\n", port));
    // A wrong password is refused by the proxy, and the relay says so.
    const auto wrong = ssh_via(proxy_command(awkward_probe(), ProxyKind::socks5, port, "alice"),
                               with_password("nope"));
    EXPECT_EQ(wrong.exit_code, 255);
    EXPECT_NE(
        wrong.err.find(fmt::format(
            "Kelvantrim proxy: the socks5 proxy 127.0.0.1:{} rejected the user name or password\n",
            port)),
        std::string::npos)
        << wrong.err;
}

TEST_F(RealProxies, SshThroughHttpConnectWithBasicAuth) {
    const auto port = test::free_port();
    const auto http = start_http(port, true);
    const auto r = ssh_via(proxy_command(awkward_probe(), ProxyKind::http, port, "alice"),
                           with_password("s3cret"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "through-the-proxy\n");
    const auto anonymous =
        ssh_via(proxy_command(awkward_probe(), ProxyKind::http, port, std::nullopt));
    EXPECT_EQ(anonymous.exit_code, 255);
    EXPECT_NE(
        anonymous.err.find(fmt::format("Kelvantrim proxy: the http proxy 127.0.0.1:{} requires "
                                       "authentication; set a user name and password for it\n",
                                       port)),
        std::string::npos)
        << anonymous.err;
}

// The real executable picks the relay role first and needs no keyring without a user name.
TEST_F(RealProxies, ExecutableRelaysWithoutAuthentication) {
    const auto socks_port = test::free_port();
    const auto socks = start_socks(socks_port, false);
    const auto http_port = test::free_port();
    const auto http = start_http(http_port, false);
    for (const auto& [kind, port] :
         {std::pair{ProxyKind::socks5, socks_port}, std::pair{ProxyKind::http, http_port}}) {
        const auto r = ssh_via(proxy_command(KLV_EXE, kind, port, std::nullopt));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "through-the-proxy\n");
    }
}

TEST(ProxyRelayExecutable, RoleOrderAndMessages) {
    test::TempDir home;
    const auto port = test::free_port();
    const std::string p = std::to_string(port);
    auto run = [&](std::vector<std::string> args, test::ProcessOptions o = {}) {
        args.insert(args.begin(), KLV_EXE);
        o.env["HOME"] = home.path().string();
        o.env["DISPLAY"] = std::nullopt;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        o.env["XDG_DATA_HOME"] = std::nullopt;
        return test::run_process(args, o);
    };
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // exact, or the start of it for the desktop role
    };
    const Case cases[] = {
        {{"--proxy-connect", "socks5", "127.0.0.1", p, "127.0.0.1", "22"},
         1,
         "Kelvantrim proxy: cannot connect to the socks5 proxy 127.0.0.1:" + p +
             ": Connection refused\n"},
        {{"--proxy-connect", "socks5", "127.0.0.1", "-1", "127.0.0.1", "22"},
         1,
         "Kelvantrim proxy: invalid port -1\n"},
        {{"--proxy-connect", "socks5", "127.0.0.1", "1080", "127.0.0.1", "\x1b[2J\x1b]0;t\x07"},
         1,
         "Kelvantrim proxy: invalid port [2J]0;t\n"},
        {{"--proxy-connect", "ftp", "127.0.0.1", "1", "127.0.0.1", "22", "u"},
         1,
         "Kelvantrim proxy: unknown proxy kind\n"},
        // Other counts, or the flag elsewhere: the desktop role, which needs a display.
        {{"--proxy-connect", "socks5", "127.0.0.1", p, "127.0.0.1"}, 2, ""},
        {{"--proxy-connect", "socks5", "127.0.0.1", p, "127.0.0.1", "22", "u", "x"}, 2, ""},
        {{"--background", "--proxy-connect", "socks5", "127.0.0.1", p, "127.0.0.1"}, 2, ""},
        {{"--proxy-connect", "a"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        const auto r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (c.exit_code == 1)
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_NE(r.err.find("requires a graphical Linux session"), std::string::npos) << r.err;
    }
    // The relay comes before the askpass client.
    test::ProcessOptions o;
    o.env = {{"KELVANTRIM_ASKPASS_ENDPOINT", "/tmp/x"}, {"KELVANTRIM_ASKPASS_TOKEN", "t"}};
    const auto r = run({"--proxy-connect", "socks5", "127.0.0.1", "+0", "127.0.0.1", "22"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Kelvantrim proxy: the proxy host must be a DNS name or an IP address\n");
}

}  // namespace
}  // namespace klv::proxy_tunnel
