// The texts every channel is built from, the webhook address rules, the four documents (their
// bytes checked against Python's json module) and real posts to a loopback HTTPS receiver.

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "operations/alerts/delivery/channels.hpp"
#include "operations/alerts/delivery/webhooks.hpp"
#include "store/redaction/redaction.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using alert_delivery::AlertChannel;
using nlohmann::json;
using operations::alerts::OperatorAlert;

constexpr std::string_view kSecret = "hunter2-secret-value";

OperatorAlert alert(std::string message, std::uint32_t count = 1) {
    OperatorAlert a;
    a.id = "a1";
    a.rule_id = "r1";
    a.server_id = "web1";
    a.metric = "cpu_percent";
    a.value = 91.5;
    a.threshold = 85;
    a.message = std::move(message);
    a.fired_at = "2026-12-28T09:00:00+00:00";
    a.count = count;
    return a;
}

std::vector<OperatorAlert> batch(std::size_t n, std::string_view text = "cpu high") {
    std::vector<OperatorAlert> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(alert(fmt::format("{} {}", text, i + 1)));
    return out;
}

class AlertTexts : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        redaction::register_secret(kSecret);
    }
    void TearDown() override { redaction::testing::reset(); }
};

TEST_F(AlertTexts, TitleAndLinesAreMaskedCountedAndCapped) {
    EXPECT_EQ(alert_delivery::title(fmt::format("db {}", kSecret)),
              "Kelvantrim \u00b7 db \u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(alert_delivery::alert_line(alert(fmt::format("leak {}", kSecret))),
              "leak \u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(alert_delivery::alert_line(alert("disk", 1)), "disk");
    EXPECT_EQ(alert_delivery::alert_line(alert("disk", 2)), "disk (\u00d72)");

    EXPECT_TRUE(alert_delivery::alert_lines({}).empty());
    const auto ten = batch(10);
    const auto ten_lines = alert_delivery::alert_lines(ten);
    ASSERT_EQ(ten_lines.size(), 10u);
    EXPECT_EQ(ten_lines.back(), "cpu high 10");
    const auto twelve = batch(12);
    const auto lines = alert_delivery::alert_lines(twelve);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[9], "cpu high 10");
    EXPECT_EQ(lines[10], "+2 more");
}

TEST_F(AlertTexts, ChannelsReadFromTheirNamesOrAnObjectOfOneNullName) {
    EXPECT_EQ(records::read<AlertChannel>(std::string_view(R"("teams")")).value(),
              AlertChannel::teams);
    EXPECT_EQ(records::read<AlertChannel>(std::string_view(R"({"slack":null})")).value(),
              AlertChannel::slack);
    EXPECT_FALSE(records::read<AlertChannel>(std::string_view(R"("Slack")")));
    EXPECT_FALSE(records::read<AlertChannel>(std::string_view(R"({"slack":1})")));
    std::vector<std::string> labels;
    for (auto c : alert_delivery::kChannels)
        labels.emplace_back(alert_delivery::label(c));
    EXPECT_EQ(labels, (std::vector<std::string>{"desktop notification", "alert webhook",
                                                "Slack webhook", "Teams webhook", "Discord webhook",
                                                "email", "phone alert"}));
}

// ---- address rules -------------------------------------------------------------------------

