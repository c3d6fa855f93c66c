// Phone notices against the fake account service with its push routes: a forward sealed to the
// account's own key and what the service receives, the account-key refusals, and the two
// commands (registering a phone, opening a notice by id).

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "account/commercial_client.hpp"
#include "account/document.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "push_notices/push_notices.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/meta.hpp"
#include "store/redaction/redaction.hpp"
#include "support/fake_account_service.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/payload.hpp"

namespace klv::test {
namespace {

using json = nlohmann::json;
namespace vc = vault_crypto;
using operations::alerts::OperatorAlert;

constexpr std::string_view kUser = "0b6f0c3e-5d1a-4c8e-9f5b-2a7d6e4c1b90";
constexpr std::string_view kOther = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// The push routes of the account service: devices registered by token, notices kept by id and
// served back, the forward answered with a scripted reply.
struct PushRoutes {
    explicit PushRoutes(FakeAccountService& fake) {
        fake.on("PUT", "/v1/push/device", [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            tokens.push_back(json::parse(r.body)["token"]);
            return ScriptedReply{.status = 204};
        });
        fake.on("POST", "/v1/push/alerts", [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            const json body = json::parse(r.body);
            bodies.push_back(r.body);
            notices[body["ref_id"]] = json{{"kind", "alert"},
                                           {"org_id", ""},
                                           {"ref_id", body["ref_id"]},
                                           {"sealed_payload", body["sealed_payload"]},
                                           {"created_at", "2026-12-28T09:00:00Z"}};
            return ScriptedReply{.status = 200, .body = reply};
        });
        fake.on("GET", "/v1/push/notices/.*", [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex);
            paths.push_back(r.path);
            const std::string id = r.path.substr(std::string("/v1/push/notices/").size());
            if (!notices.contains(id)) return ScriptedReply{.status = 404, .body = "{}"};
            return ScriptedReply{.status = 200, .body = json{{"notice", notices[id]}}.dump()};
        });
    }
    std::mutex mutex;
    std::string reply = R"({"devices":1})";
    std::vector<std::string> tokens, bodies, paths;
    std::map<std::string, json> notices;
};

class PhoneNotices : public DispatchTest {
  protected:
    void SetUp() override {
        open_state();
        dispatch::CommandTable table;
        commands::push_notices::register_commands(table);
        serve(std::move(table));
        ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-1"));
    }
    void sign_in(std::string_view user = kUser) {
        auto db = state->db.lock();
        auto device = account::device_id(*db);
        ASSERT_TRUE(device);
        const json claims = {{"issuer", "kelvantrim-control-plane"},
                             {"subject", user},
                             {"email", "ops@example.com"},
                             {"device_id", *device},
                             {"issued_at", static_cast<std::int64_t>(std::time(nullptr))}};
        ASSERT_TRUE(database::commercial_value_set(
            *db, account::kDocumentKey,
            mint_envelope(claims.dump(), FakeAccountService::kDocumentType, fake.key())));
    }
    // Encrypted sync set up as its set-up writes it: the binding and the account key.
    void bind(std::string_view user = kUser) {
        vc::Key32 secret;
        random_bytes(std::as_writable_bytes(std::span(secret.data(), 32)));
        ASSERT_TRUE(sync_engine::store_account(
            sync_secrets::OsSecrets(), std::span<const std::uint8_t, 32>(secret.data(), 32)));
        auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(secret));
        sync_store::Binding b{std::string(user),
                              "vault-1",
                              1,
                              base64::encode(pair.public_key.data(), 32, true),
                              {1, 2, 3}};
        auto db = state->db.lock();
        ASSERT_TRUE(sync_store::bind(*db, b));
        key = std::move(pair);
    }
    std::vector<OperatorAlert> alerts(std::size_t n, std::string message = "disk full") {
        std::vector<OperatorAlert> out;
        for (std::size_t i = 0; i < n; ++i) {
            OperatorAlert a;
            a.id = fmt::format("a{}", i);
            a.metric = "disk_percent";
            a.value = 97;
            a.threshold = 90.5;
            a.message = fmt::format("{} {}", message, i + 1);
            a.fired_at = "2026-12-28T09:00:00+00:00";
            out.push_back(a);
        }
        return out;
    }

    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Use> use = fake.use();
    vault::platform::ScopedMemoryKeyring keyring;
    PushRoutes routes{fake};
    vc::keys::AccountKeyPair key;
};

