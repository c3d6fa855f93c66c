// A runbook secret read from a real Secret Service (gnome-keyring on a private bus): the command
// that is sent carries it quoted, the shown command its name, and the log masks it afterwards.
#include <gtest/gtest.h>

#include "runbooks/reader.hpp"
#include "runbooks/substitution.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"
#include "support/scoped_log.hpp"

namespace klv::runbooks {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::Keyring));

TEST(RunbookSecretService, TheSentCommandCarriesTheSecretAndTheShownOneItsName) {
    redaction::testing::reset();
    test::ScopedLog log;
    const std::string secret = "pa55 'w0rd";
    ASSERT_TRUE(vault::platform::set_secret("runbook-secret::db_pw", secret));
    redaction::testing::reset();  // only the read below may teach the redactor the secret
    ASSERT_EQ(redaction::redact_now(secret), secret);

    auto spec = runbook_runner::parse_spec(
        "name: db\nvariables:\n  db_pw: {type: secret}\n"
        "steps:\n  - {name: dump, command: 'pg_dump -W {{db_pw}} app'}\n");
    ASSERT_TRUE(spec) << spec.error().message;
    auto shown =
        substitute_with(spec->steps[0].command, shown_values(*spec, spec->variables), false);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->command, "pg_dump -W '<secret:db_pw>' app");

    auto sent =
        command_to_run(*spec, spec->variables, 0, false, sync_secrets::OsSecrets().reader());
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(sent->has_value());
    EXPECT_EQ(std::string((*sent)->begin(), (*sent)->end()), "pg_dump -W 'pa55 '\\''w0rd' app");

    startup_report::info("connecting with " + secret);
    const auto text = log.text();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find("connecting with " + std::string(redaction::kMask)), std::string::npos)
        << text;
    redaction::testing::reset();
}

}  // namespace
}  // namespace klv::runbooks
