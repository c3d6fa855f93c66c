// Alert e-mail against a real SMTP server (aiosmtpd,
// tests/operations/alerts/delivery/smtp_peer.py): the transports and logins, the refusals that must
// send nothing, and the message itself read back by Python's email package.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "operations/alerts/delivery/email.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using alert_delivery::EmailSettings;
using alert_delivery::SmtpSecurity;
using nlohmann::json;
using operations::alerts::OperatorAlert;

constexpr std::string_view kUser = "alerts";
constexpr std::string_view kPassword = "s3cret-pass";

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SmtpPeer {
  public:
    SmtpPeer(const TestCa& ca, std::string mode, std::string auth, std::string refuse = "") {
        cert_ = dir_.path() / "leaf.pem";
        key_ = dir_.path() / "key.pem";
        write_pem(cert_, ca.leaf_cert(), nullptr);
        write_pem(key_, nullptr, ca.leaf_key());
        const std::string port_file = dir_.path() / "port";
        log_ = dir_.path() / "log.jsonl";
        pid_ = spawn_in_group({"/usr/bin/python3",
                               KLV_SMTP_PEER,
                               "--mode",
                               mode,
                               "--auth",
                               auth,
                               "--refuse",
                               refuse,
                               "--user",
                               std::string(kUser),
                               "--password",
                               std::string(kPassword),
                               "--cert",
                               cert_,
                               "--key",
                               key_,
                               "--port-file",
                               port_file,
                               "--log",
                               log_},
                              {});
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(eventually([&] { return !read_file(port_file).empty(); }, 30s));
        port_ = static_cast<std::uint16_t>(std::stoi("0" + read_file(port_file)));
    }
    ~SmtpPeer() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }
    std::vector<json> log() const {
        std::vector<json> out;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> messages() const {
        std::vector<json> out;
        for (auto& e : log())
            if (e["event"] == "message") out.push_back(e);
        return out;
    }

  private:
    TempDir dir_;
    std::string cert_, key_, log_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

OperatorAlert alert(std::string message, std::uint32_t count = 1) {
    OperatorAlert a;
    a.id = "a";
    a.rule_id = "r";
    a.server_id = "s";
    a.metric = "cpu_percent";
    a.message = std::move(message);
    a.fired_at = "2026-12-28T09:00:00+00:00";
    a.count = count;
    return a;
}

EmailSettings settings(std::uint16_t port, SmtpSecurity security, std::string username,
                       std::vector<std::string> to = {"ops@example.com"}) {
    return EmailSettings{.host = "127.0.0.1",
                         .port = port,
                         .security = security,
                         .username = std::move(username),
                         .from = "Kelvantrim Alerts <alerts@example.org>",
                         .to = std::move(to)};
}

// The message as Python's email package reads it.
json oracle(const std::string& base64_data) {
    const auto r = run_process(
        {"/usr/bin/python3", "-c",
         "import base64,email,json,sys\n"
         "from email import policy\n"
         "raw=base64.b64decode(sys.stdin.read())\n"
         "m=email.message_from_bytes(raw, policy=policy.default)\n"
         "print(json.dumps({'keys': list(m.keys()), 'subject': m['subject'], 'from': m['from'],"
         " 'to': m['to'], 'date': m['date'], 'mid': m['message-id'], 'mime': m['mime-version'],"
         " 'cte': m['content-transfer-encoding'], 'body': m.get_content().replace('\\r\\n', '\\n'),"
         " 'crlf': b'\\n' not in raw.replace(b'\\r\\n', b''), 'raw': raw.decode()}))"},
        {.stdin_data = base64_data});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
}

class AlertEmail : public ::testing::Test {
  protected:
    TestCa ca;
    TrustedRoots trust{ca.ca_pem()};
    std::vector<OperatorAlert> alerts = {alert("cpu high on web1")};
    std::optional<std::string> password = std::string(kPassword);
};

TEST_F(AlertEmail, TransportsAndLogins) {
    struct Case {
        std::string name, mode, auth;
        SmtpSecurity security;
        std::string username;
        std::optional<std::string> password;
        std::optional<std::string> mechanism;  // the login the server saw; none: no login
    } cases[] = {
        {"STARTTLS with PLAIN first", "starttls", "plain,login", SmtpSecurity::starttls, "alerts",
         std::string(kPassword), "PLAIN"},
        {"LOGIN where PLAIN is not offered", "starttls", "login", SmtpSecurity::starttls, "alerts",
         std::string(kPassword), "LOGIN"},
        {"implicit TLS", "tls", "plain,login", SmtpSecurity::tls, "alerts", std::string(kPassword),
         "PLAIN"},
        {"no user name, no login, even with a password", "starttls", "plain,login",
         SmtpSecurity::starttls, "", std::string(kPassword), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(ca, c.mode, c.auth);
        auto sent = alert_delivery::send_email(settings(peer.port(), c.security, c.username),
                                               c.password, "web1", alerts);
        ASSERT_TRUE(sent) << sent.error();
        const auto messages = peer.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0]["tls"].get<bool>());
        EXPECT_EQ(messages[0]["auth"].is_null()
                      ? std::nullopt
                      : std::optional(messages[0]["auth"].get<std::string>()),
                  c.mechanism);
        EXPECT_EQ(messages[0]["mail_from"], "alerts@example.org");
        EXPECT_EQ(messages[0]["rcpt_tos"], json::array({"ops@example.com"}));
    }
}

