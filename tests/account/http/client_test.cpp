#include "account/http/http.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "os/process_group.hpp"
#include "support/fake_account_service.hpp"
#include "support/proxy_peers.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

void clear_proxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

class HttpClient : public ::testing::Test {
  protected:
    void SetUp() override { clear_proxies(); }

    http::Client client(bool pooled = false, std::chrono::milliseconds total = 10s) {
        http::Options o;
        o.connect_timeout = 5s;
        o.total_timeout = total;
        o.user_agent = "Kelvantrim/test";
        o.default_headers = {{"x-test-default", "one"}};
        o.origin = fake.origin();
        o.pooled = pooled;
        auto c = http::Client::make(std::move(o));
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    http::Request get(std::string path) {
        http::Request r;
        r.url = fake.origin() + std::move(path);
        return r;
    }

    test::FakeAccountService fake;
};

TEST_F(HttpClient, TrustsTheTestAuthorityOnlyWhileItIsInstalled) {
    fake.script("GET", "/ping", {.body = "{}"});
    http::LimitedBody body(1024);
    auto refused = client().send(get("/ping"), body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::FailureKind::Send);
    auto trust = fake.trust();
    http::LimitedBody ok_body(1024);
    auto ok = client().send(get("/ping"), ok_body);
    ASSERT_TRUE(ok) << ok.error().detail;
    EXPECT_EQ(ok_body.reply_head().status, 200);
    EXPECT_EQ(ok_body.body(), "{}");
}

TEST_F(HttpClient, SendsTheDefaultHeadersTheAgentAndThePathAsGiven) {
    auto trust = fake.trust();
    http::Request r = get("/v1/orgs/../sync/reset?x=%2e%2e");
    r.method = "POST";
    r.body = R"({"a":1})";
    r.headers = {{"Content-Type", "application/json"}};
    http::LimitedBody body(1024);
    ASSERT_TRUE(client().send(r, body));
    EXPECT_EQ(body.reply_head().status, 404);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/orgs/../sync/reset?x=%2e%2e");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].header("user-agent"), "Kelvantrim/test");
    EXPECT_EQ(seen[0].header("x-test-default"), "one");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_FALSE(seen[0].header("expect"));
    EXPECT_FALSE(seen[0].header("accept-encoding"));
}

// A bodiless POST, PUT or PATCH says "Content-Length: 0", so a server that waits for the body of
// such a method answers at once; GET and DELETE carry no length at all.
TEST_F(HttpClient, BodilessWritesSayTheirLengthIsZero) {
    auto trust = fake.trust();
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"POST", "0"},
        {"PUT", "0"},
        {"PATCH", "0"},
        {"DELETE", std::nullopt},
        {"GET", std::nullopt}};
    for (const auto& [method, length] : cases) {
        fake.clear_requests();
        fake.script(method, "/empty", {.body = "{}"});
        http::Request r = get("/empty");
        r.method = method;
        http::LimitedBody body(1024);
        auto sent = client(false, 3s).send(r, body);
        ASSERT_TRUE(sent) << method << ": " << sent.error().detail;
        EXPECT_EQ(body.reply_head().status, 200) << method;
        auto seen = fake.requests();
        ASSERT_EQ(seen.size(), 1u) << method;
        EXPECT_EQ(seen[0].header("content-length"), length) << method;
        EXPECT_EQ(seen[0].body, "") << method;
    }
}

TEST_F(HttpClient, BearerTokenGoesOnlyToTheClientsOwnHttpsOrigin) {
    auto trust = fake.trust();
    struct Case {
        std::string url;
        bool sent;
    };
    const std::string port = std::to_string(fake.port());
    const Case cases[] = {
        {fake.origin() + "/v1/x", true},
        // Same server, other origin text: the token stays home.
        {"https://localhost:" + port + "/v1/x", false},
        {"https://user@127.0.0.1:" + port + "/v1/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fake.clear_requests();
        http::Request r;
        r.url = c.url;
        r.bearer = "secret-token";
        http::LimitedBody body(1024);
        ASSERT_TRUE(client().send(r, body));
        auto seen = fake.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("authorization").has_value(), c.sent);
        if (c.sent) {
            EXPECT_EQ(seen[0].header("authorization"), "Bearer secret-token");
        }
    }
    // Plain http is never spoken, so the token never travels in clear.
    http::Request plain;
    plain.url = "http://127.0.0.1:" + port + "/v1/x";
    plain.bearer = "secret-token";
    http::LimitedBody body(1024);
    auto refused = client().send(plain, body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::FailureKind::Send);
}