std::string node_href(const std::string& text) {
    const auto r = run_process(
        {"/usr/bin/node", "-e", "process.stdout.write(new URL(process.argv[1]).href)", text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(AlertWebhookUrl, RulesAndTheStoredSerialisation) {
    const std::string base = "https://hooks.example.com/";
    const std::string exact(2048 - base.size(), 'a');
    struct Case {
        std::string text;
        std::string_view refusal;  // empty: accepted
    } cases[] = {
        {"  https://Hooks.Example.COM/services/T1/B2  ", ""},
        {"https://hooks.example.com:8443/x", ""},
        {"https://hooks.example.com/x?token=1&b=2", ""},
        {"https://hooks.example.com", ""},
        {"HTTPS://hooks.example.com:443/x", ""},
        {base + exact, ""},
        {base + exact + "a", alert_delivery::kUrlEmptyOrLong},
        {"", alert_delivery::kUrlEmptyOrLong},
        {" \t ", alert_delivery::kUrlEmptyOrLong},
        {"not a url", alert_delivery::kUrlInvalid},
        {"http://hooks.example.com/x", alert_delivery::kUrlRules},
        {"https://user@hooks.example.com/x", alert_delivery::kUrlRules},
        {"https://user:pw@hooks.example.com/x", alert_delivery::kUrlRules},
        {"https://:pw@hooks.example.com/x", alert_delivery::kUrlRules},
        {"https://hooks.example.com/x#frag", alert_delivery::kUrlRules},
        {"https://hooks.example.com/x#", alert_delivery::kUrlRules},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto v = alert_delivery::validate_webhook_url(c.text);
        if (c.refusal.empty()) {
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(v->href, node_href(std::string(utf8::trim(c.text))));
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), c.refusal);
        }
    }
}

// ---- documents -------------------------------------------------------------------------------

// The document as Python's json module writes it with keys sorted: the same bytes, or the test
// says what differs.
std::string python_canonical(const std::string& document) {
    const auto r =
        run_process({"/usr/bin/python3", "-c",
                     "import json,sys; d=json.loads(sys.stdin.read()); "
                     "sys.stdout.write(json.dumps(d, sort_keys=True, separators=(',', ':'), "
                     "ensure_ascii=False))"},
                    {.stdin_data = document});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST_F(AlertTexts, TheFourDocumentsForTwelveAlerts) {
    auto alerts = batch(12, fmt::format("a<&>b {}", kSecret));
    alerts[0].acknowledged_at = "2026-12-28T09:01:00+00:00";
    alerts[1].value = std::numeric_limits<double>::quiet_NaN();
    alerts[2].count = 3;
    alerts[3].message = "tab\tctl\x01 quote\" back\\ \u00e9 del\x7f";
    const std::string source = fmt::format("db-1 {}", kSecret);
    const std::string mask = std::string(redaction::kMask);

    for (auto channel : alert_delivery::kWebhookChannels) {
        SCOPED_TRACE(std::string(alert_delivery::name(channel)));
        const std::string doc = alert_delivery::webhook_payload(channel, source, alerts);
        EXPECT_EQ(doc, python_canonical(doc));
        EXPECT_EQ(doc.find(kSecret), std::string::npos) << doc;
    }

    const json generic =
        json::parse(alert_delivery::webhook_payload(AlertChannel::webhook, source, alerts));
    EXPECT_EQ(generic["event"], "kelvantrim.operator_alert");
    EXPECT_EQ(generic["server_name"], "db-1 " + mask);
    ASSERT_EQ(generic["alerts"].size(), 12u);
    EXPECT_EQ(generic["alerts"][0]["acknowledged_at"], "2026-12-28T09:01:00+00:00");
    EXPECT_EQ(generic["alerts"][0]["message"], "a<&>b " + mask + " 1");
    EXPECT_TRUE(generic["alerts"][1]["value"].is_null());
    EXPECT_EQ(generic["alerts"][2]["count"], 3);
    EXPECT_EQ(generic["alerts"][11]["threshold"], 85.0);
    EXPECT_TRUE(generic["alerts"][3]["group_id"].is_null());

    const json slack =
        json::parse(alert_delivery::webhook_payload(AlertChannel::slack, source, alerts));
    const std::string slack_text = slack["text"];
    EXPECT_TRUE(
        slack_text.starts_with("*Kelvantrim \u00b7 db-1 " + mask + "*\n\u2022 a&lt;&amp;&gt;b "))
        << slack_text;
    EXPECT_TRUE(slack_text.ends_with("\n\u2022 +2 more")) << slack_text;
    EXPECT_NE(slack_text.find(" 3 (\u00d73)\n"), std::string::npos);

    const json teams =
        json::parse(alert_delivery::webhook_payload(AlertChannel::teams, source, alerts));
    EXPECT_EQ(teams["type"], "message");
    const json& card = teams["attachments"][0]["content"];
    EXPECT_EQ(teams["attachments"][0]["contentType"], "application/vnd.microsoft.card.adaptive");
    EXPECT_TRUE(teams["attachments"][0]["contentUrl"].is_null());
    EXPECT_EQ(card["$schema"], "http://adaptivecards.io/schemas/adaptive-card.json");
    EXPECT_EQ(card["version"], "1.2");
    ASSERT_EQ(card["body"].size(), 12u);
    EXPECT_EQ(card["body"][0]["weight"], "Bolder");
    EXPECT_EQ(card["body"][1]["text"], "a<&>b " + mask + " 1");
    EXPECT_EQ(card["body"][11]["text"], "+2 more");

    const json discord =
        json::parse(alert_delivery::webhook_payload(AlertChannel::discord, source, alerts));
    EXPECT_EQ(discord["allowed_mentions"], json::parse(R"({"parse":[]})"));
    EXPECT_TRUE(discord["content"].get<std::string>().starts_with("**Kelvantrim \u00b7 db-1 " +
                                                                  mask + "**\n\u2022 a<&>b "));
}

TEST_F(AlertTexts, DiscordIsCutAtTwoThousandCharactersMidLine) {
    // Ten lines of 300 characters, each ending in a two-byte character, make far more than 2000.
    const std::string long_text = std::string(299, 'x') + "\u00e9";
    auto alerts = batch(10, long_text);
    const json discord =
        json::parse(alert_delivery::webhook_payload(AlertChannel::discord, "src", alerts));
    const std::string content = discord["content"];
    std::size_t chars = 0;
    for (std::size_t i = 0; i < content.size(); ++chars)
        utf8::next_scalar(content, i);
    EXPECT_EQ(chars, 2000u);
    EXPECT_TRUE(utf8::is_valid(content));
}

// ---- posts -----------------------------------------------------------------------------------

class WebhookPosts : public ::testing::Test {
  protected:
    alert_delivery::WebhookUrl url(const std::string& path) {
        auto u = alert_delivery::validate_webhook_url(fmt::format("{}{}", service.origin(), path));
        EXPECT_TRUE(u) << u.error();
        return *u;
    }
    FakeAccountService service;
    std::unique_ptr<FakeAccountService::Trust> trust = service.trust();
    std::vector<OperatorAlert> alerts = batch(2);
};

TEST_F(WebhookPosts, SuccessIsAnyTwoHundredAndTheBodyIsTheDocument) {
    service.on("POST", "/hook/ok",
               [](const RecordedRequest&) { return ScriptedReply{.status = 204}; });
    ASSERT_TRUE(alert_delivery::post_webhook(AlertChannel::slack, url("/hook/ok"), "src", alerts));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[0].body,
              alert_delivery::webhook_payload(AlertChannel::slack, "src", alerts));
}

TEST_F(WebhookPosts, StatusesOutsideTwoHundredAndRedirectsFail) {
    service.on("POST", "/redirected",
               [](const RecordedRequest&) { return ScriptedReply{.status = 204}; });
    for (int status : {500, 404, 301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        const std::string path = fmt::format("/status/{}", status);
        service.script("POST", path,
                       ScriptedReply{.status = status,
                                     .headers = {{"Location", service.origin() + "/redirected"}},
                                     .body = "{}"});
        auto sent = alert_delivery::post_webhook(AlertChannel::discord, url(path), "src", alerts);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), fmt::format("Discord webhook delivery returned HTTP {}", status));
    }
    for (const auto& r : service.requests())
        EXPECT_NE(r.path, "/redirected");
}

