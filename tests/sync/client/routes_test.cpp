#include <gtest/gtest.h>

#include "fixture.hpp"

namespace klv {
namespace {

using namespace sync_client;
using Kind = SyncError::Kind;
using test::ScriptedReply;
using test::SyncClientFixture;

const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
const std::string kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
const std::string kArgon =
    R"({"algorithm":"argon2id","version":19,"memory_kib":262144,"iterations":3,"parallelism":1,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="})";
const std::string kVaultId = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";

std::string account_key_reply(const std::string& public_key, bool with_version = true) {
    return R"({"account_key":{"public_key":")" + public_key +
           R"(","wrapped_by_passphrase":"AQI=","argon2_params":)" + kArgon +
           R"(,"wrapped_by_recovery":"AwQ=")" + (with_version ? R"(,"key_version":4)" : "") + "}}";
}

TEST_F(SyncClientFixture, AccountKeyRoutes) {
    auto c = client();
    fake.script("GET", "/v1/sync/account-key", {.status = 404, .body = ""});
    auto none = c.get_account_key();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    fake.script("GET", "/v1/sync/account-key", {.status = 401});
    auto signed_out = c.get_account_key();
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().kind, Kind::SignedOut);

    fake.script("GET", "/v1/sync/account-key", {.body = account_key_reply(kKey32)});
    auto got = c.get_account_key();
    ASSERT_TRUE(got && *got) << (got ? "" : got.error().text());
    EXPECT_EQ((*got)->public_key.size(), 32u);
    EXPECT_EQ((*got)->wrapped_by_passphrase, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ((*got)->wrapped_by_recovery, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ((*got)->argon2_params.salt, "AAAAAAAAAAAAAAAAAAAAAA==");
    EXPECT_EQ((*got)->key_version, 4u);

    const std::pair<std::string, std::string> bad[] = {
        {account_key_reply(kKey31), "the account public key is malformed"},
        {account_key_reply(kKey32, false), "malformed response"},
        {account_key_reply("AAE"), "a binary field is not valid base64"},
        {account_key_reply(kKey32) + " x", "malformed response"},
    };
    for (const auto& [reply, detail] : bad) {
        fake.script("GET", "/v1/sync/account-key", {.body = reply});
        auto e = c.get_account_key();
        ASSERT_FALSE(e) << reply;
        EXPECT_EQ(e.error(), SyncError::unexpected(detail)) << reply;
    }

    vault_crypto::passphrase::Argon2Params params;
    params.salt.fill(0);
    const AccountKeyWrite write{.key_version = 4,
                                .public_key = kKey32,
                                .wrapped_by_passphrase = "AQI=",
                                .argon2_params = Argon2Wire::from_params(params),
                                .wrapped_by_recovery = "AwQ="};
    fake.clear_requests();
    fake.script("PUT", "/v1/sync/account-key", {.body = account_key_reply(kKey32)});
    ASSERT_TRUE(c.put_account_key(write));
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"key_version":4,"public_key":")" + kKey32 +
                                R"(","wrapped_by_passphrase":"AQI=","argon2_params":)" + kArgon +
                                R"(,"wrapped_by_recovery":"AwQ="})");
}

