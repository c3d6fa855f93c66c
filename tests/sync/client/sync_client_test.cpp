#include <gtest/gtest.h>

#include <future>
#include <set>

#include "audit_log/head/head.hpp"
#include "fixture.hpp"

namespace klv {
namespace {

using Kind = SyncError::Kind;
using test::ScriptedReply;
using test::SyncClientFixture;

TEST(SyncError, StatusMappingAndTexts) {
    struct Case {
        std::uint16_t status;
        std::optional<std::uint64_t> delay;
        std::string body;
        SyncError expected;
        std::string text;
    };
    const std::string long_message(300, 'm');
    const Case cases[] = {
        {401, {}, "", {.kind = Kind::SignedOut}, "Sign in to Kelvantrim again to sync."},
        {404, {}, "", {.kind = Kind::NotFound}, "not found"},
        {409, {}, "", {.kind = Kind::Conflict}, "the sync service reported a conflict ()"},
        {409,
         {},
         R"({"error":{"code":"revision_conflict","current_revision":7,"current_key_version":2,"current_key_epoch":3}})",
         {.kind = Kind::Conflict,
          .current_revision = 7,
          .current_key_version = 2,
          .code = "revision_conflict",
          .current_key_epoch = 3},
         "the sync service reported a conflict (revision_conflict)"},
        // Wrong types make the whole envelope count as absent.
        {409,
         {},
         R"({"error":{"code":"x","current_revision":"7"}})",
         {.kind = Kind::Conflict},
         "the sync service reported a conflict ()"},
        {413,
         {},
         R"({"error":{"code":"quota_exceeded"}})",
         {.kind = Kind::VaultFull},
         "The sync vault is full: delete items to make room."},
        {413,
         {},
         R"({"error":{"code":"too_big","message":"Too big"}})",
         {.kind = Kind::Refused, .message = "Too big"},
         "The sync service refused the request: Too big"},
        {413,
         {},
         "",
         {.kind = Kind::Refused, .message = "HTTP 413"},
         "The sync service refused the request: HTTP 413"},
        {429, {}, "", {.kind = Kind::Busy}, "The sync service is busy; retrying later."},
        {429,
         30,
         "",
         {.kind = Kind::Busy, .retry_after = 30},
         "The sync service is busy; retrying later."},
        {503,
         5,
         "<html>",
         {.kind = Kind::Unavailable, .retry_after = 5, .status = 503},
         "The sync service is unavailable (HTTP 503)."},
        {403,
         {},
         R"({"error":{"message":"   "}})",
         {.kind = Kind::Refused, .message = "HTTP 403"},
         "The sync service refused the request: HTTP 403"},
        {403,
         {},
         R"({"error":{"message":")" + long_message + R"("}})",
         {.kind = Kind::Refused, .message = std::string(200, 'm')},
         "The sync service refused the request: " + std::string(200, 'm')},
        // 200 scalar values, not bytes, and leading blanks count.
        {400,
         {},
         R"({"error":{"message":"  )" + std::string(250, 'e') + R"("}})",
         {.kind = Kind::Refused, .message = "  " + std::string(198, 'e')},
         "The sync service refused the request:   " + std::string(198, 'e')},
        {400,
         {},
         "{\"error\":{\"message\":\"" + std::string(300, 'x').replace(0, 0, "\xc3\xa9") + "\"}}",
         {.kind = Kind::Refused, .message = "\xc3\xa9" + std::string(199, 'x')},
         "The sync service refused the request: \xc3\xa9" + std::string(199, 'x')},
        {302,
         {},
         "",
         {.kind = Kind::Refused, .message = "HTTP 302"},
         "The sync service refused the request: HTTP 302"},
        {418,
         {},
         "not json",
         {.kind = Kind::Refused, .message = "HTTP 418"},
         "The sync service refused the request: HTTP 418"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.body.substr(0, 60));
        const SyncError e = sync_client::error_for(c.status, c.delay, c.body);
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(e.text(), c.text);
    }
    EXPECT_EQ(SyncError::of(Kind::Offline).text(),
              "Offline: the sync service could not be reached.");
    EXPECT_EQ(SyncError::unexpected("malformed response").text(),
              "The sync service sent an unexpected response: malformed response");
}

TEST(SyncError, RetryAfterValues) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"120", 120},  {"7200", 3600}, {"+5", 5},
        {" 9\t", 9},   {"-5", {}},     {"abc", {}},
        {"+", {}},     {"-", {}},      {"", {}},
        {"  ", {}},    {"++5", {}},    {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
        {"5\x01", {}}, {"3600", 3600}, {"18446744073709551616", {}},
        {"1 2", {}},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(sync_client::retry_after_value(value), expected) << value;
    http::Head none;
    EXPECT_EQ(sync_client::retry_after(none), std::nullopt);
}

TEST(SyncError, StandardBase64IsDecodedStrictly) {
    EXPECT_EQ(sync_client::decode("AAEC"), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(sync_client::decode("AAE="), (std::vector<std::uint8_t>{0, 1}));
    for (const char* bad : {"AAE", "AAF=", "AA-_", "AAE=\n", "A===", "AAEC="}) {
        auto got = sync_client::decode(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(
            got.error().text(),
            "The sync service sent an unexpected response: a binary field is not valid base64");
    }
}

TEST_F(SyncClientFixture, RequestCarriesTokenAcceptBodyAndIdentifyingHeaders) {
    for (bool head_published : {false, true}) {
        SCOPED_TRACE(head_published);
        fake.clear_requests();
        if (head_published) audit_log::chain::publish_head("12:abcdef");
        fake.script("POST", "/v1/sync/vaults", {.body = "{}"});
        auto c = client(fake.origin() + "///");
        EXPECT_EQ(c.origin(), fake.origin());
        ASSERT_TRUE(c.request("POST", "/v1/sync/vaults", R"({"a":1})", 1024));
        auto seen = fake.requests();
        ASSERT_EQ(seen.size(), 1u);
        const auto& r = seen[0];
        EXPECT_EQ(r.target, "/v1/sync/vaults");
        EXPECT_EQ(r.header("authorization"), "Bearer tok-123");
        EXPECT_EQ(r.header("accept"), "application/json");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("user-agent"), "Kelvantrim/0.8.0");
        EXPECT_EQ(r.header("x-kelvantrim-capabilities"), "sync.identities,sync.routes");
        EXPECT_EQ(r.header("x-kelvantrim-audit-head"),
                  head_published ? std::optional<std::string>("12:abcdef") : std::nullopt);
        EXPECT_EQ(r.body, R"({"a":1})");
    }
    // A head that is no valid header value stays home.
    audit_log::chain::publish_head("1:ab\ncd");
    EXPECT_EQ(sync_capabilities::default_headers().size(), 1u);
    {
        std::lock_guard lock(audit_log::chain::HEAD.mutex);
        audit_log::chain::HEAD.text.reset();
    }
}

TEST_F(SyncClientFixture, LimitsAndUtf8HoldForEveryStatus) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::size_t limit;
        std::optional<std::string> error;  // none: the text is returned
    };
    Case cases[] = {
        {"exactly the limit", {.body = std::string(100, 'a')}, 100, {}},
        {"one byte more",
         {.body = std::string(101, 'a')},
         100,
         "The sync service sent an unexpected response: response too large"},
        {"one byte more on an error status",
         {.status = 500, .body = std::string(101, 'a')},
         100,
         "The sync service sent an unexpected response: response too large"},
        {"announced over, nothing sent",
         {.body = "", .announced_length = 101, .hold_body = true},
         100,
         "The sync service sent an unexpected response: response too large"},
        {"chunked past the limit",
         {.body = std::string(300, 'c'), .chunk_size = 50},
         100,
         "The sync service sent an unexpected response: response too large"},
        {"not UTF-8",
         {.body = "\xff\xfe"},
         100,
         "The sync service sent an unexpected response: response is not UTF-8"},
        {"not UTF-8 on an error status",
         {.status = 503, .body = "\xc3"},
         100,
         "The sync service sent an unexpected response: response is not UTF-8"},
        {"shorter than announced",
         {.body = "abc", .announced_length = 50},
         100,
         "Offline: the sync service could not be reached."},
        {"error status maps", {.status = 404}, 100, "not found"},
    };
    auto c = client();
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        fake.script("GET", "/v1/sync/capabilities", k.reply);
        auto got = c.request("GET", "/v1/sync/capabilities", std::nullopt, k.limit);
        if (!k.error) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, k.reply.body);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), *k.error);
        }
    }
    fake.release();
}