TEST_F(AlertEmail, RefusalsSendNothing) {
    TestCa stranger;
    struct Case {
        std::string name, mode, auth, refuse;
        SmtpSecurity security;
        std::vector<std::string> to;
        std::optional<std::string> password;
        std::string expected;  // a part of the error
        bool other_ca = false;
    } cases[] = {
        {"no AUTH offered with a user name",
         "starttls",
         "none",
         "",
         SmtpSecurity::starttls,
         {"ops@example.com"},
         std::string(kPassword),
         "the SMTP server offers no login"},
        {"no STARTTLS offered",
         "plain",
         "plain,login",
         "",
         SmtpSecurity::starttls,
         {"ops@example.com"},
         std::string(kPassword),
         "email delivery failed: "},
        {"one refused recipient of three",
         "starttls",
         "plain,login",
         "b@example.com",
         SmtpSecurity::starttls,
         {"a@example.com", "b@example.com", "c@example.com"},
         std::string(kPassword),
         "550"},
        {"a wrong password",
         "starttls",
         "plain,login",
         "",
         SmtpSecurity::starttls,
         {"ops@example.com"},
         std::string("wrong"),
         "535"},
        {"a certificate of another authority",
         "tls",
         "plain,login",
         "",
         SmtpSecurity::tls,
         {"ops@example.com"},
         std::string(kPassword),
         "email delivery failed: ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(c.other_ca ? stranger : ca, c.mode, c.auth, c.refuse);
        auto sent = alert_delivery::send_email(settings(peer.port(), c.security, "alerts", c.to),
                                               c.password, "web1", alerts);
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().starts_with("email delivery failed: ")) << sent.error();
        EXPECT_NE(sent.error().find(c.expected), std::string::npos) << sent.error();
        EXPECT_EQ(sent.error().find(kPassword), std::string::npos);
        EXPECT_TRUE(peer.messages().empty());
    }
}

