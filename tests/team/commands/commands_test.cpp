// The organisation commands and vault creation against the fake account service on loopback
// TLS, with a real database file, the memory keyring and the audit log: the context's refusals,
// the memberships, the administrator check, vault creation with its sealed key, the key trust
// commands and the overview, and the app lock in front of all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "account/document.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "signed_in_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/commands/access.hpp"
#include "team/store/pins.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/permissions.hpp"
#include "team/sync/vaults.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using vault_crypto::keys::AccountKeyPair;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";   // owner
constexpr const char* kBeta = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";   // member
constexpr const char* kGamma = "11111111-2222-4333-8444-555555555555";  // admin, inactive
constexpr const char* kOther = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";  // another person

class TeamCommands : public SignedInTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_team([&](auto&) { registry.manage(tunnels_); }));
        fake_.add_org(kAcme, "<b>Acme</b>");
        fake_.add_org(kBeta, "Beta");
        fake_.add_org(kGamma, "Gamma");
        fake_.set_member(kAcme, kUserId, "ops@example.com", "owner");
        fake_.set_member(kBeta, kUserId, "ops@example.com", "member");
        fake_.set_member(kGamma, kUserId, "ops@example.com", "admin", false);
        fake_.set_member(kAcme, kOther, "bea@example.com", "member");
    }
    void seed_pin(const std::string& user, const std::string& key) {
        auto db = state->db.lock();
        (void)team_store::trust_key(*db, user, key);
    }
    team_store::AccountPin read_pin(const std::string& user) {
        auto db = state->db.lock();
        auto p = team_store::pin(*db, user);
        EXPECT_TRUE(p && *p);
        return p && *p ? **p : team_store::AccountPin{};
    }
    std::vector<RecordedRequest> org_calls() {
        std::vector<RecordedRequest> out;
        for (auto& r : fake_.requests())
            if (r.path.starts_with("/v1/orgs")) out.push_back(r);
        return out;
    }
    std::int64_t vault_rows() {
        auto db = state->db.lock();
        return db->query_int64("SELECT count(*) FROM team_vault_state").value_or(-1);
    }

    std::shared_ptr<TunnelManager> tunnels_ = std::make_shared<TunnelManager>();
    AccountKeyPair theirs_ = new_pair();
    AccountKeyPair newer_ = new_pair();
};

TEST_F(TeamCommands, ContextRefusalsSendNothing) {
    // Each step adds to the last, as a device is set up.
    struct Case {
        const char* what;
        std::function<void()> step;
        std::string code, message;
    };
    const Case cases[] = {
        {"signed out", [] {}, "account.required", "Sign in to Kelvantrim to continue."},
        {"sync off", [this] { sign_in(); }, "validation.invalid_value",
         std::string(commands::access::kSyncNeeded)},
        {"bound to another account", [this] { bind_sync(kOther, /*store_key=*/false); },
         "validation.invalid_value", std::string(commands::access::kSyncNeeded)},
        {"the sync key missing", [this] { bind_sync(kUserId, /*store_key=*/false); },
         "validation.invalid_value",
         sync_engine::EngineError::of(sync_engine::EngineError::Kind::KeyMissing).text()},
        {"the token missing",
         [this] {
             bind_sync(kUserId);
             ASSERT_TRUE(vault::platform::delete_secret(account::kTokenReference));
         },
         "account.required", "Sign in to Kelvantrim to continue."},
        {"the sync state unreadable",
         [this] {
             auto db = state->db.lock();
             ASSERT_TRUE(db->exec("DROP TABLE sync_state"));
         },
         "internal.unexpected", "An unexpected internal error occurred."},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        ASSERT_NO_FATAL_FAILURE(t.step());
        auto got = call("access_orgs");
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.value["code"], t.code);
        EXPECT_EQ(got.value["message"], t.message);
        EXPECT_TRUE(org_calls().empty());
    }
}

