// The fake account service's stateful personal sync routes, reached through the real
// SyncClient: what later sync tests stand on.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "sync/client/wire.hpp"

namespace klv {
namespace {

using namespace sync_client;
using Kind = SyncError::Kind;
using test::SyncClientFixture;

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes
const std::string kVault = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
const std::string kUser = "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4";

class FakeSync : public SyncClientFixture {
  protected:
    void SetUp() override {
        SyncClientFixture::SetUp();
        fake.enable_sync();
        fake.add_account({.user_id = kUser,
                          .email = "ops@example.com",
                          .device_of_token = {{"tok-123", "laptop"}}});
    }
    static AccountKeyWrite key_write(std::uint64_t version) {
        return AccountKeyWrite{.key_version = version,
                               .public_key = kKey,
                               .wrapped_by_passphrase = "AQI=",
                               .argon2_params = {.memory_kib = 65536,
                                                 .iterations = 3,
                                                 .parallelism = 1,
                                                 .salt = "AAAAAAAAAAAAAAAAAAAAAA=="},
                               .wrapped_by_recovery = "AwQ="};
    }
    static PushItem item(int n, std::uint64_t base = 0, std::uint32_t epoch = 1) {
        return PushItem{.item_id = fmt::format("00000000-0000-4000-8000-{:012}", n),
                        .base_revision = base,
                        .key_epoch = epoch,
                        .ciphertext = "c2VhbGVk",
                        .deleted = false};
    }
    // The bodies of the requests with this method and a path starting so, in order.
    std::vector<std::string> bodies(std::string_view method, std::string_view path) {
        std::vector<std::string> out;
        for (const auto& r : fake.requests())
            if (r.method == method && r.path.starts_with(path)) out.push_back(r.body);
        return out;
    }
};

TEST_F(FakeSync, AccountKeyVersionsAndVaultCreation) {
    auto c = client();
    auto none = c.get_account_key();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto stored = c.put_account_key(key_write(0));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->key_version, 1u);
    auto stale = c.put_account_key(key_write(0));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, Kind::Conflict);
    EXPECT_EQ(stale.error().code, "key_version_conflict");
    EXPECT_EQ(stale.error().current_key_version, 1u);
    ASSERT_TRUE(c.put_account_key(key_write(1)));
    EXPECT_EQ(c.get_account_key().value()->key_version, 2u);

    const std::vector<std::uint8_t> sealed = {1, 2, 3};
    auto first = c.create_personal_vault(kVault, sealed);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->second);
    EXPECT_EQ(first->first.key_epoch, 1u);
    EXPECT_EQ(first->first.sealed_by_user_id, kUser);
    auto second = c.create_personal_vault("9f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d", sealed);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->second);
    EXPECT_EQ(second->first.id, kVault);
    EXPECT_EQ(c.list_vaults().value().size(), 1u);

    EXPECT_EQ(bodies("PUT", "/v1/sync/account-key"),
              (std::vector<std::string>{records::write(key_write(0)), records::write(key_write(0)),
                                        records::write(key_write(1))}));
}

