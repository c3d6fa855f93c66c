#include <gtest/gtest.h>

#include <fstream>

#include "account/document.hpp"
#include "app/dispatch/app_state.hpp"
#include "fixture.hpp"
#include "store/meta.hpp"
#include "support/process.hpp"

namespace klv {
namespace {

using namespace account;
using nlohmann::json;

constexpr const char* kUser = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";

class DocumentRefresh : public test::AccountFixture {
  protected:
    void SetUp() override {
        AccountFixture::SetUp();
        auto id = device_id(db);
        ASSERT_TRUE(id);
        device = *id;
        sign_in("tok-doc");
        fake.add_account({.user_id = kUser,
                          .email = "ops@example.com",
                          .device_of_token = {{"tok-doc", device}}});
        shared = std::make_unique<SharedDatabase>(std::move(db));
    }
    std::optional<std::string> stored() {
        auto c = shared->lock();
        return database::commercial_value_get(*c, kDocumentKey).value();
    }
    json claims(std::int64_t issued_at, std::string device_id = {}) {
        return {{"issuer", "kelvantrim-control-plane"},
                {"subject", kUser},
                {"email", "ops@example.com"},
                {"device_id", device_id.empty() ? device : device_id},
                {"issued_at", issued_at}};
    }
    void serve(const std::string& envelope) {
        fake.script("GET", "/v1/account/document", {.body = json{{"document", envelope}}.dump()});
    }

    std::string device;
    std::unique_ptr<SharedDatabase> shared;
};

TEST_F(DocumentRefresh, NewerValidDocumentIsStoredAsSent) {
    ASSERT_TRUE(refresh_account_document(*shared));
    auto first = stored();
    ASSERT_TRUE(first);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-doc");
    {
        auto c = shared->lock();
        auto claims = cached_verified_claims(*c);
        ASSERT_TRUE(claims);
        EXPECT_EQ(claims->subject, kUser);
    }
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string newer = fake.sign_document(claims(now + 100));
    serve(newer);
    ASSERT_TRUE(refresh_account_document(*shared));
    EXPECT_EQ(stored(), newer);
}

TEST_F(DocumentRefresh, RefusalsLeaveTheStoredDocument) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string current = fake.sign_document(claims(now));
    serve(current);
    ASSERT_TRUE(refresh_account_document(*shared));
    ASSERT_EQ(stored(), current);
    // Each refusal is kept with its reason, under the time of the first refusal of the row, for
    // the Sync and Organization screens.
    struct Case {
        const char* name;
        test::ScriptedReply reply;
        const char* reason;
    };
    const Case cases[] = {
        {"older",
         {.body = json{{"document", fake.sign_document(claims(now - 60))}}.dump()},
         "the account service sent an account document older than the stored one"},
        {"other device",
         {.body = json{{"document", fake.sign_document(
                                        claims(now + 60, "11111111-2222-4333-8444-555555555555"))}}
                      .dump()},
         "the account service sent an account document that does not verify"},
        {"other key",
         {.body = json{{"document", test::mint_envelope(claims(now + 60).dump(), kDocumentType,
                                                        test::SigningKey::generate())}}
                      .dump()},
         "the account service sent an account document that does not verify"},
        {"not wrapped",
         {.body = R"({"envelope":"x"})"},
         "the account service sent an unreadable account document"},
        {"not found",
         {.status = 404, .body = R"({"error":{"code":"not_found"}})"},
         "the account service has no account document for this device"},
    };
    auto failure = [&] {
        auto c = shared->lock();
        return refresh_failure(*c);
    };
    EXPECT_FALSE(failure());
    std::optional<std::string> since;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("GET", "/v1/account/document", c.reply);
        auto got = refresh_account_document(*shared);
        EXPECT_FALSE(got);
        EXPECT_EQ(stored(), current);
        auto kept = failure();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->reason, c.reason);
        if (!since) since = kept->since;
        EXPECT_EQ(kept->since, *since);
    }
    serve(current);
    ASSERT_TRUE(refresh_account_document(*shared));
    EXPECT_FALSE(failure());
    fake.script(
        "GET", "/v1/account/document",
        {.status = 401, .body = R"({"error":{"code":"unauthorized","message":"Signed out"}})"});
    auto signed_out = refresh_account_document(*shared);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().message(), "Signed out");
    EXPECT_EQ(stored(), current);
}

TEST_F(DocumentRefresh, UnknownBearerIsUnauthorized) {
    ASSERT_TRUE(vault::platform::set_secret(kTokenReference, "tok-unknown"));
    auto got = refresh_account_document(*shared);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "sign in again");
    EXPECT_FALSE(stored());
}

// The fake is real HTTPS: the curl program fetches an envelope the reader accepts, and refuses
// the fake without its CA.
TEST_F(DocumentRefresh, CurlFetchesAVerifiableDocument) {
    test::TempDir tmp;
    const auto ca = tmp.path() / "ca.pem";
    std::ofstream(ca) << fake.ca().ca_pem();
    const std::string url = fake.origin() + "/v1/account/document";
    test::ProcessOptions options;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        options.env[name] = std::nullopt;
    const auto fetched = test::run_process({"/usr/bin/curl", "-sS", "--cacert", ca.string(), "-H",
                                            "Authorization: Bearer tok-doc", url},
                                           options);
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    const auto envelope = json::parse(fetched.out).at("document").get<std::string>();
    {
        auto c = shared->lock();
        ASSERT_TRUE(database::commercial_value_set(*c, kDocumentKey, envelope));
        EXPECT_TRUE(cached_verified_claims(*c));
    }
    const auto refused = test::run_process(
        {"/usr/bin/curl", "-sS", "-H", "Authorization: Bearer tok-doc", url}, options);
    EXPECT_EQ(refused.exit_code, 60) << refused.err;  // peer certificate cannot be authenticated
}

}  // namespace
}  // namespace klv
