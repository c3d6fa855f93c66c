// How both clients read a reply through their shared exchange: interim heads dropped, header
// names lower-cased and values trimmed, the announced length taken, and what a receiver that
// stops at the head or in the body means to each.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "account/http/check_client.hpp"
#include "account/http/http.hpp"
#include "support/loopback_listener.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Answers every connection on 127.0.0.1 with the same bytes once the request's head is in, then
// closes it.
class CannedPeer {
  public:
    explicit CannedPeer(std::string reply) { listener_.reply_with(std::move(reply)); }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/x";
    }

  private:
    test::LoopbackListener listener_;
};

struct Recorder final : http::Receiver {
    bool take_head = true;
    std::size_t body_limit = std::numeric_limits<std::size_t>::max();
    int heads = 0;
    http::Head seen;
    std::string body;
    bool head(const http::Head& h) override {
        ++heads;
        seen = h;
        return take_head;
    }
    bool chunk(std::string_view bytes) override {
        if (body.size() + bytes.size() > body_limit) return false;
        body.append(bytes);
        return true;
    }
};

const std::string kInterim =
    "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
    "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
    "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Mixed-Case:   spaced value  \r\n"
    "Connection: close\r\n\r\nok";
const std::string kNoLength = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789abcdefghij";

// The outcome of one client on one reply: "ok", or the failure it reports.
struct Outcome {
    bool ok;
    std::string what;  // the failure kind, for the message
};

Outcome by_client(const std::string& url, Recorder& r) {
    http::Options o;
    o.connect_timeout = 5s;
    o.total_timeout = 10s;
    o.loopback_http = true;
    auto client = http::Client::make(std::move(o));
    if (!client) return {false, "make"};
    http::Request req;
    req.url = url;
    auto sent = client->send(req, r);
    if (sent) return {true, ""};
    return {false, sent.error().kind == http::FailureKind::Stopped ? "stopped" : "other"};
}

Outcome by_check(const std::string& url, Recorder& r) {
    http::CheckOptions o;
    o.trust = http::CheckTrust::any;
    auto client = http::CheckClient::make(std::move(o));
    if (!client) return {false, "make"};
    auto sent = client->send({"GET", url}, r);
    if (sent) return {true, ""};
    return {false, "failed"};
}

TEST(HttpExchange, BothClientsReadTheReplyAlike) {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    struct Case {
        const char* what;
        std::string reply;
        bool take_head;
        std::size_t body_limit;
        Outcome client, check;  // what each client reports
        std::string body;
    };
    const std::vector<Case> cases = {
        {"interim heads are dropped", kInterim, true, 100, {true, ""}, {true, ""}, "ok"},
        // The checks client takes a head it was told to stop at as the answer; the HTTP client
        // reports the stop.
        {"a receiver stops at the head", kInterim, false, 100, {false, "stopped"}, {true, ""}, ""},
        {"a receiver stops in the body",
         kNoLength,
         true,
         4,
         {false, "stopped"},
         {false, "failed"},
         ""},
    };
    for (const auto& c : cases) {
        CannedPeer peer(c.reply);
        for (const bool check : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (check ? " (checks client)" : " (HTTP client)"));
            Recorder r;
            r.take_head = c.take_head;
            r.body_limit = c.body_limit;
            const Outcome got = check ? by_check(peer.url(), r) : by_client(peer.url(), r);
            const Outcome& want = check ? c.check : c.client;
            EXPECT_EQ(got.ok, want.ok) << got.what;
            EXPECT_EQ(got.what, want.what);
            ASSERT_EQ(r.heads, 1);
            EXPECT_EQ(r.body, c.body);
            if (c.reply == kInterim) {
                EXPECT_EQ(r.seen.status, 201);
                EXPECT_EQ(r.seen.content_length, 2u);
                EXPECT_EQ(r.seen.header("x-mixed-case"), "spaced value");
                EXPECT_FALSE(r.seen.header("x-early"));
                EXPECT_FALSE(r.seen.header("link"));
                EXPECT_EQ(r.seen.headers.size(), 3u);
            } else {
                EXPECT_EQ(r.seen.status, 200);
                EXPECT_FALSE(r.seen.content_length);
            }
        }
    }
}

}  // namespace
}  // namespace klv
