// One delivery over every channel: a recording desktop sink, the fake service as webhook
// receiver and account service, the SMTP peer; then the test and status commands behind the
// real dispatcher with their audit rows.

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/desktop_notices.hpp"
#include "operations/alerts/commands/delivery_commands.hpp"
#include "operations/alerts/delivery/dispatch.hpp"
#include "operations/alerts/delivery/email_settings.hpp"
#include "operations/alerts/delivery/test_status.hpp"
#include "operations/alerts/delivery/webhooks.hpp"
#include "operations/health/fired.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/settings/settings_store.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using json = nlohmann::json;
using alert_delivery::AlertChannel;
using operations::alerts::OperatorAlert;

struct Notice {
    std::string title, body;
    bool operator==(const Notice&) const = default;
};

class Delivery : public DispatchTest {
  protected:
    void SetUp() override {
        open_state();
        audit_into(state);
        dispatch::CommandTable table;
        commands::alerts::register_delivery_commands(table);
        serve(std::move(table));
        for (const char* path : {"/hook/ok", "/hook/discord"})
            fake.on("POST", path,
                    [](const RecordedRequest&) { return ScriptedReply{.status = 204}; });
        fake.on("POST", "/status/500",
                [](const RecordedRequest&) { return ScriptedReply{.status = 500, .body = "{}"}; });
        fake.on("POST", "/v1/push/alerts", [this](const RecordedRequest&) {
            return ScriptedReply{.status = 200, .body = phone_reply};
        });
    }
    void hook(AlertChannel channel, const std::string& path) {
        ASSERT_TRUE(
            vault::platform::set_secret(*alert_delivery::hook_ref(channel), fake.origin() + path));
    }
    void settings(bool desktop, bool phone) {
        auto db = state->db.lock();
        auto s = database::load_settings(*db).value();
        s.desktop_notifications_enabled = desktop;
        s.phone_alerts_enabled = phone;
        ASSERT_TRUE(database::save_settings(*db, s));
    }
    std::vector<OperatorAlert> batch(std::size_t n) {
        std::vector<OperatorAlert> out;
        for (std::size_t i = 0; i < n; ++i) {
            OperatorAlert a;
            a.id = fmt::format("a{}", i);
            a.message = fmt::format("load high {}", i + 1);
            a.fired_at = "2026-12-28T09:00:00+00:00";
            out.push_back(a);
        }
        return out;
    }
    std::vector<std::string> posted() const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests())
            out.push_back(r.path);
        return out;
    }
    std::vector<Notice> shown() {
        std::lock_guard lock(mutex);
        return notices;
    }

    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Trust> trust = fake.trust();
    vault::platform::ScopedMemoryKeyring keyring;
    std::mutex mutex;
    std::vector<Notice> notices;
    bool sink_fails = false;
    dispatch::desktop_notices::ScopedSink sink{
        [this](std::string_view t, std::string_view b) -> Status {
            if (sink_fails) return std::unexpected(Error("no notification server on the bus"));
            std::lock_guard lock(mutex);
            notices.push_back({std::string(t), std::string(b)});
            return {};
        }};
    std::string phone_reply = R"({"devices":1})";
};

TEST_F(Delivery, WhatEachDeliveryReachesAndReports) {
    auto in_window = batch(2);
    for (auto& a : in_window)
        a.maintenance_window_id = "w1";
    auto r = alert_delivery::deliver(*state, "web1", in_window, true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->sent.empty());
    EXPECT_TRUE(shown().empty());

    r = alert_delivery::deliver(*state, "web1", batch(12), true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sent, std::vector{AlertChannel::desktop});
    EXPECT_EQ(shown(), (std::vector<Notice>{{"Kelvantrim \u00b7 web1", "load high 1 (+11 more)"}}));

    EXPECT_EQ(alert_delivery::deliver(*state, "web1", batch(1), false).error(),
              "no alert delivery channel is enabled");

    hook(AlertChannel::slack, "/status/500");
    EXPECT_EQ(
        alert_delivery::deliver_to(*state, "web1", batch(1), AlertChannel::teams, true).error(),
        "the Teams webhook is not set up");
    EXPECT_TRUE(posted().empty());

    hook(AlertChannel::discord, "/hook/discord");
    EXPECT_EQ(alert_delivery::deliver(*state, "web1", batch(1), false).error(),
              "Slack webhook delivery returned HTTP 500");
    EXPECT_EQ(posted(), (std::vector<std::string>{"/status/500", "/hook/discord"}));

    ASSERT_TRUE(vault::platform::set_secret(
        alert_delivery::kEmailRef,
        R"({"host":"127.0.0.1","port":25,"security":"starttls","username":"u","from":"a@example.org","to":["b@example.com"]})"));
    EXPECT_EQ(
        alert_delivery::deliver_to(*state, "web1", batch(1), AlertChannel::email, true).error(),
        "reading the email settings failed: the SMTP password is missing from the keyring; "
        "the email is not set up");

    // A notice no server showed is a problem; the other channels still run.
    sink_fails = true;
    ASSERT_TRUE(vault::platform::delete_secret(alert_delivery::kEmailRef));
    ASSERT_TRUE(vault::platform::delete_secret(*alert_delivery::hook_ref(AlertChannel::slack)));
    fake.clear_requests();
    EXPECT_EQ(alert_delivery::deliver(*state, "web1", batch(1), true).error(),
              "desktop notification failed: no notification server on the bus");
    EXPECT_EQ(posted(), std::vector<std::string>{"/hook/discord"});
}