TEST_F(PhoneNotices, AForwardIsSealedToTheAccountAndCappedAndMasked) {
    sign_in();
    bind();
    redaction::register_secret("pager-secret-42");
    const std::string server(200, 's');
    const auto batch = alerts(25, "leak pager-secret-42");
    ASSERT_EQ(push_notices::forward_alerts(*state, server, batch).value(), true);

    ASSERT_EQ(routes.bodies.size(), 1u);
    EXPECT_EQ(routes.bodies[0].find("pager-secret-42"), std::string::npos);
    const json body = json::parse(routes.bodies[0]);
    EXPECT_EQ(body.size(), 2u);
    const std::string ref_id = body["ref_id"];
    auto sealed = base64::decode(body["sealed_payload"].get<std::string>(), true);
    ASSERT_TRUE(sealed);
    auto opened = vc::payload::open_payload(
        key, key.public_key,
        vc::payload::PayloadContext{"push-alert", ref_id, std::string(kUser), std::string(kUser)},
        *sealed);
    ASSERT_TRUE(opened);
    const std::string plaintext(reinterpret_cast<const char*>(opened->data()), opened->size());
    EXPECT_EQ(plaintext, records::write(push_notices::sealed_alerts(server, batch)));
    const auto read = records::read<push_notices::SealedAlerts>(std::string_view(plaintext));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->total, 25u);
    EXPECT_EQ(read->alerts.size(), 10u);
    EXPECT_EQ(read->server_name, std::string(120, 's'));
    EXPECT_NE(plaintext.find(R"("value":97.0,"threshold":90.5)"), std::string::npos) << plaintext;
    redaction::testing::reset();
}

TEST_F(PhoneNotices, OnlyAPositiveIntegerCountsAsReached) {
    sign_in();
    bind();
    const std::pair<std::string, bool> replies[] = {{R"({"devices":2})", true},
                                                    {R"({"devices":1})", true},
                                                    {R"({"devices":0})", false},
                                                    {R"({})", false},
                                                    {R"({"devices":1.5})", false},
                                                    {R"({"devices":2.0})", false},
                                                    {R"({"devices":2e0})", false},
                                                    {R"({"devices":-1})", false},
                                                    {R"([1])", false},
                                                    {R"({"devices":"2"})", false}};
    for (const auto& [reply, reached] : replies) {
        routes.reply = reply;
        EXPECT_EQ(push_notices::forward_alerts(*state, "web1", alerts(1)).value(), reached)
            << reply;
    }
}

TEST_F(PhoneNotices, WhoMaySendAndOpen) {
    auto signed_out = push_notices::forward_alerts(*state, "web1", alerts(1));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().message(), push_notices::kSignIn);
    sign_in();
    EXPECT_EQ(push_notices::forward_alerts(*state, "web1", alerts(1)).error().message(),
              push_notices::kTurnOnSync);
    bind(kOther);
    EXPECT_EQ(push_notices::forward_alerts(*state, "web1", alerts(1)).error().message(),
              push_notices::kTurnOnSync);
    EXPECT_TRUE(routes.bodies.empty());
}