TEST_F(TeamCommands, MembershipsAndTheAdministratorCheck) {
    ASSERT_NO_FATAL_FAILURE(ready());
    auto got = call("access_orgs");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.value,
              (json{{{"id", kAcme}, {"name", "<b>Acme</b>"}, {"role", "owner"}, {"active", true}},
                    {{"id", kBeta}, {"name", "Beta"}, {"role", "member"}, {"active", true}},
                    {{"id", kGamma}, {"name", "Gamma"}, {"role", "admin"}, {"active", false}}}));
    EXPECT_EQ(org_calls().at(0).header("authorization"), "Bearer tok-a");

    fake_.script("GET", "/v1/orgs", {.status = 500, .body = "{}"});
    auto failed = call("access_orgs");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value["code"], "remote.operation_failed");
    EXPECT_EQ(failed.value["retryable"], true);

    auto ctx = commands::access::context(*state);
    ASSERT_TRUE(ctx) << ctx.error().message();
    const std::string upper = "0B7C3C1E-51A4-4A4B-9D0E-2F0A6B1C9D11";
    for (const auto& [org, ok] : {std::pair{std::string(kAcme), true},
                                  {upper, true},
                                  {std::string(kGamma), true},
                                  {std::string(kBeta), false},
                                  {std::string(kOther), false}}) {
        auto admin = commands::access::admin_org(*ctx, org);
        EXPECT_EQ(admin.has_value(), ok) << org;
        if (!ok) {
            EXPECT_EQ(admin.error().message(), commands::access::kAdminsOnly);
        } else {
            EXPECT_EQ(admin->size(), 3u);
        }
    }
    auto bad = commands::access::admin_org(*ctx, "acme");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "org_id must be a UUID");
}

TEST_F(TeamCommands, VaultCreationSealsToTheCreatorAlone) {
    ASSERT_NO_FATAL_FAILURE(ready());
    auto s = session();
    auto shared =
        team_sync::create_vault(s, "0B7C3C1E-51A4-4A4B-9D0E-2F0A6B1C9D11", "shared", std::nullopt);
    ASSERT_TRUE(shared) << shared.error().text();
    auto access = team_sync::create_vault(s, kAcme, "access", std::string(kOther));
    ASSERT_TRUE(access) << access.error().text();

    const auto calls = org_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].target, fmt::format("/v1/orgs/{}/vaults", kAcme));
    const json body = json::parse(calls[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "purpose", "wrapped_vault_key"}));
    EXPECT_EQ(calls[0].body.find("\"id\""), 1u) << "keys in sorted order";
    EXPECT_EQ(body["id"], *shared);
    EXPECT_EQ(json::parse(calls[1].body)["subject_user_id"], kOther);

    auto db = state->db.lock();
    auto stored = team_store::vault(*db, *shared);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->org_id, kAcme);
    EXPECT_EQ((*stored)->role, "writer");
    EXPECT_EQ((*stored)->key_epoch, 1u);
    EXPECT_EQ((*stored)->cursor, 0u);
    EXPECT_EQ((*stored)->sealed_by_user_id, kUserId);
    auto sent = base64::decode(body["wrapped_vault_key"].get<std::string>(), true);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*stored)->sealed_vault_key, *sent);
    auto opened = team_sync::open_with(mine_, mine_.public_key, *shared, kUserId, kUserId, 1,
                                       *(*stored)->sealed_vault_key);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(team_sync::open_with(mine_, mine_.public_key, *shared, kUserId, kUserId, 2,
                                      *(*stored)->sealed_vault_key));
    auto subject = team_store::vault_for(*db, kAcme, "access", std::string(kOther));
    ASSERT_TRUE(subject && *subject);
    EXPECT_EQ((*subject)->vault_id, *access);
}