TEST_F(FakeSync, FeedPagesBatchOutcomesQuotaAndReset) {
    auto c = client();
    ASSERT_TRUE(c.put_account_key(key_write(0)));
    ASSERT_TRUE(c.create_personal_vault(kVault, std::vector<std::uint8_t>{1}));
    std::vector<PushItem> all;
    for (int i = 0; i < 120; ++i)
        all.push_back(item(i));
    std::vector<std::string> sent;
    for (const auto& batch : batches(all)) {
        auto outcomes = c.push_batch(kVault, batch);
        ASSERT_TRUE(outcomes) << outcomes.error().text();
        for (const auto& o : *outcomes) {
            EXPECT_EQ(o.status, "ok");
            EXPECT_EQ(o.revision, 1u);
        }
        sent.push_back(records::write(PushBody{batch}));
    }
    EXPECT_EQ(bodies("POST", "/v1/sync/vaults/" + kVault + "/items"), sent);

    std::uint64_t cursor = 0;
    std::vector<std::size_t> pages;
    std::vector<std::string> seen;
    for (;;) {
        auto page = c.changes(kVault, cursor);
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_GE(page->next, cursor);
        cursor = page->next;
        pages.push_back(page->changes.size());
        for (const auto& ch : page->changes)
            seen.push_back(ch.item_id);
        if (!page->has_more) break;
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{50, 50, 20}));
    ASSERT_EQ(seen.size(), 120u);
    EXPECT_EQ(seen.front(), item(0).item_id);
    EXPECT_EQ(seen.back(), item(119).item_id);
    EXPECT_TRUE(c.changes(kVault, cursor).value().changes.empty());

    // One stale base revision and one other key epoch, beside two accepted items.
    auto mixed = c.push_batch(kVault, {item(1, 1), item(2, 0), item(3, 1, 2), item(200)});
    ASSERT_TRUE(mixed) << mixed.error().text();
    ASSERT_EQ(mixed->size(), 4u);
    EXPECT_EQ((*mixed)[0].status, "ok");
    EXPECT_EQ((*mixed)[0].revision, 2u);
    EXPECT_EQ((*mixed)[1].status, "revision_conflict");
    EXPECT_EQ((*mixed)[1].current_revision, 1u);
    EXPECT_EQ((*mixed)[2].status, "key_epoch_conflict");
    EXPECT_EQ((*mixed)[2].current_key_epoch, 1u);
    EXPECT_EQ((*mixed)[3].status, "ok");
    auto after = c.changes(kVault, cursor).value();
    ASSERT_EQ(after.changes.size(), 2u);
    EXPECT_EQ(after.changes[0].item_id, item(1).item_id);
    EXPECT_EQ(after.changes[0].revision, 2u);

    fake.set_quota(121, 0);  // 121 items held: one new item is one too many
    auto full = c.push_batch(kVault, {item(1, 2), item(300)});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, Kind::VaultFull);
    EXPECT_EQ(fake.sync_items(kUser).size(), 121u);  // nothing of the refused batch stayed
    fake.set_quota(0, 0);

    const std::vector<std::uint8_t> key(32, 0);
    std::vector<std::uint8_t> real;
    for (int i = 0; i < 32; ++i)
        real.push_back(static_cast<std::uint8_t>(i));
    auto wrong = c.reset_sync(real, 7);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Kind::Conflict);
    EXPECT_FALSE(c.reset_sync(key, 1));
    auto reset = c.reset_sync(real, 1);
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(reset->deleted_items, 121u);
    EXPECT_FALSE(c.get_account_key().value());
    EXPECT_TRUE(c.list_vaults().value().empty());
    EXPECT_TRUE(fake.sync_items(kUser).empty());
    EXPECT_EQ(fake.sync_state()[kUser]["key_version"], nullptr);
}

TEST_F(FakeSync, CapabilitiesAndUnknownBearers) {
    auto c = client();
    auto caps = c.capabilities();
    ASSERT_TRUE(caps) << caps.error().text();
    ASSERT_EQ(caps->devices.size(), 1u);
    EXPECT_EQ(caps->devices[0].name, "laptop");
    EXPECT_EQ(caps->capabilities, (std::vector<std::string>{"sync.identities", "sync.routes"}));
    fake.set_capabilities(nlohmann::json{{"capabilities", {"sync.routes"}}});
    EXPECT_TRUE(c.capabilities().value().devices.empty());

    auto stranger = SyncClient::make(fake.origin(), "tok-unknown");
    ASSERT_TRUE(stranger);
    for (auto r : {stranger->get_account_key().error(), stranger->list_vaults().error(),
                   stranger->capabilities().error(), stranger->changes(kVault, 0).error()})
        EXPECT_EQ(r.kind, Kind::SignedOut);
}

