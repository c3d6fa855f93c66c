// Mail addresses as an operator types them, the SMTP host rule, the cleaning of a saved e-mail
// configuration and the reader of the stored one.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "account/http/mail.hpp"
#include "operations/alerts/delivery/email_settings.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"

namespace klv::test {
namespace {

using alert_delivery::EmailSettings;
using alert_delivery::SmtpSecurity;

TEST(MailAddresses, BareAddressesAndMailboxes) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> address;  // parse_address; none: refused
        std::optional<std::string_view> mailbox;  // canonical parse_mailbox; none: refused
    } cases[] = {
        {"ops@example.com", "ops@example.com", "ops@example.com"},
        {"  ops@example.com ", "ops@example.com", "ops@example.com"},
        {"first.last+tag@mail.example.org", "first.last+tag@mail.example.org",
         "first.last+tag@mail.example.org"},
        {"\"john doe\"@example.com", "\"john doe\"@example.com", "\"john doe\"@example.com"},
        {"\"plain\"@example.com", "plain@example.com", "plain@example.com"},
        {"ops@[127.0.0.1]", "ops@[127.0.0.1]", "ops@[127.0.0.1]"},
        {"Ops Team <ops@example.com>", std::nullopt, "Ops Team <ops@example.com>"},
        {"  Ops   Team   <  ops@example.com  > ", std::nullopt, "Ops Team <ops@example.com>"},
        {"\"Ops Team\" <ops@example.com>", std::nullopt, "Ops Team <ops@example.com>"},
        {"John Q. Public <jq@example.com>", std::nullopt, "\"John Q. Public\" <jq@example.com>"},
        {"\"<b>x</b>\" <x@example.com>", std::nullopt, "\"<b>x</b>\" <x@example.com>"},
        {"\"say \\\"hi\\\"\" <x@example.com>", std::nullopt, "\"say \\\"hi\\\"\" <x@example.com>"},
        {"Zoë Ops <zoe@example.com>", std::nullopt, "Zoë Ops <zoe@example.com>"},
        {"<ops@example.com>", std::nullopt, "ops@example.com"},
        {"a@example.com, b@example.com", std::nullopt, std::nullopt},
        {"Team: a@example.com;", std::nullopt, std::nullopt},
        {"ops@example.com (the ops)", std::nullopt, std::nullopt},
        {"ops", std::nullopt, std::nullopt},
        {"@example.com", std::nullopt, std::nullopt},
        {"ops@", std::nullopt, std::nullopt},
        {"a..b@example.com", std::nullopt, std::nullopt},
        {".a@example.com", std::nullopt, std::nullopt},
        {"zoë@example.com", std::nullopt, std::nullopt},
        {"Ops <ops@example.com", std::nullopt, std::nullopt},
        {"Ops <ops@example.com> x", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto address = smtp::parse_address(c.text);
        if (c.address)
            EXPECT_EQ(address.value_or("(refused)"), *c.address);
        else
            EXPECT_FALSE(address) << *address;
        const auto mailbox = smtp::parse_mailbox(c.text);
        if (c.mailbox) {
            ASSERT_TRUE(mailbox) << mailbox.error();
            EXPECT_EQ(smtp::canonical(*mailbox), *c.mailbox);
            // The canonical text reads back as the same mailbox.
            EXPECT_EQ(smtp::parse_mailbox(smtp::canonical(*mailbox)).value(), *mailbox);
        } else {
            EXPECT_FALSE(mailbox) << smtp::canonical(*mailbox);
        }
    }
}

TEST(MailAddresses, HostsThatTlsCanVerify) {
    const std::string label63(63, 'a');
    struct Case {
        std::string host;
        bool valid;
    } cases[] = {
        {"smtp.example.com", true},
        {"mail_relay.internal", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"2001:db8::25", true},
        {label63 + ".example", true},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd'),
         true},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(62, 'd'),
         false},
        {label63 + "a.example", false},
        {"", false},
        {"smtp.example.com:587", false},
        {"[::1]", false},
        {"-smtp.example.com", false},
        {"smtp-.example.com", false},
        {"smtp..example.com", false},
        {"smtp example.com", false},
        {"1.2.3", false},
        {"999.1.1.1", false},
        {"smtp.exämple.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smtp::is_valid_host(c.host), c.valid) << c.host;
}

EmailSettings form() {
    return EmailSettings{.host = " smtp.example.com ",
                         .port = 587,
                         .security = SmtpSecurity::starttls,
                         .username = " ops ",
                         .from = "Ops Team <ops@example.com>",
                         .to = {"a@example.com"}};
}

TEST(EmailSettingsSave, CleaningAndEveryRefusal) {
    std::vector<std::string> eleven;
    for (int i = 1; i <= 11; ++i)
        eleven.push_back(fmt::format("r{}@example.com", i));
    auto eleven_with_repeat = eleven;
    eleven_with_repeat[10] = "r1@example.com";
    struct Case {
        std::string name;
        std::function<void(EmailSettings&)> change;
        std::string password;
        std::string field;    // empty: accepted
        std::string message;  // the refusal, or a check of the cleaned record below
    } cases[] = {
        {"cleaned", [](EmailSettings&) {}, "pw", "", ""},
        {"recipients folded",
         [](EmailSettings& s) {
             s.to = {"a@example.com", "  a@example.com ", "", "A@example.com"};
         },
         "pw", "", ""},
        {"eleven refused", [&](EmailSettings& s) { s.to = eleven; }, "pw", "to",
         "enter 1 to 10 recipient addresses"},
        {"eleven with a repeat", [&](EmailSettings& s) { s.to = eleven_with_repeat; }, "pw", "",
         ""},
        {"no recipient",
         [](EmailSettings& s) {
             s.to = {" ", ""};
         },
         "pw", "to", "enter 1 to 10 recipient addresses"},
        {"display name as recipient", [](EmailSettings& s) { s.to = {"Ops <ops@example.com>"}; },
         "pw", "to", "Ops <ops@example.com> is not an email address"},
        {"control in a recipient", [](EmailSettings& s) { s.to = {"a@exa\tmple.com"}; }, "pw", "to",
         "is too long or contains control characters"},
        {"two senders", [](EmailSettings& s) { s.from = "a@example.com, b@example.com"; }, "pw",
         "from", "enter one sender address"},
        {"host 254", [](EmailSettings& s) { s.host = std::string(250, 'a') + ".com"; }, "pw",
         "host", std::string(alert_delivery::kHostRefused)},
        {"host 321", [](EmailSettings& s) { s.host = std::string(321, 'a'); }, "pw", "host",
         std::string(alert_delivery::kFieldRefused)},
        {"host and port", [](EmailSettings& s) { s.host = "smtp.example.com:587"; }, "pw", "host",
         std::string(alert_delivery::kHostRefused)},
        {"bracketed IPv6", [](EmailSettings& s) { s.host = "[::1]"; }, "pw", "host",
         std::string(alert_delivery::kHostRefused)},
        {"port 0", [](EmailSettings& s) { s.port = 0; }, "pw", "port",
         std::string(alert_delivery::kPortRefused)},
        {"user name with a control", [](EmailSettings& s) { s.username = "o\x01ps"; }, "pw",
         "username", std::string(alert_delivery::kFieldRefused)},
        {"empty password", [](EmailSettings&) {}, "", "password",
         std::string(alert_delivery::kPasswordRefused)},
        {"password of 1025", [](EmailSettings&) {}, std::string(1025, 'p'), "password",
         std::string(alert_delivery::kPasswordRefused)},
        {"password of 1024 characters, not bytes", [](EmailSettings&) {},
         [] {
             std::string p;
             for (int i = 0; i < 1024; ++i)
                 p += "\u00e9";
             return p;
         }(),
         "", ""},
        {"no user name, no password needed", [](EmailSettings& s) { s.username = "  "; }, "", "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmailSettings input = form();
        c.change(input);
        auto cleaned = alert_delivery::clean_email_settings(input, c.password);
        if (c.field.empty()) {
            ASSERT_TRUE(cleaned) << cleaned.error().message();
            EXPECT_EQ(cleaned->host, "smtp.example.com");
            EXPECT_EQ(cleaned->from, "Ops Team <ops@example.com>");
        } else {
            ASSERT_FALSE(cleaned);
            EXPECT_EQ(cleaned.error().context().at("field"), c.field);
            EXPECT_EQ(cleaned.error().message(), c.message);
        }
    }
    auto folded = form();
    folded.to = {"a@example.com", "  a@example.com ", "", "A@example.com"};
    EXPECT_EQ(alert_delivery::clean_email_settings(folded, "pw")->to,
              (std::vector<std::string>{"a@example.com", "A@example.com"}));
    auto repeat = form();
    repeat.to = eleven_with_repeat;
    EXPECT_EQ(alert_delivery::clean_email_settings(repeat, "pw")->to.size(), 10u);
}

TEST(EmailSettingsSave, AuditTargetIsTheHostAsTyped) {
    EXPECT_EQ(alert_delivery::email_audit_target("  smtp.example.com:25 "), "smtp.example.com:25");
    EXPECT_EQ(alert_delivery::email_audit_target("a\tb"), "a b");
    EXPECT_EQ(alert_delivery::email_audit_target(std::string(300, 'h'))->size(), 253u);
    EXPECT_EQ(alert_delivery::email_audit_target("   "), std::nullopt);
}

TEST(EmailSettingsRead, StoredFormsAndFailures) {
    vault::platform::ScopedMemoryKeyring keyring;
    EXPECT_EQ(alert_delivery::email_settings().value(), std::nullopt);

    ASSERT_TRUE(vault::platform::set_secret(
        alert_delivery::kEmailRef,
        R"({"host":"h.example","port":465,"security":"tls","from":"a@example.com","to":["b@example.com"],"extra":1})"));
    const auto read = alert_delivery::email_settings();
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->username, "");
    EXPECT_EQ((*read)->security, SmtpSecurity::tls);
    EXPECT_EQ(
        records::write(**read),
        R"({"host":"h.example","port":465,"security":"tls","username":"","from":"a@example.com","to":["b@example.com"]})");

    for (std::string_view bad :
         {std::string_view("not json"),
          std::string_view(R"({"host":"h","port":1,"security":"TLS","from":"a@b","to":[]})"),
          std::string_view(
              R"({"host":"h","host":"h","port":1,"security":"tls","from":"a@b","to":[]})")}) {
        ASSERT_TRUE(vault::platform::set_secret(alert_delivery::kEmailRef, bad));
        const auto failed = alert_delivery::email_settings();
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().message(), alert_delivery::kUnreadableSettings);
    }

    keyring->fail_with("the keyring is gone");
    EXPECT_FALSE(alert_delivery::email_settings());
}

}  // namespace
}  // namespace klv::test