TEST_F(TeamCommands, VaultCreationRefusals) {
    ASSERT_NO_FATAL_FAILURE(ready());
    auto s = session();
    const std::string path = fmt::format("/v1/orgs/{}/vaults", kAcme);
    auto exists = [](json vault_id, std::string code = "vault_exists") {
        json error = {{"code", code}};
        if (!vault_id.is_null()) error["vault_id"] = vault_id;
        return ScriptedReply{.status = 409, .body = json{{"error", error}}.dump()};
    };
    struct Case {
        const char* what;
        ScriptedReply reply;
        std::optional<std::string> id;  // the id returned, or none for a failure
        std::string text;
    };
    const Case cases[] = {
        {"an existing vault named", exists("AAAAAAAA-1111-4222-8333-444455556666"),
         "aaaaaaaa-1111-4222-8333-444455556666", ""},
        {"not named", exists(nullptr), std::nullopt,
         "Team sync stopped: the existing vault was not named"},
        {"named by a number", exists(7), std::nullopt,
         "Team sync stopped: the existing vault was not named"},
        {"named by a path", exists("../../account"), std::nullopt,
         "Team sync stopped: the existing vault was not named"},
        {"another spelling of the code", exists("x", "Vault_Exists"), std::nullopt,
         "the account service refused the request (Vault_Exists, HTTP 409)"},
        {"a plain refusal",
         {.status = 403, .body = R"({"error":{"code":"forbidden"}})"},
         std::nullopt,
         "the account service refused the request (forbidden, HTTP 403)"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        fake_.script("POST", path, t.reply);
        auto got = team_sync::create_vault(s, kAcme, "inventory", std::nullopt);
        EXPECT_EQ(got.has_value(), t.id.has_value());
        if (got) {
            EXPECT_EQ(*got, *t.id);
        } else {
            EXPECT_EQ(got.error().text(), t.text);
        }
        EXPECT_EQ(vault_rows(), 0);
    }
    // A member may not create one, and a service that does not answer stores nothing either.
    auto member = team_sync::create_vault(s, kBeta, "shared", std::nullopt);
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().kind(), team_sync::TeamError::Kind::Org);
    auto gone = SyncClient::make("https://127.0.0.1:1", "tok-a");
    ASSERT_TRUE(gone);
    team_sync::TeamSession offline{kUserId, mine_, std::move(*gone), state->db};
    auto unreachable = team_sync::create_vault(offline, kAcme, "shared", std::nullopt);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), team_sync::TeamError::Kind::Org);
    EXPECT_EQ(vault_rows(), 0);
}

TEST_F(TeamCommands, TrustingAChangedKey) {
    const std::string old_key = b64(theirs_.public_key), new_key = b64(newer_.public_key);
    seed_pin(kOther, old_key);
    seed_pin(kOther, new_key);
    const std::string fp = *team_store::fingerprint_of(new_key);
    std::string lower;
    for (char c : fp)
        lower += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
    std::string wrong = fp;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';

    // Without an organisation, signed out: nothing is sent.
    auto refused = call("access_key_trust_new", {{"userId", kOther}, {"fingerprint", wrong}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"],
              "That is not the new key's fingerprint; compare it with them again.");
    EXPECT_EQ(read_pin(kOther).public_key, old_key);
    auto trusted = call("access_key_trust_new", {{"userId", kOther}, {"fingerprint", lower}});
    ASSERT_TRUE(trusted.ok) << trusted.text;
    EXPECT_EQ(trusted.value["public_key"], new_key);
    EXPECT_EQ(trusted.value["fingerprint"], fp);
    EXPECT_EQ(trusted.value["verified_at"], trusted.value["first_seen_at"]);
    for (const char* k : {"changed_public_key", "changed_seen_at", "changed_fingerprint"})
        EXPECT_TRUE(trusted.value[k].is_null()) << k;
    EXPECT_TRUE(fake_.requests().empty());

    auto unchanged = call("access_key_trust_new", {{"userId", kOther}, {"fingerprint", fp}});
    EXPECT_EQ(unchanged.value["message"], "This person's key has not changed.");
    auto nobody = call("access_key_trust_new",
                       {{"userId", "aaaaaaaa-1111-4222-8333-444455556666"}, {"fingerprint", fp}});
    EXPECT_EQ(nobody.value["message"], "No key is pinned for this person.");
    auto not_uuid = call("access_key_trust_new", {{"userId", "bea"}, {"fingerprint", fp}});
    EXPECT_EQ(not_uuid.value["message"], "user_id must be a UUID");

    // With an organisation the service hears of it first; where the user is only a member, not.
    ASSERT_NO_FATAL_FAILURE(ready());
    const std::string third = b64(new_pair().public_key);
    seed_pin(kOther, third);
    const std::string fp3 = *team_store::fingerprint_of(third);
    auto member =
        call("access_key_trust_new", {{"userId", kOther}, {"fingerprint", fp3}, {"orgId", kBeta}});
    EXPECT_EQ(member.value["message"], commands::access::kAdminsOnly);
    EXPECT_EQ(read_pin(kOther).changed_public_key, third);
    fake_.clear_requests();
    auto confirmed =
        call("access_key_trust_new", {{"userId", kOther}, {"fingerprint", fp3}, {"orgId", kAcme}});
    ASSERT_TRUE(confirmed.ok) << confirmed.text;
    const auto calls = org_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].target,
              fmt::format("/v1/orgs/{}/access/member-keys/{}/verify", kAcme, kOther));
    EXPECT_EQ(json::parse(calls[1].body), (json{{"public_key", third}}));

    const auto rows = audit_rows(*state);
    // Each trust of a changed key is a decision of its own, about its own key: one row each,
    // never merged into the first.
    EXPECT_EQ(std::ranges::count(
                  rows, AuditRow{"access.key_verify", "ok", "trusted a changed key " + lower, 1}),
              1);
    EXPECT_EQ(std::ranges::count(
                  rows, AuditRow{"access.key_verify", "ok", "trusted a changed key " + fp3, 1}),
              1);
}