TEST_F(SyncClientFixture, UnreachableOrUnformableOriginIsOffline) {
    int closed_port = 0;
    {
        test::FakeAccountService gone;
        closed_port = gone.port();
    }
    for (const std::string& origin : {"https://127.0.0.1:" + std::to_string(closed_port),
                                      std::string("https://exa mple.com")}) {
        SCOPED_TRACE(origin);
        auto got = client(origin).request("GET", "/v1/sync/vaults", std::nullopt, 1024);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, Kind::Offline);
    }
}

TEST_F(SyncClientFixture, OneClientKeepsOneConnectionAcrossRequestsAndThreads) {
    auto c = client();
    for (int i = 0; i < 10; ++i) {
        auto got = c.request("GET", "/v1/x", std::nullopt, 1024);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, Kind::NotFound);
    }
    std::set<int> ports;
    for (const auto& r : fake.requests())
        ports.insert(r.client_port);
    EXPECT_EQ(fake.request_count(), 10u);
    EXPECT_EQ(ports.size(), 1u);

    fake.clear_requests();
    std::vector<std::future<int>> workers;
    for (int t = 0; t < 4; ++t)
        workers.push_back(std::async(std::launch::async, [&c] {
            int ok = 0;
            for (int i = 0; i < 10; ++i) {
                auto got = c.request("GET", "/v1/x", std::nullopt, 1024);
                if (!got && got.error().kind == Kind::NotFound) ++ok;
            }
            return ok;
        }));
    int answered = 0;
    for (auto& w : workers)
        answered += w.get();
    EXPECT_EQ(answered, 40);
    ports.clear();
    for (const auto& r : fake.requests())
        ports.insert(r.client_port);
    // Four threads at once need at most four connections, reused thereafter.
    EXPECT_LE(ports.size(), 4u);
}

