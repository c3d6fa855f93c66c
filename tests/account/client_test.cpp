#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/uuid.hpp"
#include "fixture.hpp"
#include "policy/managed_preset/managed_preset.hpp"
#include "store/meta.hpp"

namespace klv {
namespace {

using namespace account;
using test::AccountFixture;
using test::ScriptedReply;

std::string rsa_public_pem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

TEST_F(AccountFixture, ConfigNeedsAnOriginAndAnEd25519Key) {
    const std::string good = fake.key().public_pem();
    EXPECT_EQ(good.size(), 112u);
    struct Case {
        const char* name;
        std::string pem;
        bool configured;
    };
    const Case cases[] = {
        {"the Ed25519 key", good, true},
        {"the key with blanks around it", "\n  " + good + " \n", true},
        {"blank", "   ", false},
        {"empty", "", false},
        {"RSA", rsa_public_pem(), false},
        {"truncated", good.substr(0, 80), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::set_built_in(fake.origin(), c.pem);
        auto cfg = config();
        ASSERT_EQ(cfg.has_value(), c.configured);
        if (cfg) {
            EXPECT_EQ(cfg->origin, fake.origin());
            EXPECT_TRUE(
                std::equal(cfg->key.begin(), cfg->key.end(), fake.key().public_key.begin()));
        }
    }
    testing::set_built_in("http://127.0.0.1:1", good);
    EXPECT_FALSE(config());
}

TEST_F(AccountFixture, AccountSessionAndTokenStates) {
    EXPECT_EQ(account_session(), AccountSession::SignedOut);
    auto none = connect_access_token();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto missing = access_token();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Sign in to Kelvantrim before using account features.");

    sign_in("tok-1");
    EXPECT_EQ(account_session(), AccountSession::SignedIn);
    EXPECT_EQ(access_token().value(), "tok-1");
    EXPECT_EQ(connect_access_token().value(), "tok-1");

    keyring->fail_with("the collection is locked");
    EXPECT_EQ(account_session(), AccountSession::SignedOut);
    const auto state = access_token_state();
    EXPECT_EQ(state.kind, AccessTokenState::Kind::Unavailable);
    EXPECT_NE(state.message.find("the collection is locked"), std::string::npos);
    auto locked = connect_access_token();
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().message().starts_with(
        "The OS keyring is unavailable, so the Kelvantrim sign-in token cannot be read ("));
    EXPECT_TRUE(locked.error().message().ends_with(
        "). Unlock or start your keyring service and try again."));
    keyring->fail_with(std::nullopt);

    // A refused origin is no configuration, whatever the keyring holds.
    testing::set_built_in("https://account.example.com/api", fake.key().public_pem());
    EXPECT_EQ(account_session(), AccountSession::NotConfigured);
}

TEST_F(AccountFixture, AuthorizedRequestChecksInOrderBeforeAnyTraffic) {
    // No configuration: its message, and the keyring (failing here) is never read.
    keyring->fail_with("must not be read");
    testing::set_built_in(fake.origin(), "");
    auto unconfigured = authorized_request("GET", "/v1/account/document", std::nullopt);
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().display(),
              "Commercial account services are not configured in this build.");
    testing::set_built_in(fake.origin(), fake.key().public_pem());
    // A failing keyring: the whole keyring message.
    auto locked = authorized_request("GET", "/v1/account/document", std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().display(),
              "The OS keyring is unavailable, so the Kelvantrim sign-in token cannot be read "
              "(failed to read secret from keyring: must not be read). Unlock or start your "
              "keyring service and try again.");
    keyring->fail_with(std::nullopt);
    // No token.
    auto signed_out = authorized_request("GET", "/v1/account/document", std::nullopt);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().display(), "Sign in to Kelvantrim before using account features.");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(AccountFixture, AuthorizedRequestSendsTheTokenAndTheIdentifyingHeaders) {
    sign_in("tok-xyz");
    fake.script("POST", "/v1/orgs/o/runbook-approvals", {.status = 201, .body = R"({"ok":true})"});
    auto reply = authorized_request("POST", "/v1/orgs/o/runbook-approvals",
                                    nlohmann::json{{"b", 2}, {"a", 1}});
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, R"({"ok":true})");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/orgs/o/runbook-approvals");
    EXPECT_EQ(r.header("authorization"), "Bearer tok-xyz");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("user-agent"), "Kelvantrim/0.8.0");
    EXPECT_EQ(r.header("x-kelvantrim-capabilities"), "sync.identities,sync.routes");
    EXPECT_EQ(r.body, R"({"a":1,"b":2})");
}