TEST_F(TeamCommands, ANewerKeyBeforeTheFinalStepIsRefused) {
    ASSERT_NO_FATAL_FAILURE(ready());
    seed_pin(kOther, b64(theirs_.public_key));
    seed_pin(kOther, b64(newer_.public_key));
    const std::string fp = *team_store::fingerprint_of(b64(newer_.public_key));
    const std::string latest = b64(new_pair().public_key);
    // The service's answer arrives after team sync recorded a newer offer.
    const std::string path = fmt::format("/v1/orgs/{}/access/member-keys/{}/verify", kAcme, kOther);
    fake_.script("POST", path, {.body = "{}", .hold = true});
    auto pending = std::async(std::launch::async, [&] {
        return call("access_key_trust_new",
                    {{"userId", kOther}, {"fingerprint", fp}, {"orgId", kAcme}});
    });
    ASSERT_TRUE(fake_.wait_for_requests(2, std::chrono::seconds(20)));
    seed_pin(kOther, latest);
    fake_.release();
    auto got = pending.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value["message"],
              "that is not the new key's fingerprint; compare it with them again");
    EXPECT_EQ(read_pin(kOther).public_key, b64(theirs_.public_key));
    EXPECT_EQ(read_pin(kOther).changed_public_key, latest);
}

TEST_F(TeamCommands, VerifyingAMembersKey) {
    ASSERT_NO_FATAL_FAILURE(ready());
    const std::string key = b64(theirs_.public_key);
    auto none = call("access_key_verify", {{"orgId", kAcme}, {"userId", kOther}});
    EXPECT_EQ(none.value["message"], "No key is pinned for this member yet; sync first.");
    seed_pin(kOther, key);
    auto member = call("access_key_verify", {{"orgId", kBeta}, {"userId", kOther}});
    EXPECT_EQ(member.value["message"], commands::access::kAdminsOnly);
    fake_.clear_requests();
    auto ok = call("access_key_verify", {{"orgId", kAcme}, {"userId", kOther}});
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_FALSE(ok.value["verified_at"].is_null());
    auto calls = org_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(json::parse(calls[1].body), (json{{"public_key", key}}));

    seed_pin(kOther, b64(newer_.public_key));
    fake_.clear_requests();
    auto changed = call("access_key_verify", {{"orgId", kAcme}, {"userId", kOther}});
    EXPECT_EQ(changed.value["message"],
              "This member's key changed; it cannot be verified until it is resolved.");
    for (const auto& r : org_calls())
        EXPECT_NE(r.method, "POST");
    const auto rows = audit_rows(*state);
    EXPECT_EQ(std::ranges::count_if(rows,
                                    [](const AuditRow& r) {
                                        return r.action == "access.key_verify" && r.outcome == "ok";
                                    }),
              1);
}

// Without an organisation the key is verified on this device alone, as a member verifies the
// administrator who seals their vault keys: no role needed and nothing sent to the service.
TEST_F(TeamCommands, VerifyingAKeyOnThisDeviceOnly) {
    ASSERT_NO_FATAL_FAILURE(ready());
    auto none = call("access_key_verify", {{"userId", kOther}});
    EXPECT_EQ(none.value["message"], "No key is pinned for this member yet; sync first.");
    seed_pin(kOther, b64(theirs_.public_key));
    fake_.clear_requests();
    auto ok = call("access_key_verify", {{"userId", kOther}, {"orgId", nullptr}});
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_FALSE(ok.value["verified_at"].is_null());
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_TRUE(read_pin(kOther).verified());
    // A key offered since is not covered by the verification of the old one.
    seed_pin(kOther, b64(newer_.public_key));
    auto changed = call("access_key_verify", {{"userId", kOther}});
    EXPECT_EQ(changed.value["message"],
              "This member's key changed; it cannot be verified until it is resolved.");
}