TEST_F(SyncClientFixture, OrganizationRouteRuleRefusesEscapesBeforeAnyRequest) {
    auto c = client();
    const char* refused[] = {
        "/v1/orgs/../sync/reset",
        "/v1/orgs/%2e%2e/sync/reset",
        "/v1/orgs/%2E%2e/x",
        "/v1/orgs/./x",
        "/v1/orgs/a//b",
        "/v1/orgs/",
        "/v1/orgs/a%2fb",
        "/v1/orgs/a\\b",
        "/v1/orgs/a#b",
        "/v1/orgsx",
        "/v1/org",
        "/v1/sync/vaults",
        "/v1/orgs/a b",
        "/v1/orgs/a%5cb",
        "/v1/orgs/a%00b",
        "/v1/orgs/a%zz",
        "/v1/orgs/a?x=\\",
        "/v1/orgs/a/%2e",
        "v1/orgs/a",
        "/v1/orgs/a\xc3\xa9",
    };
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        auto got = c.org_request("GET", path, std::nullopt);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, OrgError::Kind::Sync);
        EXPECT_EQ(got.error().text(),
                  "The sync service sent an unexpected response: not an organization route");
    }
    EXPECT_EQ(fake.request_count(), 0u);

    const std::string path =
        "/v1/orgs/3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d/access/grants?status=live";
    fake.script("GET", "/v1/orgs/3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d/access/grants",
                {.body = R"({"grants":[]})"});
    fake.script("GET", "/v1/orgs", {.status = 204, .body = ""});
    auto got = c.org_request("GET", path, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, nlohmann::json::parse(R"({"grants":[]})"));
    auto root = c.org_request("GET", "/v1/orgs", std::nullopt);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_null());
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, path);
    EXPECT_EQ(seen[1].target, "/v1/orgs");
}

TEST_F(SyncClientFixture, OrganizationRepliesBecomeValuesOrErrors) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        OrgError::Kind kind;
        std::string text;
        nlohmann::json body = nullptr;
        std::optional<std::uint64_t> retry_after = {};
    };
    const Case cases[] = {
        {"404 with a code",
         {.status = 404, .body = R"({"error":{"code":"no_grant","message":"x"}})"},
         OrgError::Kind::Service,
         "the account service refused the request (no_grant, HTTP 404)",
         nlohmann::json::parse(R"({"error":{"code":"no_grant","message":"x"}})")},
        {"403 with a string error",
         {.status = 403, .body = R"({"error":"nope"})"},
         OrgError::Kind::Service,
         "the account service refused the request (request_error, HTTP 403)",
         nlohmann::json::parse(R"({"error":"nope"})")},
        {"409 empty",
         {.status = 409, .body = ""},
         OrgError::Kind::Service,
         "the account service refused the request (request_error, HTTP 409)"},
        {"500 html",
         {.status = 500, .body = "<html>oops</html>"},
         OrgError::Kind::Sync,
         "The sync service sent an unexpected response: malformed response"},
        {"500 empty",
         {.status = 500, .body = ""},
         OrgError::Kind::Sync,
         "The sync service is unavailable (HTTP 500)."},
        {"429 with Retry-After",
         {.status = 429, .headers = {{"Retry-After", "30"}}, .body = ""},
         OrgError::Kind::Sync,
         "The sync service is busy; retrying later.",
         nullptr,
         30},
        {"401",
         {.status = 401, .body = "{}"},
         OrgError::Kind::Sync,
         "Sign in to Kelvantrim again to sync."},
        {"200 not json",
         {.status = 200, .body = "nope"},
         OrgError::Kind::Sync,
         "The sync service sent an unexpected response: malformed response"},
    };
    auto c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fake.script("POST", "/v1/orgs/o/x", k.reply);
        auto got = c.org_request("POST", "/v1/orgs/o/x", nlohmann::json{{"a", 1}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, k.kind);
        EXPECT_EQ(got.error().text(), k.text);
        if (k.kind == OrgError::Kind::Service) {
            EXPECT_EQ(got.error().body, k.body);
        }
        if (k.retry_after) {
            EXPECT_EQ(got.error().sync.retry_after, k.retry_after);
        }
    }
    for (const auto& r : fake.requests()) {
        EXPECT_EQ(r.body, R"({"a":1})");
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // The team API on a client is the same door.
    const team_sync::TeamApi& api = c;
    auto refused = api.org("GET", "/v1/sync/reset", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sync.message, "not an organization route");
}

}  // namespace
}  // namespace klv