TEST_F(AlertEmail, TheMessageAsAReaderSeesIt) {
    redaction::testing::reset();
    redaction::register_secret("leaked-token-123");
    SmtpPeer peer(ca, "starttls", "plain,login");
    std::vector<OperatorAlert> twelve;
    twelve.push_back(alert("disk\tfull\non / leaked-token-123 " + std::string(200, 'x'), 2));
    for (int i = 2; i <= 12; ++i)
        twelve.push_back(alert(fmt::format("alert {}", i)));
    twelve[4].message = ".";
    auto s = settings(peer.port(), SmtpSecurity::starttls, "alerts",
                      {"ops@example.com", "Zoë Ops <zoe@example.com>"});
    s.from = "\"Ops <b>Team</b>\" <alerts@example.org>";
    ASSERT_TRUE(alert_delivery::send_email(s, password, "db\u00e9 1", twelve));
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    const json m = oracle(messages[0]["data"]);
    EXPECT_EQ(m["keys"], json::parse(R"(["From","Subject","Content-Type","To",
        "Content-Transfer-Encoding","Date","MIME-Version","Message-ID"])"));
    const std::string subject = m["subject"];
    EXPECT_TRUE(
        subject.starts_with("Kelvantrim \u00b7 db\u00e9 1: disk full on / \u2022\u2022\u2022"))
        << subject;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < subject.size(); ++chars)
        utf8::next_scalar(subject, i);
    EXPECT_EQ(chars, 200u);
    EXPECT_EQ(m["from"], "\"Ops <b>Team</b>\" <alerts@example.org>");
    EXPECT_EQ(m["to"], "ops@example.com, Zoë Ops <zoe@example.com>");
    EXPECT_TRUE(m["date"].get<std::string>().ends_with(" +0000")) << m["date"];
    EXPECT_TRUE(m["mid"].get<std::string>().ends_with("@example.org>")) << m["mid"];
    EXPECT_EQ(m["mime"], "1.0");
    EXPECT_EQ(m["cte"], "quoted-printable");
    EXPECT_TRUE(m["crlf"].get<bool>());
    const std::string body = m["body"];
    std::string expected =
        "Kelvantrim \u00b7 db\u00e9 1\n\n- disk\tfull\non / \u2022\u2022\u2022"
        "\u2022\u2022\u2022 " +
        std::string(200, 'x') + " (\u00d72)\n";
    for (int i = 2; i <= 10; ++i)
        expected += i == 5 ? "- .\n" : fmt::format("- alert {}\n", i);
    expected += "- +2 more\n\n" + std::string(alert_delivery::kEmailFooter) + "\n";
    EXPECT_EQ(body, expected);
    redaction::testing::reset();
}

TEST_F(AlertEmail, DestinationsReadOnlyWhatTheFilterAdmits) {
    vault::platform::ScopedMemoryKeyring keyring;
    ASSERT_TRUE(vault::platform::set_secret(
        alert_delivery::kEmailRef, records::write(settings(25, SmtpSecurity::starttls, "alerts"))));
    ASSERT_TRUE(vault::platform::set_secret("operator::alert-slack-url", "https://h.example/s"));
    ASSERT_TRUE(vault::platform::set_secret("operator::alert-teams-url", "http://bad.example/t"));

    auto only_slack = alert_delivery::load_destinations(alert_delivery::AlertChannel::slack);
    EXPECT_EQ(only_slack.webhooks.size(), 1u);
    EXPECT_TRUE(only_slack.problems.empty());
    EXPECT_FALSE(only_slack.email);

    auto all = alert_delivery::load_destinations(std::nullopt);
    EXPECT_EQ(all.webhooks.size(), 1u);
    EXPECT_EQ(all.problems,
              (std::vector<std::string>{
                  "reading the Teams webhook failed: webhook URL must use HTTPS, include a host, "
                  "and contain no credentials or fragment",
                  "reading the email settings failed: the SMTP password is missing from the "
                  "keyring"}));
    EXPECT_FALSE(all.email);

    ASSERT_TRUE(vault::platform::set_secret(alert_delivery::kEmailPasswordRef, "pw-value"));
    auto mail = alert_delivery::load_destinations(alert_delivery::AlertChannel::email);
    ASSERT_TRUE(mail.email);
    EXPECT_EQ(mail.email->password, "pw-value");
    EXPECT_TRUE(mail.webhooks.empty());

    // Without a user name the password is never read.
    ASSERT_TRUE(vault::platform::set_secret(
        alert_delivery::kEmailRef, records::write(settings(25, SmtpSecurity::starttls, ""))));
    keyring->fail_with(std::nullopt);
    auto anonymous = alert_delivery::load_destinations(alert_delivery::AlertChannel::email);
    ASSERT_TRUE(anonymous.email);
    EXPECT_EQ(anonymous.email->password, std::nullopt);
}

}  // namespace
}  // namespace klv::test