TEST_F(TeamCommands, OverviewAndPins) {
    auto empty = call("access_overview");
    ASSERT_TRUE(empty.ok) << empty.text;
    EXPECT_EQ(empty.text,
              R"({"user_id":null,"vaults":[],"pins":[],"key_alerts":[],"member_keys":[],)"
              R"("managed_servers":[],"claim_grants":[],"my_fingerprint":null})");
    auto no_pins = call("access_pins_list");
    ASSERT_TRUE(no_pins.ok);
    EXPECT_EQ(no_pins.text, "[]");

    ASSERT_NO_FATAL_FAILURE(ready());
    seed_pin(kOther, b64(theirs_.public_key));
    seed_pin(kOther, b64(newer_.public_key));
    seed_pin(kAcme, b64(newer_.public_key));
    {
        auto db = state->db.lock();
        for (const char* purpose : {"inventory", "shared"}) {
            team_store::TeamVault v;
            v.vault_id = std::string("v-") + purpose;
            v.org_id = kAcme;
            v.purpose = purpose;
            v.role = "reader";
            ASSERT_TRUE(team_store::upsert_vault(*db, v));
        }
        ASSERT_TRUE(db->exec(fmt::format(
            "INSERT INTO org_member_keys VALUES ('{}', 'i', '/k', 'ssh-ed25519 A', 'SHA256:a', "
            "'SHA256:old', 't'); INSERT INTO servers (id, name, host, username, created_at, "
            "updated_at, org_grant_id, org_id) VALUES ('s1', 'a', 'h', 'u', 't', 't', 'g1', '{}'), "
            "('s2', 'b', 'h', 'u', 't', 't', 'g2', NULL)",
            kAcme, kAcme)));
    }
    auto got = call("access_overview");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.value["user_id"], kUserId);
    EXPECT_EQ(got.value["vaults"].size(), 2u);
    EXPECT_EQ(got.value["vaults"][0]["purpose"], "inventory");
    ASSERT_EQ(got.value["pins"].size(), 2u);
    ASSERT_EQ(got.value["key_alerts"].size(), 1u);
    EXPECT_EQ(got.value["key_alerts"][0]["user_id"], kOther);
    ASSERT_EQ(got.value["member_keys"].size(), 1u);
    EXPECT_EQ(got.value["member_keys"][0]["published"], false);
    EXPECT_EQ(
        got.value["managed_servers"],
        (json{{{"server_id", "s1"}, {"grant_id", "g1"}, {"org_id", kAcme}, {"grant", nullptr}}}));
    EXPECT_EQ(got.value["my_fingerprint"], *team_store::fingerprint_of(b64(mine_.public_key)));
    auto pins = call("access_pins_list");
    ASSERT_TRUE(pins.ok);
    ASSERT_EQ(pins.value.size(), 2u);
    EXPECT_EQ(pins.value[0]["user_id"], kAcme);  // by user id
    // The members in record order, as the page's readers expect them.
    std::size_t at = 0;
    for (const char* key : {"user_id", "public_key", "fingerprint", "first_seen_at", "verified_at",
                            "changed_public_key", "changed_seen_at", "changed_fingerprint"}) {
        const auto next = pins.text.find(fmt::format("\"{}\":", key), at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
}

TEST_F(TeamCommands, PermissionsFromTheStoreAndTheClaim) {
    using resource_access::Access;
    auto db = state->db.lock();
    auto none = resource_access::permissions(*db, kAcme, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "no shared vault, no levels";
    auto refused = resource_access::require(*db, kAcme, std::nullopt, Access::use);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context().at("policy"), "resource.use");
    EXPECT_EQ(refused.error().message(),
              "Your organization does not let you run or copy it. Ask an organization admin, or "
              "whoever manages it, for access.");
    auto inventory = commands::access::inventory_vault(*db, kAcme);
    ASSERT_TRUE(inventory);
    EXPECT_FALSE(*inventory);

    for (const auto& [id, purpose] :
         {std::pair{"v-shared", "shared"}, {"v-inv", "inventory"}, {"v-access", "access"}}) {
        team_store::TeamVault v;
        v.vault_id = id;
        v.org_id = kAcme;
        v.purpose = purpose;
        v.role = "reader";
        ASSERT_TRUE(team_store::upsert_vault(*db, v));
    }
    inventory = commands::access::inventory_vault(*db, kAcme);
    ASSERT_TRUE(inventory);
    EXPECT_EQ(*inventory, "v-inv");
    // Without a claim a reader may use what is shared but change nothing.
    auto use = resource_access::permissions(*db, kAcme, std::nullopt);
    ASSERT_TRUE(use);
    EXPECT_EQ(resource_access::names(*use), (std::vector<std::string>{"view", "use"}));
    auto edit = resource_access::require(*db, kAcme, std::nullopt, Access::edit);
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().context().at("policy"), "resource.edit");
    EXPECT_EQ(edit.error().message(),
              "Your organization does not let you change it. Ask an organization admin, or "
              "whoever manages it, for access.");

    // A signed claim that grants manage on the shared vault: the shared vault may be written,
    // the access and inventory vaults still not.
    org_.store(*db, org_.claims(*db, {{"resource_access",
                                       {{"version", "1"},
                                        {"orgs", {{{"org_id", kAcme}, {"vault", {"manage"}}}}}}}}));
    ASSERT_TRUE(account::verified_resource_access(*db));
    EXPECT_TRUE(resource_access::require(*db, kAcme, std::nullopt, Access::edit));
    for (const auto& [id, expected] :
         {std::pair{"v-shared", true}, {"v-inv", false}, {"v-access", false}, {"v-none", false}}) {
        auto may = resource_access::may_write(*db, id, std::nullopt);
        ASSERT_TRUE(may);
        EXPECT_EQ(*may, expected) << id;
    }
}