TEST_F(SyncClientFixture, VaultRoutes) {
    auto c = client();
    const std::string personal_with_team_keys =
        R"({"id":"v1","kind":"personal","key_epoch":1,"wrapped_vault_key":"AQ==","wrapped_key_epoch":1,"sealed_by_user_id":"u","org_id":"o","purpose":"p","role":"admin"})";
    const std::string team_without_role =
        R"({"id":"v2","kind":"team","key_epoch":2,"wrapped_vault_key":"Ag==","wrapped_key_epoch":2,"sealed_by_user_id":"u2","org_id":"o","purpose":"shared","next_wrapped_vault_key":"Aw=="})";
    fake.script(
        "GET", "/v1/sync/vaults",
        {.body = R"({"vaults":[)" + personal_with_team_keys + "," + team_without_role + "]}"});
    auto vaults = c.list_vaults();
    ASSERT_TRUE(vaults) << vaults.error().text();
    ASSERT_EQ(vaults->size(), 2u);
    EXPECT_FALSE((*vaults)[0].team);
    EXPECT_EQ((*vaults)[0].wrapped_vault_key, (std::vector<std::uint8_t>{1}));
    ASSERT_TRUE((*vaults)[1].team);
    EXPECT_EQ((*vaults)[1].team->role, "reader");
    EXPECT_FALSE((*vaults)[1].team->rekey_required);
    EXPECT_EQ((*vaults)[1].team->next_wrapped_vault_key, (std::vector<std::uint8_t>{3}));

    const std::pair<std::string, std::string> bad[] = {
        {R"({"id":"v","kind":"team","key_epoch":1,"wrapped_vault_key":"AQ==","wrapped_key_epoch":1,"sealed_by_user_id":"u","org_id":"o"})",
         "a team vault without purpose"},
        {R"({"id":"v","kind":"team","key_epoch":1,"wrapped_vault_key":"AQ==","wrapped_key_epoch":1,"sealed_by_user_id":"u","purpose":"p"})",
         "a team vault without org_id"},
        {R"({"id":"v","kind":"personal","key_epoch":1,"wrapped_vault_key":"AQ","wrapped_key_epoch":1,"sealed_by_user_id":"u"})",
         "a binary field is not valid base64"},
    };
    for (const auto& [vault, detail] : bad) {
        fake.script("GET", "/v1/sync/vaults",
                    {.body = R"({"vaults":[)" + personal_with_team_keys + "," + vault + "]}"});
        auto e = c.list_vaults();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SyncError::unexpected(detail));
    }

    fake.clear_requests();
    fake.script("POST", "/v1/sync/vaults",
                {.body = R"({"vault":)" + personal_with_team_keys + R"(,"created":true})"});
    const std::vector<std::uint8_t> sealed{0xfb, 0xff};
    auto created = c.create_personal_vault(kVaultId, sealed);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_TRUE(created->second);
    EXPECT_EQ(created->first.id, "v1");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body,
              R"({"kind":"personal","id":")" + kVaultId + R"(","wrapped_vault_key":"+/8="})");
}

TEST_F(SyncClientFixture, ChangeFeedPages) {
    auto c = client();
    const std::string path = "/v1/sync/vaults/" + kVaultId + "/changes";
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> error;
        std::size_t changes = 0;
    };
    const std::string change =
        R"({"item_id":"i1","revision":11,"key_epoch":1,"deleted":true,"ciphertext":"AQID"})";
    const Case cases[] = {
        {"one change", R"({"items":[)" + change + R"(],"next":11,"has_more":true})", {}, 1},
        {"nothing new", R"({"items":[],"next":10,"has_more":false})", {}, 0},
        {"cursor backwards", R"({"items":[],"next":9,"has_more":false})",
         "the change cursor went backwards"},
        {"no progress", R"({"items":[],"next":10,"has_more":true})",
         "the change feed has more items but its cursor did not move"},
        {"bad ciphertext",
         R"({"items":[{"item_id":"i","revision":1,"key_epoch":1,"deleted":false,"ciphertext":"A"}],"next":11,"has_more":false})",
         "a binary field is not valid base64"},
        {"missing has_more", R"({"items":[],"next":11})", "malformed response"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fake.clear_requests();
        fake.script("GET", path, {.body = k.reply});
        auto page = c.changes("3F2B6C1E-8D4A-4B7E-9C1D-0A5E6F7B8C9D", 10);
        auto seen = fake.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, path + "?since=10&limit=50");
        if (k.error) {
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error(), SyncError::unexpected(*k.error));
            continue;
        }
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_EQ(page->changes.size(), k.changes);
        if (k.changes) {
            EXPECT_EQ(page->changes[0].ciphertext, (std::vector<std::uint8_t>{1, 2, 3}));
            EXPECT_TRUE(page->changes[0].deleted);
        }
    }
    fake.clear_requests();
    for (const char* bad : {"not-a-uuid", "", "../x"}) {
        auto e = c.changes(bad, 0);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SyncError::unexpected("invalid vault id"));
        auto p = c.push_batch(bad, {});
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), SyncError::unexpected("invalid vault id"));
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(SyncClientFixture, BatchUploadAndReset) {
    auto c = client();
    const std::vector<PushItem> items = {
        {.item_id = "a",
         .base_revision = 1,
         .key_epoch = 2,
         .ciphertext = "AQ==",
         .deleted = false},
        {.item_id = "b", .base_revision = 0, .key_epoch = 2, .ciphertext = "", .deleted = true},
    };
    const std::string path = "/v1/sync/vaults/" + kVaultId + "/items/batch";
    fake.script(
        "POST", path,
        {.body =
             R"({"results":[{"item_id":"a","status":"ok","revision":5},{"item_id":"b","status":"revision_conflict","current_revision":3,"current_key_epoch":2}]})"});
    auto outcomes = c.push_batch(kVaultId, items);
    ASSERT_TRUE(outcomes) << outcomes.error().text();
    ASSERT_EQ(outcomes->size(), 2u);
    EXPECT_EQ((*outcomes)[0].revision, 5u);
    EXPECT_EQ((*outcomes)[1].current_revision, 3u);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(
        seen[0].body,
        R"({"items":[{"item_id":"a","base_revision":1,"key_epoch":2,"ciphertext":"AQ==","deleted":false},{"item_id":"b","base_revision":0,"key_epoch":2,"ciphertext":"","deleted":true}]})");

    const std::pair<std::string, std::string> bad[] = {
        {R"({"results":[{"item_id":"b","status":"ok"},{"item_id":"a","status":"ok"}]})",
         "batch results do not match the request"},
        {R"({"results":[{"item_id":"a","status":"ok"}]})",
         "batch results do not match the request"},
        {R"({"results":[{"item_id":"a","status":"ok"},{"item_id":"b"}]})", "malformed response"},
    };
    for (const auto& [reply, detail] : bad) {
        fake.script("POST", path, {.body = reply});
        auto e = c.push_batch(kVaultId, items);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SyncError::unexpected(detail));
    }

    fake.clear_requests();
    fake.script(
        "POST", "/v1/sync/reset",
        {.body =
             R"({"reset":{"deleted_items":7,"removed_team_vault_ids":["t"],"orphaned_vault_ids":[]}})"});
    std::vector<std::uint8_t> pk(32);
    for (int i = 0; i < 32; ++i)
        pk[i] = static_cast<std::uint8_t>(i);
    auto reset = c.reset_sync(pk, 4);
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(reset->deleted_items, 7u);
    EXPECT_EQ(reset->removed_team_vault_ids, std::vector<std::string>{"t"});
    seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"confirm":"reset_encrypted_sync","key_version":4,"public_key":")" +
                                kKey32 + R"("})");
}