TEST_F(HttpClient, RedirectsReachTheCallerUnfollowed) {
    auto trust = fake.trust();
    fake.script("GET", "/moved",
                {.status = 302, .headers = {{"Location", fake.origin() + "/elsewhere"}}});
    http::LimitedBody body(1024);
    ASSERT_TRUE(client().send(get("/moved"), body));
    EXPECT_EQ(body.reply_head().status, 302);
    EXPECT_EQ(body.reply_head().header("location"), fake.origin() + "/elsewhere");
    EXPECT_EQ(fake.request_count(), 1u);
}

// Without a total limit a download may take as long as it needs, but a body that stops arriving
// ends at the stall limit instead of hanging the caller.
TEST_F(HttpClient, StallLimitEndsABodyThatStopsWithoutATotalLimit) {
    auto trust = fake.trust();
    fake.script("GET", "/stalled", {.body = "", .announced_length = 100, .hold_body = true});
    http::Options o;
    o.connect_timeout = 5s;
    o.total_timeout = 0ms;
    o.stall_timeout = 1s;
    auto c = http::Client::make(std::move(o));
    ASSERT_TRUE(c);
    http::LimitedBody body(1000);
    auto got = c->send(get("/stalled"), body);
    fake.release();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::FailureKind::Read) << got.error().detail;
    EXPECT_EQ(body.reply_head().status, 200);
}

TEST_F(HttpClient, SizeLimitStopsAtTheHeadOrAtTheCrossingChunk) {
    auto trust = fake.trust();
    struct Case {
        const char* name;
        test::ScriptedReply reply;
        bool ok;
        bool too_large;
        http::FailureKind kind = http::FailureKind::Stopped;
    };
    Case cases[] = {
        {"exactly the limit", {.body = std::string(1000, 'a')}, true, false},
        {"announced over the limit, nothing sent after the head",
         {.body = "", .announced_length = 1001, .hold_body = true},
         false,
         true},
        {"chunked past the limit",
         {.body = std::string(1500, 'b'), .chunk_size = 100},
         false,
         true},
        {"chunked up to the limit",
         {.body = std::string(1000, 'c'), .chunk_size = 64},
         true,
         false},
        {"shorter than announced",
         {.body = "abc", .announced_length = 10},
         false,
         false,
         http::FailureKind::Read},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("GET", "/sized", c.reply);
        http::LimitedBody body(1000);
        auto got = client().send(get("/sized"), body);
        EXPECT_EQ(got.has_value(), c.ok);
        if (!got) {
            EXPECT_EQ(got.error().kind, c.kind) << got.error().detail;
        }
        EXPECT_EQ(body.too_large(), c.too_large);
        EXPECT_LE(body.body().size(), 1000u);
    }
    fake.release();
}

TEST_F(HttpClient, PooledClientKeepsOneConnectionAndAnUnpooledOneOpensOneEach) {
    auto trust = fake.trust();
    for (bool pooled : {true, false}) {
        SCOPED_TRACE(pooled);
        fake.clear_requests();
        auto c = client(pooled);
        for (int i = 0; i < 10; ++i) {
            http::LimitedBody body(1024);
            ASSERT_TRUE(c.send(get("/n"), body));
        }
        std::set<int> ports;
        for (const auto& r : fake.requests())
            ports.insert(r.client_port);
        EXPECT_EQ(ports.size(), pooled ? 1u : 10u);
    }
}

TEST_F(HttpClient, ShutdownEndsAWaitingCallAtOnce) {
    auto trust = fake.trust();
    fake.script("GET", "/slow", {.hold = true});
    auto c = client(false, 120s);
    auto call = std::async(std::launch::async, [&] {
        http::LimitedBody body(1024);
        return c.send(get("/slow"), body);
    });
    ASSERT_TRUE(fake.wait_for_requests(1, 10s));
    child_cancel::cancel_all();
    auto got = call.get();
    child_cancel::testing::reset();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::FailureKind::Cancelled);
    fake.release();
}