TEST_F(TeamCommands, LockedCommandsDoNothing) {
    ASSERT_NO_FATAL_FAILURE(ready());
    seed_pin(kOther, b64(theirs_.public_key));
    seed_pin(kOther, b64(newer_.public_key));
    set_locked(*state, true);
    const auto before = audit_rows(*state).size();
    const std::string fp = *team_store::fingerprint_of(b64(newer_.public_key));
    const std::pair<const char*, json> calls[] = {
        {"access_orgs", json::object()},
        {"access_sync_now", json::object()},
        {"access_overview", json::object()},
        {"access_pins_list", json::object()},
        {"access_key_trust_new", {{"userId", kOther}, {"fingerprint", fp}, {"orgId", kAcme}}},
        {"access_key_verify", {{"userId", kOther}, {"orgId", kAcme}}},
        {"access_inventory_list", {{"orgId", kAcme}}},
    };
    for (bool direct : {false, true})
        for (const auto& [name, args] : calls) {
            auto got = call(name, args, direct);
            EXPECT_FALSE(got.ok) << name;
            EXPECT_EQ(got.value["code"], "app.locked") << name;
        }
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(audit_rows(*state).size(), before);
    EXPECT_EQ(read_pin(kOther).changed_public_key, b64(newer_.public_key));
}

TEST_F(TeamCommands, SyncNowAnswersTheSummaryInItsKeyOrder) {
    ASSERT_NO_FATAL_FAILURE(ready());
    fake_.enable_sync();
    fake_.enable_server_access();
    auto got = call("access_sync_now", json::object());
    ASSERT_TRUE(got.ok) << got.value.dump();
    // The record writes its fourteen keys in this order; the reply carries the same fourteen.
    EXPECT_EQ(records::write(team_access::TeamPassSummary{}),
              R"({"vaults":0,"pulled":0,"pushed":0,"failures":0,"sealed":0,"rekeyed":0,)"
              R"("errors":[],"key_alerts":[],"unverified":[],"managed_servers":0,)"
              R"("removed_servers":[],)"
              R"("stopped_tunnels":[],"access_changed":false,"work":[]})");
    EXPECT_EQ(got.value, json::parse(records::write(team_access::TeamPassSummary{})));
    // The account document, the memberships, the vault list of the one pass, then the grants
    // waiting for work in the organisations administered (Acme, and Gamma though inactive).
    std::vector<std::string> targets;
    for (const auto& r : fake_.requests())
        targets.push_back(r.target);
    const std::string acme = std::string("/v1/orgs/") + kAcme + "/access/grants?status=";
    const std::string gamma = std::string("/v1/orgs/") + kGamma + "/access/grants?status=";
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/v1/account/document", "/v1/orgs", "/v1/sync/vaults", acme + "pending",
                           acme + "revoking", gamma + "pending", gamma + "revoking"}));
}

