// The sign-in token kept in a real Secret Service (gnome-keyring on a private bus): it reaches
// the account service and no log line, even when the service's own message repeats it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "account/commercial_client.hpp"
#include "app/startup_report/startup_report.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "support/fake_account_service.hpp"
#include "support/scoped_log.hpp"

namespace klv {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::Keyring));

TEST(AccountTokenInSecretService, ReachesTheServiceAndNoLogLine) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    test::ScopedLog log;
    test::FakeAccountService fake;
    auto use = fake.use();
    const std::string token = "kvt_" + std::string(40, 'z') + "9";
    ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, token));
    fake.script(
        "GET", "/v1/account/document",
        {.status = 403,
         .body = R"({"error":{"code":"denied","message":"token )" + token + R"( refused"}})"});
    auto reply = account::authorized_request("GET", "/v1/account/document", std::nullopt);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status, 403);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + token);
    const Error refused = account::service_error(reply->status, reply->body);
    startup_report::warn("account call refused: " + refused.display());
    EXPECT_EQ(log.count("account call refused"), 1u);
    EXPECT_EQ(log.count(token), 0u) << log.text();
    ASSERT_TRUE(vault::platform::delete_secret(account::kTokenReference));
}

}  // namespace
}  // namespace klv
