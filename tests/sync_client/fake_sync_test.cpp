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

}  // namespace
}  // namespace klv