TEST_F(WebhookPosts, TransportFailuresNameTheChannelAndNeverTheAddress) {
    // A port nobody listens on: the connection is refused.
    auto closed = alert_delivery::validate_webhook_url("https://127.0.0.1:1/secret-path/T123");
    ASSERT_TRUE(closed);
    auto refused = alert_delivery::post_webhook(AlertChannel::teams, *closed, "src", alerts);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Teams webhook delivery failed: ")) << refused.error();
    EXPECT_EQ(refused.error().find("secret-path"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("the webhook host"), std::string::npos) << refused.error();
    auto closed_v6 = alert_delivery::validate_webhook_url("https://[::1]:1/secret-path/T123");
    ASSERT_TRUE(closed_v6);
    auto refused_v6 = alert_delivery::post_webhook(AlertChannel::slack, *closed_v6, "src", alerts);
    ASSERT_FALSE(refused_v6);
    EXPECT_EQ(refused_v6.error().find("::1"), std::string::npos) << refused_v6.error();

    // A receiver that answers after the 8 s limit.
    service.script("POST", "/slow/secret-path", ScriptedReply{.status = 204, .delay = 10s});
    auto slow = alert_delivery::post_webhook(AlertChannel::webhook, url("/slow/secret-path"), "src",
                                             alerts);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("alert webhook delivery failed: ")) << slow.error();
    EXPECT_NE(slow.error().find("the server did not finish its reply within 8 s"),
              std::string::npos)
        << slow.error();
    EXPECT_EQ(slow.error().find("secret-path"), std::string::npos) << slow.error();
}

}  // namespace
}  // namespace klv::test