TEST_F(AccountFixture, EachCallOpensItsOwnConnection) {
    sign_in();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(authorized_request("GET", "/v1/n", std::nullopt));
    std::set<int> ports;
    for (const auto& r : fake.requests())
        ports.insert(r.client_port);
    EXPECT_EQ(ports.size(), 3u);
}

TEST_F(AccountFixture, RepliesAreBoundedAndRedirectsReachTheCaller) {
    sign_in();
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::optional<std::string> error;
    };
    Case cases[] = {
        {"exactly 131072 bytes", {.body = std::string(131072, 'a')}, {}},
        {"announced 131073, nothing sent",
         {.body = "", .announced_length = 131073, .hold_body = true},
         "commercial service response exceeded size limit"},
        {"chunked past the limit",
         {.body = std::string(140000, 'b'), .chunk_size = 16384},
         "commercial service response exceeded size limit"},
        {"shorter than announced",
         {.body = "abc", .announced_length = 1000},
         "failed to read commercial service response"},
        {"not UTF-8", {.body = "\xc3\x28"}, "commercial service returned invalid UTF-8"},
        {"302 not followed",
         {.status = 302, .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}},
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_requests();
        fake.script("GET", "/v1/x", c.reply);
        auto got = authorized_request("GET", "/v1/x", std::nullopt);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(got->status, c.reply.status);
            EXPECT_EQ(got->body, c.reply.body);
        }
        EXPECT_EQ(fake.request_count(), 1u);
    }
    fake.release();
}

TEST_F(AccountFixture, WholeRequestLimitEndsAReplyThatNeverComes) {
    sign_in();
    fake.script("GET", "/v1/never", {.hold = true});
    const auto start = std::chrono::steady_clock::now();
    auto got = authorized_request("GET", "/v1/never", std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    fake.release();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to contact Kelvantrim account service");
    EXPECT_GE(took, std::chrono::seconds(11));
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(AccountFixture, ProductionTrustRootsRefuseTheFake) {
    sign_in();
    http::testing::set_trust_roots(std::nullopt);
    auto got = authorized_request("GET", "/v1/account/document", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to contact Kelvantrim account service");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(AccountFixture, ManagedControlPlaneUrlDecidesWhereCallsGo) {
    sign_in();
    // The built-in origin points nowhere; the machine policy names the fake.
    testing::set_built_in("https://account.invalid", fake.key().public_pem());
    test::TempDir policy_dir;
    const auto path = policy_dir.path() / "policy.json";
    std::ofstream(path) << nlohmann::json{{"control_plane_url", fake.origin() + "/"}}.dump();
    managed_preset::testing::use_file(path);
    EXPECT_EQ(control_plane_origin(), fake.origin());
    fake.script("GET", "/v1/ping", {.body = "{}"});
    auto got = authorized_request("GET", "/v1/ping", std::nullopt);
    managed_preset::testing::use_file(std::nullopt);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(AccountErrors, ServiceErrorAndConnectErrorParts) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* message;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {409, R"({"error":{"code":"refused","message":"Request refused"}})", "Request refused",
         "refused"},
        {409, R"({"error":{"message":" padded "}})", " padded ", {}},
        {409, R"({"error":{"message":"   "}})", "commercial service returned HTTP 409", {}},
        {409, "<html>nope</html>", "commercial service returned HTTP 409", {}},
        {409, "", "commercial service returned HTTP 409", {}},
        {503, R"({"error":{"code":"busy"}})", "commercial service returned HTTP 503", "busy"},
        {503, R"({"error":{"code":7}})", "commercial service returned HTTP 503", {}},
        {500, R"({"error":null})", "commercial service returned HTTP 500", {}},
        {500, R"({"error":{"message":"x"}} trailing)", "commercial service returned HTTP 500", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(service_error(c.status, c.body).message(), c.message);
        auto [code, message] = connect_error_parts(c.status, c.body);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(AccountFixture, DeviceIdentifierIsMadeOnceAndKept) {
    EXPECT_FALSE(stored_device_id(db));
    auto first = device_id(db);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(uuid::is_canonical(*first));
    EXPECT_EQ((*first)[14], '4');
    EXPECT_EQ(device_id(db).value(), *first);
    EXPECT_EQ(stored_device_id(db), *first);
    ASSERT_TRUE(
        database::commercial_value_set(db, kDeviceIdKey, "11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(device_id(db).value(), "11111111-2222-4333-8444-555555555555");
}

}  // namespace
}  // namespace klv