// Who should hold an organisation's vault keys, as the fake's membership routes judge it.
TEST_F(FakeSync, TeamVaultPendingMembersSealingAndRemoval) {
    const std::string org = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string admin = "6c7d8e9f-0a1b-4c2d-8e3f-4a5b6c7d8e9f";
    const std::string member = "7d8e9f0a-1b2c-4d3e-8f4a-5b6c7d8e9f0a";
    const std::string keyless = "8e9f0a1b-2c3d-4e4f-8a5b-6c7d8e9f0a1b";
    const std::string shared = "9f0a1b2c-3d4e-4f5a-8b6c-7d8e9f0a1b2c";
    const std::string inventory = "a0b1c2d3-e4f5-4a6b-8c7d-8e9f0a1b2c3d";
    fake.add_account(
        {.user_id = member, .email = "m@example.com", .device_of_token = {{"tok-m", "m"}}});
    fake.add_org(org, "Acme");
    fake.enable_team_vaults();
    fake.set_member(org, kUser, "ops@example.com", "owner");
    fake.set_member(org, admin, "a@example.com", "admin");
    fake.set_member(org, member, "m@example.com", "member");
    fake.set_member(org, keyless, "k@example.com", "member");
    fake.publish_account_key(admin, kKey);
    fake.publish_account_key(member, kKey);
    auto owner = client();
    for (const auto& [id, purpose] : {std::pair{shared, "shared"}, {inventory, "inventory"}})
        ASSERT_TRUE(owner.org_request(
            "POST", "/v1/orgs/" + org + "/vaults",
            nlohmann::json{{"id", id}, {"purpose", purpose}, {"wrapped_vault_key", "c2VhbGVk"}}));
    auto pending = [&] {
        std::map<std::string, std::vector<std::string>> out;
        auto list = owner.org_request("GET", "/v1/orgs/" + org + "/vaults", std::nullopt);
        EXPECT_TRUE(list);
        if (!list) return out;
        for (const auto& v : (*list)["vaults"])
            for (const auto& p : v["pending_members"])
                out[v["id"]].push_back(fmt::format("{}:{}", p["user_id"].get<std::string>(),
                                                   p["has_account_key"].get<bool>()));
        return out;
    };
    using Pending = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(pending(), (Pending{{shared, {admin + ":true", member + ":true", keyless + ":false"}},
                                  {inventory, {admin + ":true"}}}));

    auto m = SyncClient::make(fake.origin(), "tok-m");
    ASSERT_TRUE(m);
    auto refused = m->org_request("GET", "/v1/orgs/" + org + "/vaults", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403);
    const std::string seat = "/v1/orgs/" + org + "/vaults/" + shared + "/members/" + member;
    const nlohmann::json sealed = {{"key_epoch", 1}, {"wrapped_vault_key", "a2V5"}};
    EXPECT_EQ(m->org_request("PUT", seat, sealed).error().status, 403);
    ASSERT_TRUE(owner.org_request("PUT", seat, sealed));
    auto again = owner.org_request("PUT", seat, sealed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 409);
    EXPECT_EQ(
        owner
            .org_request("PUT", "/v1/orgs/" + org + "/vaults/" + keyless + "/members/" + member,
                         sealed)
            .error()
            .status,
        404);
    const auto held = fake.sealed_keys(org, shared);
    ASSERT_TRUE(held.contains(member));
    EXPECT_EQ(held.at(member).wrapped, "a2V5");
    EXPECT_EQ(held.at(member).sealed_by, kUser);
    EXPECT_EQ(pending()[shared], (std::vector<std::string>{admin + ":true", keyless + ":false"}));

    // Only a vault whose key the removed member held needs a new key.
    fake.remove_member(org, member);
    for (const auto& v : fake.org_vaults(org))
        EXPECT_EQ(v.value("rekey_required", false), v["id"] == shared) << v.dump();
    EXPECT_FALSE(fake.sealed_keys(org, shared).contains(member));

    // The rotation names exactly those who should hold the key and hold it now.
    const std::string rekey = "/v1/orgs/" + org + "/vaults/" + shared + "/rekey/";
    auto members = [](std::vector<std::string> ids) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& id : ids)
            list.push_back({{"user_id", id}, {"wrapped_vault_key", "bmV4dA=="}});
        return nlohmann::json{{"members", list}, {"new_epoch", 2}};
    };
    auto early = owner.org_request("POST", rekey + "finish", nlohmann::json::object());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().status, 409);
    auto mismatch = owner.org_request("POST", rekey + "start", members({kUser, member}));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code, "rekey_members_mismatch");
    EXPECT_EQ(mismatch.error().body["error"]["member_ids"], nlohmann::json::array({kUser}));
    auto started = owner.org_request("POST", rekey + "start", members({kUser}));
    ASSERT_TRUE(started) << started.error().code;
    EXPECT_EQ((*started)["rekey_from_epoch"], 1);
    EXPECT_EQ(fake.sealed_keys(org, shared).at(kUser).epoch, 1u);
    ASSERT_TRUE(owner.org_request("POST", rekey + "finish", nlohmann::json::object()));
    const auto rotated = fake.sealed_keys(org, shared);
    EXPECT_EQ(rotated.size(), 1u);
    EXPECT_EQ(rotated.at(kUser).epoch, 2u);
    EXPECT_EQ(rotated.at(kUser).wrapped, "bmV4dA==");
    for (const auto& v : fake.org_vaults(org))
        if (v["id"] == shared) {
            EXPECT_EQ(v["key_epoch"], 2);
            EXPECT_FALSE(v["rekey_required"].get<bool>());
            EXPECT_TRUE(v["rekey_from_epoch"].is_null());
        }
}

}  // namespace
}  // namespace klv
