// The commands that set up alert delivery, behind the real dispatcher over a memory keyring and
// the real audit log: what they store, what they refuse beside which field, what they audit, and
// that a locked workspace reaches no keyring.

#include "operations/alerts/commands/delivery_commands.hpp"

#include <gtest/gtest.h>

#include "app/dispatch/command_world.hpp"
#include "operations/alerts/delivery/email_settings.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/audit_trail.hpp"

namespace klv::test {
namespace {

using json = nlohmann::json;

class DeliveryCommands : public DispatchTest {
  protected:
    void SetUp() override {
        open_state();
        audit_into(state);
        dispatch::CommandTable table;
        commands::alerts::register_delivery_commands(table);
        serve(std::move(table));
    }
    std::map<std::string, std::string> items() const { return keyring->items(); }
    // The audit rows with their targets, once the writer has stored them.
    std::vector<std::pair<AuditRow, std::string>> audited() {
        const auto rows = audit_rows(*state);
        std::vector<std::string> targets;
        {
            auto db = state->db.lock();
            auto q = db->prepare(
                "SELECT coalesce(target, '') FROM audit_log WHERE action != 'audit.dropped' "
                "ORDER BY rowid");
            EXPECT_TRUE(q);
            while (true) {
                auto row = q->step();
                if (!row || !*row) break;
                targets.push_back(q->column_text(0));
            }
        }
        std::vector<std::pair<AuditRow, std::string>> out;
        for (std::size_t i = 0; i < rows.size(); ++i)
            out.emplace_back(rows[i], i < targets.size() ? targets[i] : "?");
        return out;
    }
    static json email(json changes = json::object()) {
        json s = {{"host", " smtp.example.com "},
                  {"port", 587},
                  {"security", "starttls"},
                  {"username", "ops"},
                  {"from", "Ops Team <ops@example.com>"},
                  {"to", {"a@example.com", " a@example.com", "b@example.com"}}};
        s.update(changes);
        return s;
    }
    vault::platform::ScopedMemoryKeyring keyring;
};

TEST_F(DeliveryCommands, WebhookAddressesAreStoredNormalisedAndAuditedByChannel) {
    auto saved = call("alert_webhook_save",
                      {{"channel", "slack"},
                       {"webhookUrl", "  HTTPS://Hooks.Slack.COM/services/T0/B1/secret  "}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, "null");
    EXPECT_EQ(items(),
              (std::map<std::string, std::string>{
                  {"operator::alert-slack-url", "https://hooks.slack.com/services/T0/B1/secret"}}));

    auto http =
        call("alert_webhook_save", {{"channel", "teams"}, {"webhookUrl", "http://t.example/x"}});
    EXPECT_EQ(http.field(), "webhook_url");
    EXPECT_EQ(http.message(),
              "webhook URL must use HTTPS, include a host, and contain no credentials or fragment");
    auto email_channel = call("alert_webhook_save", {{"channel", {{"email", nullptr}}},
                                                     {"webhookUrl", "https://x.example/"}});
    EXPECT_EQ(email_channel.field(), "channel");
    EXPECT_EQ(email_channel.message(), "this channel has no webhook URL");
    auto unknown = call("alert_webhook_save", {{"channel", "pager"}, {"webhookUrl", "https://x/"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(items().size(), 1u);

    ASSERT_TRUE(call("alert_webhook_clear", {{"channel", "slack"}}).ok);
    ASSERT_TRUE(call("alert_webhook_clear", {{"channel", "discord"}}).ok);
    EXPECT_TRUE(items().empty());

    // Entries within seconds merge only when they say the same: the two clears name two
    // channels, so each keeps its own entry.
    const auto rows = audited();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].first, (AuditRow{"alert_webhook.save", "ok", "channel slack"}));
    EXPECT_EQ(rows[0].second, "slack");
    EXPECT_EQ(rows[1].first.outcome, "failed");
    EXPECT_EQ(rows[1].first.detail, "channel teams · validation.invalid_value (webhook_url)");
    EXPECT_EQ(rows[1].second, "teams");
    EXPECT_EQ(rows[2].first.detail, "channel email · validation.invalid_value (channel)");
    EXPECT_EQ(rows[3].first, (AuditRow{"alert_webhook.clear", "ok", "channel slack", 1}));
    EXPECT_EQ(rows[3].second, "");
    EXPECT_EQ(rows[4].first, (AuditRow{"alert_webhook.clear", "ok", "channel discord", 1}));
    for (const auto& [row, target] : rows)
        EXPECT_EQ(target.find("secret"), std::string::npos);
}

// A webhook's address is its channel's secret, the host as much as the path: no answer and no
// audit entry of a save, a refused save, a failed test delivery or a clear names it.
TEST_F(DeliveryCommands, NoAnswerOrEntryOfAWebhookChannelNamesItsHost) {
    const std::string host = "127.0.0.1";
    std::vector<std::string> answers;
    for (const auto* channel : {"webhook", "slack", "teams", "discord"}) {
        SCOPED_TRACE(channel);
        // Port 1: nobody listens, so the test delivery fails at the connection.
        auto saved = call("alert_webhook_save",
                          {{"channel", channel}, {"webhookUrl", "https://" + host + ":1/hook/T1"}});
        ASSERT_TRUE(saved.ok) << saved.text;
        auto refused = call("alert_webhook_save",
                            {{"channel", channel}, {"webhookUrl", "http://" + host + "/hook"}});
        EXPECT_FALSE(refused.ok);
        auto tested = call("alert_delivery_test", {{"channel", channel}});
        EXPECT_NE(tested.text.find("the webhook host"), std::string::npos) << tested.text;
        auto cleared = call("alert_webhook_clear", {{"channel", channel}});
        EXPECT_TRUE(cleared.ok) << cleared.text;
        for (const auto* answer : {&saved, &refused, &tested, &cleared})
            answers.push_back(answer->text);
    }
    for (const auto& text : answers)
        EXPECT_EQ(text.find(host), std::string::npos) << text;
    const auto rows = audited();
    ASSERT_EQ(rows.size(), 16u);
    for (const auto& [row, target] : rows) {
        EXPECT_EQ(row.detail.value_or("").find(host), std::string::npos) << row;
        EXPECT_EQ(target.find(host), std::string::npos) << row << " target " << target;
        if (row.action == "alert_webhook.save") {
            EXPECT_TRUE(row.detail.value_or("").starts_with("channel " + target)) << row;
        }
    }
}

TEST_F(DeliveryCommands, EmailSaveStoresTheCleanRecordAndThePasswordApart) {
    auto saved = call("alert_email_save", {{"settings", email()}, {"password", " p w "}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(
        items(),
        (std::map<std::string, std::string>{
            {"operator::alert-email",
             R"({"host":"smtp.example.com","port":587,"security":"starttls","username":"ops","from":"Ops Team <ops@example.com>","to":["a@example.com","b@example.com"]})"},
            {"operator::alert-email-password", " p w "}}));

    // A refusal changes nothing and is audited with the host as typed.
    auto refused = call("alert_email_save", {{"settings", email({{"host", "smtp.example.com:25"}})},
                                             {"password", "pw"}});
    EXPECT_EQ(refused.field(), "host");
    auto no_password = call("alert_email_save", {{"settings", email()}, {"password", ""}});
    EXPECT_EQ(no_password.field(), "password");
    EXPECT_EQ(no_password.message(), "enter the SMTP password (at most 1024 characters)");
    EXPECT_EQ(items().size(), 2u);

    // Without a user name the stored password goes.
    ASSERT_TRUE(call("alert_email_save",
                     {{"settings", email({{"username", ""}})}, {"password", "still typed"}})
                    .ok);
    EXPECT_EQ(items().count("operator::alert-email-password"), 0u);
    // A missing user name reads as none; a missing recipient list is refused by the reader.
    json without = email();
    without.erase("username");
    EXPECT_TRUE(call("alert_email_save", {{"settings", without}, {"password", ""}}).ok);
    json no_to = email();
    no_to.erase("to");
    EXPECT_FALSE(call("alert_email_save", {{"settings", no_to}, {"password", ""}}).ok);

    ASSERT_TRUE(call("alert_email_clear").ok);
    ASSERT_TRUE(call("alert_email_clear").ok);
    EXPECT_TRUE(items().empty());

    // The three good saves share one entry; the argument the reader refused is not audited.
    const auto rows = audited();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].first, (AuditRow{"alert_email.save", "ok", std::nullopt, 3}));
    EXPECT_EQ(rows[0].second, "smtp.example.com");
    EXPECT_EQ(rows[1].first.outcome, "failed");
    EXPECT_EQ(rows[1].second, "smtp.example.com:25");
    EXPECT_EQ(rows[2].first.detail, "validation.invalid_value (password)");
    EXPECT_EQ(rows[3].first, (AuditRow{"alert_email.clear", "ok", std::nullopt, 2}));
}

TEST_F(DeliveryCommands, KeyringFailuresAreInternal) {
    keyring->refuse_writes("the keyring said no");
    auto hook =
        call("alert_webhook_save", {{"channel", "webhook"}, {"webhookUrl", "https://h.example/x"}});
    EXPECT_EQ(hook.code(), "internal.unexpected");
    auto mail = call("alert_email_save", {{"settings", email()}, {"password", "pw"}});
    EXPECT_EQ(mail.code(), "internal.unexpected");
    EXPECT_TRUE(items().empty());
}

TEST_F(DeliveryCommands, LockedCommandsTouchNoKeyringAndAreNotAudited) {
    ASSERT_TRUE(
        call("alert_webhook_save", {{"channel", "slack"}, {"webhookUrl", "https://h.example/x"}})
            .ok);
    ASSERT_TRUE(audited().size() == 1u);
    const auto before = items();
    set_locked(*state, true);
    keyring->fail_with("must not be reached");
    const std::pair<std::string, json> calls[] = {
        {"alert_webhook_save", {{"channel", "teams"}, {"webhookUrl", "https://h.example/x"}}},
        {"alert_webhook_clear", {{"channel", "slack"}}},
        {"alert_email_save", {{"settings", email()}, {"password", "pw"}}},
        {"alert_email_clear", json::object()},
    };
    for (const auto& [name, args] : calls) {
        for (bool direct : {false, true}) {
            auto answer = call(name, args, direct);
            EXPECT_EQ(answer.code(), "app.locked") << name << (direct ? " direct" : " gated");
        }
    }
    keyring->fail_with(std::nullopt);
    EXPECT_EQ(items(), before);
    EXPECT_EQ(audited().size(), 1u);
}

}  // namespace
}  // namespace klv::test
