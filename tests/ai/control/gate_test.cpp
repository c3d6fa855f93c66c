// The loopback endpoint spoken to byte for byte over real sockets: the request gate, the Host
// allow-list, the router, and the owner check over real and fixture /proc tables.
#include <fcntl.h>
#include <poll.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/control/peer.hpp"
#include "ai/control/server.hpp"
#include "ai_world.hpp"
#include "support/scoped_log.hpp"

namespace klv::test::ai {
namespace {

namespace peer = ai_control::peer;
namespace server = ai_control::server;

class Gate : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        make();
        port = free_port();
        ASSERT_TRUE(control->configure(true, port));
        ASSERT_EQ(control->listening_port(), port);
    }
    void TearDown() override {
        peer::testing::set_proc_root({});
        ControlTest::TearDown();
    }
    std::uint16_t port = 0;
};

TEST_F(Gate, RequestsAreAnsweredAsTheGateAndRouterSay) {
    const std::string tok = token();
    ASSERT_EQ(tok.size(), 43u);
    std::string wrong = tok;
    wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
    const std::string stand_in(server::kStandInText);
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no token", get("/mcp", {}), 401, "missing or invalid AI Control token"},
        {"bearer in lower case, spaces around",
         get("/mcp", {"Authorization:   bearer   " + tok + "  "}), 503, stand_in},
        {"all capitals", get("/mcp/", {"Authorization: BEARER " + tok}), 503, stand_in},
        {"below /mcp with a query", get("/mcp/x/y?z=1", {bearer()}), 503, stand_in},
        {"scheme alone", get("/mcp", {"Authorization: Bearer"}), 401,
         "missing or invalid AI Control token"},
        {"another scheme", get("/mcp", {"Authorization: Basic " + tok}), 401,
         "missing or invalid AI Control token"},
        {"one byte differs", get("/mcp", {"Authorization: Bearer " + wrong}), 401,
         "missing or invalid AI Control token"},
        {"token and an Origin", get("/mcp", {bearer(), "Origin: http://127.0.0.1"}), 403,
         "browser requests are not accepted"},
        {"Origin without token", get("/mcp", {"origin: null"}), 403,
         "browser requests are not accepted"},
        {"other path with token", get("/other", {bearer()}), 404, ""},
        {"other path without token", get("/other", {}), 401, "missing or invalid AI Control token"},
        {"/mcpx is another path", get("/mcpx", {bearer()}), 404, ""},
        {"Host missing", get("/mcp", {bearer()}, ""), 400, "Bad Request: missing Host header"},
        {"Host evil.example", get("/mcp", {bearer()}, "evil.example"), 403,
         "Forbidden: Host header is not allowed"},
        {"Host evil.example:80", get("/mcp", {bearer()}, "evil.example:80"), 403,
         "Forbidden: Host header is not allowed"},
        {"Host LOCALHOST:1", get("/mcp", {bearer()}, "LOCALHOST:1"), 503, stand_in},
        {"Host [::1]:47821", get("/mcp", {bearer()}, "[::1]:47821"), 503, stand_in},
        {"Host with a trailing dot", get("/mcp", {bearer()}, "localhost."), 403,
         "Forbidden: Host header is not allowed"},
        {"Host with a byte outside ASCII", get("/mcp", {bearer()}, "local\xc3\xa9host"), 400,
         "Bad Request: Invalid Host header encoding"},
        {"Host not a host", get("/mcp", {bearer()}, "a b:c"), 400,
         "Bad Request: Invalid Host header"},
    };
    for (const auto& c : cases) {
        auto r = http_exchange(port, c.request);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->body, c.body) << c.what;
        if (c.status == 401) {
            EXPECT_TRUE(r->has_header("WWW-Authenticate: Bearer")) << c.what;
        }
        if (!c.body.empty()) {
            EXPECT_TRUE(r->has_header("Content-Type: text/plain; charset=utf-8")) << c.what;
        }
    }
}

TEST_F(Gate, AuthorisedRequestsMoveTheLastSeenTimeAndOthersDoNot) {
    ASSERT_TRUE(http_exchange(port, get("/mcp", {})));
    EXPECT_FALSE(control->monitor().client);
    ASSERT_TRUE(http_exchange(port, get("/mcp", {bearer()})));
    auto client = control->monitor().client;
    ASSERT_TRUE(client);
    EXPECT_GT(client->last_seen_ms, 0);
    EXPECT_EQ(client->name, "");
}

