// What the client says of a peer that misbehaves: libcurl's own words for a line that never ends
// ("Out of memory") or a reply that never finishes ("… with 0 bytes received") become what the
// peer did, against a plain loopback peer that sends exactly those bytes.
#include "account/http/peer_words.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "account/http/http.hpp"
#include "support/loopback_listener.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

TEST(PeerWords, WhatLibcurlsTextsMean) {
    struct Case {
        CURLcode code;
        std::string text;
        std::optional<std::string> words;
    };
    const std::vector<Case> cases = {
        {CURLE_OUT_OF_MEMORY, "Out of memory", "the mail server sent a line without end"},
        {CURLE_RECV_ERROR, "Too large response headers: 311296 > 307200",
         "the mail server sent a reply longer than allowed without ending it"},
        {CURLE_OPERATION_TIMEDOUT,
         "Operation timed out after 15001 milliseconds with 0 bytes received",
         "the mail server did not finish its reply within 15 s"},
        {CURLE_OPERATION_TIMEDOUT, "Operation timed out after a while",
         "the mail server did not finish its reply in time"},
        {CURLE_OPERATION_TIMEDOUT,
         "Operation too slow. Less than 1 bytes/sec transferred the last 8 seconds",
         "the mail server answered too slowly"},
        // Texts that already say what happened stay as they are.
        {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 5001 milliseconds", std::nullopt},
        {CURLE_COULDNT_CONNECT, "Failed to connect to x port 25: Connection refused", std::nullopt},
        {CURLE_LOGIN_DENIED, "Login denied", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::peer_words(c.code, c.text, "the mail server"), c.words) << c.text;
}

// Accepts one connection, reads the request, sends `reply` and keeps the connection open until
// the client closes it.
class RawPeer {
  public:
    explicit RawPeer(std::string reply) {
        listener_.serve([reply = std::move(reply)](int c) {
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            test::LoopbackListener::send_all(c, reply);
            test::LoopbackListener::drain(c);
        });
    }
    std::uint16_t port() const { return listener_.port(); }

  private:
    test::LoopbackListener listener_;
};

TEST(PeerWords, AClientSaysWhatThePeerSent) {
    std::string many_lines = "HTTP/1.1 200 OK\r\n";
    while (many_lines.size() < 400'000)
        many_lines += "X-Flood: line\r\n";
    const struct {
        const char* name;
        std::string reply;
        std::string words;
    } cases[] = {
        {"a status line without end", "HTTP/1.1 200 OK" + std::string(400'000, 'a'),
         "the server sent a line without end"},
        {"a header line without end", "HTTP/1.1 200 OK\r\nX-A: " + std::string(400'000, 'a'),
         "the server sent a line without end"},
        {"header lines without end", many_lines,
         "the server sent a reply longer than allowed without ending it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(c.reply);
        http::Options o;
        o.connect_timeout = 5s;
        o.total_timeout = 20s;
        o.loopback_http = true;
        auto client = http::Client::make(std::move(o));
        ASSERT_TRUE(client);
        http::Request r;
        r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
        http::LimitedBody body(1024);
        auto sent = client->send(r, body);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().detail, c.words);
    }
}

}  // namespace
}  // namespace klv