TEST_F(Delivery, PhoneRepliesAndSignedOut) {
    settings(false, true);
    // Nobody signed in: the account key is refused before anything is sent.
    EXPECT_EQ(
        alert_delivery::deliver_to(*state, "web1", batch(1), AlertChannel::phone, false).error(),
        "phone delivery failed: Sign in to Kelvantrim to use phone notifications.");
    settings(false, false);
    EXPECT_EQ(
        alert_delivery::deliver_to(*state, "web1", batch(1), AlertChannel::phone, false).error(),
        "phone alerts are off");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Delivery, TestCommandPerChannelAndItsAudit) {
    hook(AlertChannel::webhook, "/hook/ok");
    struct Case {
        std::string channel;
        std::string sent;   // the channel named in "sent", or empty for a refusal
        std::string error;  // the refusal's message
    } cases[] = {
        {"desktop", "desktop", ""},
        {"webhook", "webhook", ""},
        {"slack", "", "the Slack webhook is not set up"},
        {"teams", "", "the Teams webhook is not set up"},
        {"email", "", "the email is not set up"},
        {"phone", "", "phone alerts are off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        auto answer = call("alert_delivery_test", {{"channel", c.channel}});
        if (!c.sent.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.text, fmt::format(R"({{"sent":["{}"]}})", c.sent));
        } else {
            EXPECT_EQ(answer.code(), "remote.operation_failed");
            EXPECT_EQ(answer.message(), c.error);
        }
    }
    EXPECT_EQ(shown(), (std::vector<Notice>{
                           {"Kelvantrim \u00b7 Test delivery", "Kelvantrim alert delivery test"}}));
    // The generic test document.
    const json doc = json::parse(fake.requests().at(0).body);
    EXPECT_EQ(doc["server_name"], "Test delivery");
    const json& alert = doc["alerts"].at(0);
    EXPECT_EQ(alert["id"], "test");
    EXPECT_EQ(alert["message"], "Kelvantrim alert delivery test");
    EXPECT_EQ(alert["count"], 1);
    for (const char* key : {"acknowledged_at", "last_seen_at", "group_id", "maintenance_window_id"})
        EXPECT_TRUE(alert[key].is_null()) << key;

    settings(false, false);
    EXPECT_EQ(call("alert_delivery_test", {{"channel", "desktop"}}).message(),
              "desktop notifications are off");
    EXPECT_EQ(shown().size(), 1u);

    const auto rows = audit_rows(*state);
    // Each test keeps its entry: the two good ones, then the five refused, one per channel.
    const std::vector<AuditRow> expected = {
        {"alert_delivery.test", "ok", "channel desktop", 1},
        {"alert_delivery.test", "ok", "channel webhook", 1},
        {"alert_delivery.test", "failed", "channel slack · remote.operation_failed", 1},
        {"alert_delivery.test", "failed", "channel teams · remote.operation_failed", 1},
        {"alert_delivery.test", "failed", "channel email · remote.operation_failed", 1},
        {"alert_delivery.test", "failed", "channel phone · remote.operation_failed", 1},
        {"alert_delivery.test", "failed", "channel desktop · remote.operation_failed", 1},
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(Delivery, StatusReply) {
    settings(false, false);
    auto fresh = call("alert_delivery_status");
    EXPECT_EQ(
        fresh.text,
        R"({"desktopNotificationsEnabled":false,"webhookConfigured":false,"phoneAlertsEnabled":false,"slackConfigured":false,"teamsConfigured":false,"discordConfigured":false,"email":null,"lastFailures":[]})");

    hook(AlertChannel::teams, "/hook/ok");
    ASSERT_TRUE(vault::platform::set_secret(
        alert_delivery::kEmailRef,
        R"({"host":"h.example","port":587,"security":"starttls","username":"u","from":"a@example.org","to":["b@example.com"]})"));
    ASSERT_TRUE(vault::platform::set_secret(alert_delivery::kEmailPasswordRef, "smtp-pw-9"));
    auto configured = call("alert_delivery_status");
    ASSERT_TRUE(configured.ok) << configured.text;
    EXPECT_TRUE(configured.value["teamsConfigured"].get<bool>());
    EXPECT_EQ(configured.value["email"]["host"], "h.example");
    EXPECT_EQ(configured.text.find("smtp-pw-9"), std::string::npos);
    EXPECT_EQ(configured.text.find("/hook/ok"), std::string::npos);

    // An address stored by other means that breaks the rules fails the whole reply.
    ASSERT_TRUE(vault::platform::set_secret(*alert_delivery::hook_ref(AlertChannel::slack),
                                            "http://plain.example/x"));
    EXPECT_EQ(call("alert_delivery_status").code(), "internal.unexpected");
}

// Per stored alert, which channels took it and which failed with the reason; the delivery
// status names each channel's latest failure. A later success replaces a channel's failure on
// that alert, and an alert that is not stored (the test alert) leaves nothing.
TEST_F(Delivery, EachAlertKeepsWhichChannelsTookItAndWhichFailed) {
    settings(true, false);
    {
        auto db = state->db.lock();
        for (const char* sql :
             {"INSERT INTO servers (id, name, host, username, created_at, updated_at) VALUES "
              "('s1', 'web-1', 'web1.example', 'ops', 'x', 'x')",
              "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
              "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
              "('r1', NULL, 'cpu_percent', 'gt', 80, 1, 300, 1, 'c', 'u')",
              "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, "
              "message, fired_at) VALUES ('a0', 'r1', 's1', 'cpu_percent', 99, 80, 'm', "
              "'2026-12-28T09:00:00+00:00')"})
            ASSERT_TRUE(db->exec(sql)) << sql;
    }
    hook(AlertChannel::slack, "/status/500");
    hook(AlertChannel::discord, "/hook/discord");
    auto stored = batch(1);
    EXPECT_EQ(alert_delivery::deliver(*state, "web-1", stored, true).error(),
              "Slack webhook delivery returned HTTP 500");

    auto listed = call("alert_deliveries_list", {{"limit", 10}});
    ASSERT_TRUE(listed.ok) << listed.text;
    std::vector<std::tuple<std::string, std::string, bool, json>> rows;
    for (const auto& d : listed.value)
        rows.emplace_back(d["alertId"], d["channel"], d["ok"], d["detail"]);
    EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, bool, json>>{
                        {"a0", "desktop", true, nullptr},
                        {"a0", "discord", true, nullptr},
                        {"a0", "slack", false, "Slack webhook delivery returned HTTP 500"}}));
    auto status = call("alert_delivery_status");
    ASSERT_TRUE(status.ok) << status.text;
    ASSERT_EQ(status.value["lastFailures"].size(), 1u) << status.text;
    EXPECT_EQ(status.value["lastFailures"][0]["channel"], "slack");
    EXPECT_EQ(status.value["lastFailures"][0]["detail"],
              "Slack webhook delivery returned HTTP 500");

    // Slack takes the next delivery of the alert: its failure on the alert is replaced.
    hook(AlertChannel::slack, "/hook/ok");
    ASSERT_TRUE(alert_delivery::deliver(*state, "web-1", stored, true));
    listed = call("alert_deliveries_list", {{"limit", 10}});
    ASSERT_TRUE(listed.ok) << listed.text;
    ASSERT_EQ(listed.value.size(), 3u);
    for (const auto& d : listed.value)
        EXPECT_TRUE(d["ok"].get<bool>()) << d;
    EXPECT_TRUE(call("alert_delivery_status").value["lastFailures"].empty());

    // The test alert is not stored: nothing is noted for it.
    ASSERT_TRUE(alert_delivery::send_test_alert(*state, AlertChannel::discord, true));
    EXPECT_EQ(call("alert_deliveries_list", {{"limit", 10}}).value.size(), 3u);
}

