// The relayed transport against a real relay on someone else's WebSocket code (Node's `ws`).

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/startup_report/startup_report.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "store/redaction/redaction.hpp"
#include "support/connect_service.hpp"
#include "support/scoped_log.hpp"
#include "support/silent_server.hpp"
#include "support/test_ca.hpp"

namespace klv::remote_connect::transport {
namespace {

using namespace std::chrono_literals;

class ConnectRelay : public ::testing::Test {
  protected:
    test::TestCa ca_;
    test::TrustedRoots roots_{ca_.ca_pem()};
    test::ConnectService service_{ca_};

    Result<Transport> open(const std::string& session, const std::string& role,
                           const std::string& token, std::string url = {},
                           std::chrono::milliseconds limit = 10s) {
        if (url.empty()) url = service_.relay_url();
        return connect_relay(limit, url, session, role, token);
    }
    // Both sides of an admitted session.
    std::pair<Transport, Transport> pair(const std::string& session) {
        const std::string token = "tok-" + session + "-6b1f0d";
        service_.relay_session(session, token);
        auto host = open(session, "host", token);
        auto viewer = open(session, "viewer", token);
        if (!host || !viewer) throw std::runtime_error("relay did not open");
        return {std::move(*host), std::move(*viewer)};
    }
};

std::string error_of(const Result<Transport>& t) {
    return t ? std::string("<ok>") : t.error().display();
}

TEST_F(ConnectRelay, UrlTokenAndAdmissionRefusals) {
    service_.relay_session("s1", "good-token-1");
    EXPECT_EQ(error_of(open("s1", "host", "good-token-1", "ws://127.0.0.1:1/v1/connect/relay")),
              "relay url must use TLS");
    EXPECT_EQ(error_of(open("s1", "host", "good-token-1", "https://127.0.0.1:1/relay")),
              "relay url must be ws(s)");
    EXPECT_EQ(
        error_of(open("s1", "host", "good-token-1", "not a url")).rfind("invalid relay url", 0),
        0u);
    const std::string bad_token = "bad\r\nX-Other: 1";
    const auto refused = error_of(open("s1", "host", bad_token));
    EXPECT_EQ(refused, "the relay token is not a valid header value");
    auto wrong = open("s1", "host", "wrong-token-1");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().display().find("declined"), std::string::npos)
        << wrong.error().display();
    EXPECT_FALSE(open("s2", "host", "good-token-1"));
}

TEST_F(ConnectRelay, QueryKeptTokenSentAndNeverLogged) {
    test::ScopedLog log;
    const std::string session = "s 1/&x";
    const std::string token = "relay-token-a83c55e1";
    service_.relay_session(session, token);
    auto host = open(session, "host", token, service_.relay_url() + "?region=eu");
    ASSERT_TRUE(host) << host.error().display();
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/v1/connect/relay?region=eu&session=s+1%2F%26x&role=host");
    EXPECT_EQ(requests[0]["headers"]["x-relay-token"], token);
    // Registered before anything else: whatever line would carry it is masked.
    startup_report::warn("Connect host: relay unavailable: token " + token);
    EXPECT_EQ(log.text().find(token), std::string::npos);
    EXPECT_EQ(redaction::redact(token).find(token), std::string::npos);
}

TEST_F(ConnectRelay, RecordsBothWaysInOrderAndACloseIsACleanEnd) {
    service_.relay_mode("s3", {{"ping_ms", 5}});
    auto [host, viewer] = pair("s3");
    std::thread echo([&h = host] {
        for (;;) {
            auto r = h.reader.recv();
            if (!r || !*r) return;
            if (!h.writer.send(**r)) return;
        }
    });
    for (std::uint32_t i = 1; i <= 60; ++i) {
        std::vector<std::uint8_t> record(i * 997, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(viewer.writer.send(record));
        auto back = viewer.reader.recv();
        ASSERT_TRUE(back && *back) << (back ? "end" : back.error().display());
        EXPECT_EQ(**back, record);
    }
    viewer.writer.shutdown_send();
    echo.join();  // the host saw a clean end when the relay closed its side
    auto end = viewer.reader.recv(kMaxRecord, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_FALSE(end->has_value());
    const auto counts = service_.counts()["s3"];
    EXPECT_EQ(counts["viewer_to_host"]["messages"], 60);
    EXPECT_EQ(counts["host_to_viewer"]["messages"], 60);
}

TEST_F(ConnectRelay, TextFramesAndOversizeMessagesAreErrors) {
    service_.relay_mode("s4", {{"text_frame", "viewer"}});
    auto [host4, viewer4] = pair("s4");
    auto text = viewer4.reader.recv();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "unexpected text frame on the relay");

    service_.relay_mode("s5", {{"big_message", "viewer"}});
    auto [host5, viewer5] = pair("s5");
    auto big = viewer5.reader.recv();
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().display().find("message exceeded the locally configured limit"),
              std::string::npos)
        << big.error().display();
}

TEST_F(ConnectRelay, TimeLimitUntrustedRootsAndWrongHost) {
    test::SilentServer silent;
    const auto before = std::chrono::steady_clock::now();
    auto stuck =
        open("s6", "host", "tok-s6-123",
             "wss://127.0.0.1:" + std::to_string(silent.port()) + "/v1/connect/relay", 300ms);
    EXPECT_EQ(error_of(stuck), "relay connection timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

    service_.relay_session("s7", "tok-s7-123");
    auto wrong_host = open("s7", "host", "tok-s7-123", service_.relay_url("127.0.0.2"));
    ASSERT_FALSE(wrong_host);
    EXPECT_NE(wrong_host.error().display().find("TLS handshake failed"), std::string::npos)
        << wrong_host.error().display();

    test::TestCa other;
    test::TrustedRoots untrusted(other.ca_pem());
    auto refused = open("s7", "host", "tok-s7-123");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("TLS handshake failed"), std::string::npos)
        << refused.error().display();
    // Nothing reached the relay's upgrade handler in either case.
    EXPECT_EQ(service_.requests().size(), 0u);
}

}  // namespace
}  // namespace klv::remote_connect::transport