TEST_F(SyncClientFixture, CapabilitiesQuery) {
    auto c = client();
    fake.script("GET", "/v1/sync/capabilities", {.body = "{}"});
    auto empty = c.capabilities();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->capabilities.empty());
    EXPECT_TRUE(empty->devices.empty());
    fake.script(
        "GET", "/v1/sync/capabilities",
        {.body =
             R"({"capabilities":["sync.routes"],"devices":[{"name":"laptop","capabilities":["sync.identities"]},{}]})"});
    auto full = c.capabilities();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->capabilities, std::vector<std::string>{"sync.routes"});
    ASSERT_EQ(full->devices.size(), 2u);
    EXPECT_EQ(full->devices[0].name, "laptop");
}

TEST(SyncBatches, CutByCountAndCost) {
    auto items_of = [](std::size_t n, std::size_t cipher) {
        std::vector<PushItem> v;
        for (std::size_t i = 0; i < n; ++i)
            v.push_back(
                PushItem{.item_id = std::to_string(i), .ciphertext = std::string(cipher, 'A')});
        return v;
    };
    auto sizes = [](const std::vector<std::vector<PushItem>>& b) {
        std::vector<std::size_t> out;
        for (const auto& x : b)
            out.push_back(x.size());
        return out;
    };
    EXPECT_EQ(sizes(batches(items_of(250, 8))), (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(sizes(batches(items_of(5, 300000))), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(sizes(batches(items_of(1, 1000000))), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(batches({}).empty());
    auto mixed = items_of(3, 10);
    mixed.insert(mixed.begin() + 1,
                 PushItem{.item_id = "big", .ciphertext = std::string(1000000, 'B')});
    EXPECT_EQ(sizes(batches(mixed)), (std::vector<std::size_t>{1, 1, 2}));
    // Order is kept across batches.
    auto cut = batches(items_of(150, 1));
    EXPECT_EQ(cut[1][0].item_id, "100");
}

}  // namespace
}  // namespace klv