// The cap counts the connections that showed the token: 64 agents' connections held open leave
// room for newcomers, which still get the gate's answer, while a 65th that shows the token is
// told why it is turned away.
TEST_F(Gate, ASixtyFifthAuthenticatedConnectionIsTurnedAwayWithOneWarning) {
    ScopedLog log;
    const std::string stand_in(server::kStandInText);
    std::vector<int> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(connect_to(port));
        send_all(open.back(), get("/mcp", {bearer()}));
        auto r = read_reply(open.back());
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->body, stand_in) << i;
    }
    const auto unauthorised = http_exchange(port, get("/mcp", {}));
    ASSERT_TRUE(unauthorised);
    EXPECT_EQ(unauthorised->status, 401);
    for (int round = 0; round < 2; ++round) {
        const int extra = connect_to(port);
        send_all(extra, get("/mcp", {bearer()}));
        auto r = read_reply(extra);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, server::kTooManyText);
        EXPECT_TRUE(r->has_header("Connection: close"));
        EXPECT_TRUE(until_closed(extra, std::chrono::seconds(5)));
        ::close(extra);
    }
    EXPECT_EQ(log.count("connections at once; further ones are closed"), 1u);
    ::close(open.front());
    open.erase(open.begin());
    EXPECT_TRUE(eventually([&] {
        auto r = http_exchange(port, get("/mcp", {bearer()}));
        return r && r->body == stand_in;
    })) << "a freed place is served again";
    for (int fd : open)
        ::close(fd);
}

// A new connection has a second from its accept to send a request that passes the gate: silent
// or half-sent ones are closed then, a refused one at once, and one that showed the token is
// kept as any agent's connection.
TEST_F(Gate, NewcomersHaveASecondToShowTheToken) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::string sent;
        bool answered;  // a reply comes before the close
    };
    const std::vector<Case> cases = {
        {"nothing", "", false},
        {"half a header", std::string(Flood::kHalfRequest), false},
        {"a header without its end, with the token",
         "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\n", false},
        {"a whole request without the token", get("/mcp", {}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        send_all(fd, c.sent);
        if (c.answered) {
            auto r = read_reply(fd);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401);
            EXPECT_TRUE(r->has_header("Connection: close"));
        }
        // Before, a silent connection was held for the ten seconds of an idle agent's one.
        ASSERT_TRUE(until_closed(fd, std::chrono::seconds(9))) << "still open after 9 s";
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        if (!c.answered) {
            EXPECT_GE(took, server::kTokenWait);
            EXPECT_LT(took, milliseconds(8000));
        }
        ::close(fd);
    }

    // One that showed the token outlives a newcomer's second: it is answered again after a
    // connection opened with it was closed for its silence.
    const int agent = connect_to(port);
    const int silent = connect_to(port);
    send_all(agent, get("/mcp", {bearer()}));
    ASSERT_TRUE(read_reply(agent));
    ASSERT_TRUE(until_closed(silent, std::chrono::seconds(9)));
    send_all(agent, get("/mcp", {bearer()}));
    auto again = read_reply(agent);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, server::kStandInText);
    ::close(silent);
    ::close(agent);
}

TEST(AiControlGate, NoTokenLoadedRefusesEvenTheFutureToken) {
    auto slot = std::make_shared<server::TokenSlot>();
    auto seen = std::make_shared<std::atomic<std::int64_t>>(0);
    server::Gate gate{slot, seen, &clock::system()};
    const server::Headers with{{"authorization", "Bearer abc"}};
    auto refused = server::require_token(gate, with);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
    slot->token = "";
    EXPECT_TRUE(server::require_token(gate, {{"authorization", "Bearer "}}));
    slot->token = "abc";
    EXPECT_FALSE(server::require_token(gate, with));
    EXPECT_TRUE(server::require_token(gate, {{"authorization", "Bearer ab\x7f"}}));
    EXPECT_GT(seen->load(), 0);
}

