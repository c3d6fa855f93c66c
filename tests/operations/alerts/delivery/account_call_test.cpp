// The account-service call of the approval and phone-notice routes against the fake service:
// what a reply becomes, judged by its text before its status.

#include <gtest/gtest.h>

#include "account/commercial_client.hpp"
#include "runbooks/execution/account_call.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/fake_account_service.hpp"

namespace klv::test {
namespace {

TEST(AccountCall, RepliesAndRefusals) {
    FakeAccountService fake;
    auto use = fake.use();
    vault::platform::ScopedMemoryKeyring keyring;
    ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-1"));
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::optional<nlohmann::json> value;  // none: refused as below
        std::string code, message, service_code;
    } cases[] = {
        {"blank 2xx is null", {.status = 204, .body = "  \n"}, nlohmann::json(nullptr)},
        {"2xx JSON",
         {.status = 200, .body = R"({"devices":2})"},
         nlohmann::json::parse(R"({"devices":2})")},
        {"200 that is not JSON",
         {.status = 200, .body = "<html>"},
         std::nullopt,
         "remote.operation_failed",
         "",
         ""},
        {"409 with an error object",
         {.status = 409, .body = R"({"error":{"code":"stale","message":"already decided"}})"},
         std::nullopt,
         "validation.invalid_value",
         "already decided",
         "stale"},
        {"500 without one",
         {.status = 500, .body = R"({"oops":1})"},
         std::nullopt,
         "validation.invalid_value",
         "the account service refused the request",
         "request_failed"},
        {"500 that is not JSON",
         {.status = 500, .body = "Internal Server Error"},
         std::nullopt,
         "remote.operation_failed",
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("POST", "/v1/push/alerts", c.reply);
        auto answer = commands::approvals::call_as("POST", "runbook_approval", "/v1/push/alerts",
                                                   nlohmann::json{{"a", 1}});
        if (c.value) {
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(*answer, *c.value);
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(answer.error().message(), c.message);
        }
        if (!c.service_code.empty()) {
            EXPECT_EQ(answer.error().context().at("field"), "runbook_approval");
            EXPECT_EQ(answer.error().context().at("code"), c.service_code);
        }
    }
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer tok-1");
}

TEST(AccountCall, AnUnreachableServiceIsARemoteFailure) {
    std::unique_ptr<FakeAccountService::Use> use;
    {
        auto fake = std::make_unique<FakeAccountService>();
        use = fake->use();
    }  // the service is gone; its origin stays configured
    vault::platform::ScopedMemoryKeyring keyring;
    ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-1"));
    auto answer = commands::approvals::call_as("GET", "push", "/v1/push/notices/x", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "remote.operation_failed");
    EXPECT_TRUE(answer.error().retryable());
}

}  // namespace
}  // namespace klv::test