// The proxy variables of the environment are honoured: the request tunnels through a real
// tinyproxy, and a proxy that is not there fails the call.
TEST_F(HttpClient, ProxyFromTheEnvironmentCarriesTheRequest) {
    auto trust = fake.trust();
    test::TempDir dir;
    const auto port = test::free_port();
    auto proxy = test::start_tinyproxy(dir.path(), port, false);
    {
        test::ScopedEnv env;
        env.set("https_proxy", "http://127.0.0.1:" + std::to_string(port));
        fake.script("GET", "/via-proxy", {.body = "{}"});
        http::LimitedBody body(1024);
        auto got = client().send(get("/via-proxy"), body);
        ASSERT_TRUE(got) << got.error().detail;
        EXPECT_EQ(body.reply_head().status, 200);
    }
    proxy.reset();
    test::ScopedEnv env;
    env.set("https_proxy", "http://127.0.0.1:" + std::to_string(port));
    http::LimitedBody body(1024);
    auto refused = client().send(get("/via-proxy"), body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::FailureKind::Send);
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(HttpClient, TotalTimeoutBoundsAReplyThatNeverComes) {
    auto trust = fake.trust();
    fake.script("GET", "/never", {.hold = true});
    http::LimitedBody body(1024);
    auto got = client(false, 300ms).send(get("/never"), body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::FailureKind::Send);
    fake.release();
}

// A plain-http server on 127.0.0.1 that answers 200 and records each request's Authorization.
class PlainPeer {
  public:
    PlainPeer() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            authorizations_.push_back(req.get_header_value("Authorization"));
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PlainPeer() {
        // stop() before the listener runs would be lost.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> authorizations() {
        std::lock_guard lock(mutex_);
        return authorizations_;
    }

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> authorizations_;
};

// Plain http is spoken only when the client opts in, and then only to this computer; a bearer
// token goes with it only to the client's own origin there, so it never leaves the machine.
TEST(HttpLoopback, PlainHttpOnlyByChoiceAndOnlyToThisComputer) {
    clear_proxies();
    PlainPeer peer;
    ASSERT_GT(peer.port(), 0);
    const std::string port = std::to_string(peer.port());
    struct Case {
        std::string url;
        bool opted_in;
        std::optional<http::FailureKind> failure;  // none: the peer answers
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port + "/x", false, http::FailureKind::Send},
        {"http://127.0.0.1:" + port + "/x", true, std::nullopt},
        {"http://localhost:" + port + "/x", true, std::nullopt},
        {"HTTP://LOCALHOST:" + port + "/x", true, std::nullopt},
        {"http://vault.example:" + port + "/x", true, http::FailureKind::Setup},
        {"http://128.0.0.1:" + port + "/x", true, http::FailureKind::Setup},
        {"http://[::2]:" + port + "/x", true, http::FailureKind::Setup},
        {"http://2130706433:" + port + "/x", true, http::FailureKind::Setup},
        {"http://localhost.example:" + port + "/x", true, http::FailureKind::Setup},
        {"ftp://127.0.0.1:" + port + "/x", true, http::FailureKind::Send},
    };
    std::vector<std::string> sent_tokens;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + (c.opted_in ? " (opted in)" : ""));
        http::Options o;
        o.connect_timeout = 5s;
        o.total_timeout = 10s;
        o.origin = "http://127.0.0.1:" + port;
        o.loopback_http = c.opted_in;
        auto client = http::Client::make(std::move(o));
        ASSERT_TRUE(client);
        http::Request r;
        r.url = c.url;
        r.bearer = "secret-token";
        http::LimitedBody body(1024);
        auto sent = client->send(r, body);
        if (c.failure) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().kind, *c.failure) << sent.error().detail;
        } else {
            ASSERT_TRUE(sent) << sent.error().detail;
            EXPECT_EQ(body.reply_head().status, 200);
            sent_tokens.push_back(c.url.starts_with("http://127.0.0.1:") ? "Bearer secret-token"
                                                                         : "");
        }
        EXPECT_EQ(peer.authorizations(), sent_tokens);
    }
}

}  // namespace
}  // namespace klv