TEST(AiControlPeer, ProcAddressesParseAsTheKernelWritesThem) {
    struct Case {
        const char* text;
        std::optional<peer::Address> want;
    };
    const std::vector<Case> cases = {
        {"0100007F:B9DD", peer::Address{{127, 0, 0, 1}, 0xB9DD}},
        {"0100007f:b9dd", peer::Address{{127, 0, 0, 1}, 0xB9DD}},
        {"0000000000000000FFFF00000100007F:0050", peer::Address{{127, 0, 0, 1}, 80}},
        {"00000000000000000000000001000000:0050", std::nullopt},  // ::1, not IPv4-mapped
        {"0100007F", std::nullopt},
        {"0100007F:", std::nullopt},
        {"0100007F:10000", std::nullopt},
        {"0100007F:XYZ", std::nullopt},
        {"100007F:0050", std::nullopt},
        {"0100007G:0050", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peer::parse_proc_address(c.text), c.want) << c.text;
}

// The fixture tables list the client's socket as "<hex>:<port>" of 127.0.0.1.
std::string tcp_line(std::uint16_t local, std::uint16_t remote, const std::string& uid) {
    return fmt::format(
        "   0: 0100007F:{:04X} 0100007F:{:04X} 01 00000000:00000000 00:00000000 00000000 {:>5} "
        "       0 1 1 0000000000000000\n",
        local, remote, uid);
}
std::string tcp6_line(std::uint16_t local, std::uint16_t remote, const std::string& uid) {
    return fmt::format(
        "   0: 0000000000000000FFFF00000100007F:{:04X} 0000000000000000FFFF00000100007F:{:04X} "
        "01 00000000:00000000 00:00000000 00000000 {:>5}        0 1 1 0000000000000000\n",
        local, remote, uid);
}
constexpr const char* kHeader = "  sl  local_address rem_address   st ...\n";

// Connects from a chosen client port, so that the fixture can name the client's socket.
int connect_from(std::uint16_t client, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(client);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
}

TEST_F(Gate, OwnerCheckReadsTheTablesAndRefusesOtherUsersWithTheRawAnswer) {
    ScopedLog log;
    TempDir proc;
    std::filesystem::create_directories(proc / "net");
    peer::testing::set_proc_root(proc.path());
    const std::string own = std::to_string(::geteuid());
    const std::string other = std::to_string(::geteuid() + 1);
    struct Case {
        const char* what;
        std::optional<std::string> tcp;  // none: the file is missing
        std::string tcp6;
        int status;
        std::string body;
    };
    const std::string other_user(server::refusal_body(peer::Refusal::OtherUser));
    const std::string unknown(server::refusal_body(peer::Refusal::OwnerUnknown));
    ASSERT_EQ(other_user.size(), 144u);
    ASSERT_EQ(unknown.size(), 112u);
    std::uint64_t refused = 0;
    for (int round = 0; round < 4; ++round) {
        const std::uint16_t client = free_port();
        const std::vector<Case> cases = {
            {"only tcp6, IPv4-mapped", std::nullopt,
             std::string(kHeader) + tcp6_line(client, port, own), 401, ""},
            {"a uid that is no number is skipped",
             std::string(kHeader) + tcp_line(client, port, "x1") + tcp_line(client, port, other),
             kHeader, 403, other_user},
            {"no matching line", std::string(kHeader) + tcp_line(client, port + 1, own), kHeader,
             403, unknown},
            {"the server's own socket does not count",
             std::string(kHeader) + tcp_line(port, client, own), kHeader, 403, unknown},
        };
        const auto& c = cases[static_cast<std::size_t>(round)];
        std::filesystem::remove(proc / "net/tcp");
        if (c.tcp) write_file(proc / "net/tcp", *c.tcp);
        write_file(proc / "net/tcp6", c.tcp6);
        const int fd = connect_from(client, port);
        send_all(fd, get("/mcp", {}));
        auto r = read_reply(fd);
        ::close(fd);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        if (c.status == 403) {
            ++refused;
            EXPECT_EQ(r->body, c.body) << c.what;
            EXPECT_TRUE(r->has_header(fmt::format("Content-Length: {}", c.body.size())));
            EXPECT_TRUE(r->has_header("Connection: close"));
        }
    }
    auto m = control->monitor();
    ASSERT_TRUE(m.refused);
    EXPECT_EQ(m.refused->count, refused);
    EXPECT_EQ(m.refused->last, "owner_unknown");
    EXPECT_EQ(log.count("AI Control: refused a connection (OtherUser); further refusals are "
                        "counted in the Monitor"),
              1u);
    EXPECT_EQ(log.count("AI Control: refused a connection"), 1u);
}

TEST_F(Gate, SixteenAnswersInFlightAtMostAndSilentClientsAreReleased) {
    TempDir proc;  // no tables at all: every connection's owner is unknown
    peer::testing::set_proc_root(proc.path());
    std::vector<int> silent;
    for (int i = 0; i < 16; ++i)
        silent.push_back(connect_to(port));
    // Each of the 16 got its answer and is held while the server drains what it never sends.
    for (int fd : silent) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
    }
    const int seventeenth = connect_to(port);
    char buf[512];
    EXPECT_EQ(::recv(seventeenth, buf, sizeof(buf), 0), 0) << "closed with no byte";
    ::close(seventeenth);
    // Half a second later the held answers are over: the silent clients see the end of the
    // stream after their answer, and a new client gets the answer again.
    for (int fd : silent) {
        std::string got;
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n"));
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] {
        auto r = http_exchange(port, get("/mcp", {}));
        return r && r->status == 403;
    }));
    EXPECT_GE(control->monitor().refused->count, 17u + 1u);
}

}  // namespace
}  // namespace klv::test::ai