TEST_F(Delivery, EveryHandOffOfFiredAlertsIsDelivered) {
    commands::alerts::register_delivery_reactions();
    commands::alerts::register_delivery_reactions();  // once per process, however often called
    fired_alerts::Batch batch;
    batch.source = fired_alerts::Source::tls_check;
    batch.label = "cert of web1";
    batch.alerts = this->batch(3);
    batch.alerts[0].acknowledged_at = "2026-12-28T09:01:00+00:00";
    batch.desktop_notifications = true;
    fired_alerts::hand_off(dispatch::AppHandle{&registry}, batch);
    ASSERT_TRUE(eventually([&] { return !shown().empty(); }));
    // The acknowledged alert is left out; one notice for the two open ones.
    EXPECT_EQ(shown(),
              (std::vector<Notice>{{"Kelvantrim \u00b7 cert of web1", "load high 2 (+1 more)"}}));
}

TEST_F(Delivery, LockedTestAndStatusReachNothing) {
    set_locked(*state, true);
    keyring->fail_with("must not be reached");
    for (bool direct : {false, true}) {
        EXPECT_EQ(call("alert_delivery_test", {{"channel", "desktop"}}, direct).code(),
                  "app.locked");
        EXPECT_EQ(call("alert_delivery_status", json::object(), direct).code(), "app.locked");
    }
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_TRUE(audit_rows(*state).empty());
}

}  // namespace
}  // namespace klv::test