TEST_F(TeamCommands, SyncNowRotatingTwoVaultsAuditsOneRekey) {
    ASSERT_NO_FATAL_FAILURE(ready());
    fake_.enable_sync();
    fake_.enable_team_vaults();
    fake_.enable_server_access();  // the pass also asks for the grants an admin carries out
    fake_.set_member(kAcme, kOther, "bea@example.com", "admin");
    fake_.publish_account_key(kOther, b64(theirs_.public_key));
    // Bea's key, pinned, is verified through the Verify step's command, on this device only.
    seed_pin(kOther, b64(theirs_.public_key));
    auto verified = call("access_key_verify", {{"userId", kOther}});
    ASSERT_TRUE(verified.ok) << verified.value.dump();
    EXPECT_EQ(verified.value["verified_at"].is_string(), true);
    auto s = session();
    for (const char* purpose : {"shared", "inventory"})
        ASSERT_TRUE(team_sync::create_vault(s, kAcme, purpose, std::nullopt));
    auto shared = call("access_sync_now", json::object());
    ASSERT_TRUE(shared.ok) << shared.value.dump();
    EXPECT_EQ(shared.value["sealed"], 2);
    EXPECT_EQ(shared.value["rekeyed"], 0);
    const auto before = audit_rows(*state).size();

    fake_.remove_member(kAcme, kOther);
    auto rotated = call("access_sync_now", json::object());
    ASSERT_TRUE(rotated.ok) << rotated.value.dump();
    EXPECT_EQ(rotated.value["rekeyed"], 2);
    EXPECT_EQ(rotated.value["errors"], json::array());
    const auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back(), (AuditRow{"vault.rekey", "ok", "2 vault(s)"}));
}

// A member's Sync now reads the signed account document before its pass: an administrator's
// change to the member's levels is in force at once, and a fetch that fails keeps the stored
// document rather than failing the pass.
TEST_F(TeamCommands, SyncNowReadsTheAccountDocumentFirst) {
    using resource_access::Access;
    constexpr const char* kRunbook = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
    // This device takes its document from the fake, signed with the fake's own key.
    account::testing::set_built_in(fake_.origin(), fake_.key().public_pem());
    {
        auto db = state->db.lock();
        auto device = account::device_id(*db);
        ASSERT_TRUE(device);
        fake_.add_account({kUserId, "ops@example.com", {{"tok-a", *device}}});
    }
    ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-a"));
    ASSERT_TRUE(account::refresh_account_document(state->db));
    ASSERT_NO_FATAL_FAILURE(bind_sync(kUserId));
    fake_.enable_sync();
    fake_.enable_team_vaults();
    fake_.enable_server_access();
    fake_.enable_org_policies();
    auto s = session();
    ASSERT_TRUE(team_sync::create_vault(s, kAcme, "shared", std::nullopt));
    auto may_use = [&] {
        auto db = state->db.lock();
        return resource_access::require(*db, kAcme, std::string(kRunbook), Access::use).has_value();
    };
    auto sync_now = [&] {
        fake_.clear_requests();
        auto got = call("access_sync_now", json::object());
        EXPECT_TRUE(got.ok) << got.value.dump();
        const auto sent = fake_.requests();
        EXPECT_FALSE(sent.empty());
        if (!sent.empty()) {
            EXPECT_EQ(sent.front().target, "/v1/account/document");
        }
    };

    struct Step {
        const char* what;
        json levels;
        bool fetch_fails;
        bool used;
    };
    const Step steps[] = {
        {"narrowed to view", {"view"}, false, false},
        {"widened to use", {"view", "use"}, false, true},
        {"narrowed, but the fetch fails: the stored document holds", {"view"}, true, true},
        {"the next Sync now brings it", {"view"}, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        fake_.set_member_levels(kAcme, "runbook", kRunbook, kUserId, step.levels);
        if (step.fetch_fails)
            fake_.script("GET", "/v1/account/document", {.status = 500, .body = "{}"});
        ASSERT_NO_FATAL_FAILURE(sync_now());
        EXPECT_EQ(may_use(), step.used);
    }
}

}  // namespace
}  // namespace klv::test