TEST_F(PhoneNotices, RegisteringAPhone) {
    const std::pair<std::string, bool> tokens[] = {{std::string(31, 'a'), false},
                                                   {std::string(32, 'a'), true},
                                                   {std::string(4096, '7'), true},
                                                   {std::string(4097, 'a'), false},
                                                   {"abc:DEF-ghi_" + std::string(20, 'x'), true},
                                                   {std::string(32, 'a') + " ", false},
                                                   {std::string(32, 'a') + "+", false},
                                                   {std::string(32, 'a') + "/", false}};
    std::size_t accepted = 0;
    for (const auto& [token, ok] : tokens) {
        auto answer = call("push_device_register", {{"token", token}});
        EXPECT_EQ(answer.ok, ok) << token.size() << answer.text;
        if (!ok) {
            EXPECT_EQ(answer.field(), "token");
            EXPECT_EQ(answer.message(), "not a push registration token");
        }
        accepted += ok;
    }
    EXPECT_EQ(routes.tokens.size(), accepted);
    EXPECT_EQ(routes.tokens[0], std::string(32, 'a'));
}

TEST_F(PhoneNotices, OpeningNotices) {
    sign_in();
    bind();
    ASSERT_TRUE(push_notices::forward_alerts(*state, "web1 <b>", alerts(2)));
    std::string ref_id = routes.notices.begin()->first;
    std::string shouted = ref_id;
    for (auto& c : shouted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto opened = call("push_notice_open", {{"noticeId", "{" + shouted + "}"}});
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(opened.value["kind"], "alert");
    EXPECT_EQ(opened.value["alerts"]["server_name"], "web1 <b>");
    EXPECT_EQ(opened.value["alerts"]["total"], 2);
    EXPECT_EQ(opened.value["created_at"], "2026-12-28T09:00:00Z");
    EXPECT_EQ(routes.paths.back(), "/v1/push/notices/" + ref_id);

    const std::string approval = "11111111-2222-4333-8444-555555555555";
    routes.notices[approval] = {{"kind", "runbook_approval"}, {"ref_id", approval}};
    auto approved = call("push_notice_open", {{"noticeId", approval}});
    EXPECT_EQ(approved.text,
              fmt::format(
                  R"({{"kind":"runbook_approval","org_id":"","approval_id":"{}","created_at":""}})",
                  approval));

    struct Case {
        std::string name, id;
        json notice;
        std::string field, message;
    } cases[] = {
        {"not an id", "12345", nullptr, "notice_id", "invalid notice id"},
        {"an unknown kind",
         "21111111-2222-4333-8444-555555555555",
         {{"kind", "poll"}},
         "push",
         "this notification is for a newer version of Kelvantrim"},
        {"no kind",
         "31111111-2222-4333-8444-555555555555",
         {{"ref_id", "x"}},
         "push",
         "this notification is for a newer version of Kelvantrim"},
        {"nothing sealed",
         "41111111-2222-4333-8444-555555555555",
         {{"kind", "alert"}},
         "push",
         "this alert carries nothing to open"},
        {"another ref_id",
         "51111111-2222-4333-8444-555555555555",
         {{"kind", "alert"},
          {"ref_id", "51111111-2222-4333-8444-555555555555"},
          {"sealed_payload", routes.notices[ref_id]["sealed_payload"]}},
         "push",
         "this alert could not be opened on this device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.notice.is_null()) routes.notices[c.id] = c.notice;
        auto answer = call("push_notice_open", {{"noticeId", c.id}});
        EXPECT_EQ(answer.field(), c.field) << answer.text;
        EXPECT_EQ(answer.message(), c.message);
    }

    // Bound to another account: the alert does not open, though the user is signed in.
    bind(kOther);
    auto elsewhere = call("push_notice_open", {{"noticeId", ref_id}});
    EXPECT_EQ(elsewhere.message(), push_notices::kTurnOnSync);
}

TEST_F(PhoneNotices, LockedCommandsReachNoService) {
    set_locked(*state, true);
    for (bool direct : {false, true}) {
        EXPECT_EQ(call("push_device_register", {{"token", std::string(40, 'a')}}, direct).code(),
                  "app.locked");
        EXPECT_EQ(call("push_notice_open", {{"noticeId", std::string(kUser)}}, direct).code(),
                  "app.locked");
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace klv::test
