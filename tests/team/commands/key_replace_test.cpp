// Replacing this device's member key through the real dispatcher, against the fake account
// service on loopback TLS with a real database file, the memory keyring and the real ssh-keygen:
// a key made where there was none, the old key's mapping and file retired only once the new key
// is recorded, a failing generator that leaves everything as it was, and the new key published
// where an administrator's device reads it although the access vault still named the old one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "signed_in_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "support/verified_keys.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/sync_store.hpp"
#include "team/access/keygen.hpp"
#include "team/access/member_keys.hpp"
#include "team/access/pass.hpp"
#include "team/access/runner.hpp"
#include "team/commands/access.hpp"
#include "team/items/kinds/records.hpp"
#include "team/store/member_keys.hpp"
#include "team/sync/items.hpp"
#include "team/sync/pass.hpp"
#include "team/sync/vaults.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using vault_crypto::keys::AccountKeyPair;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kAdmin = "a0000000-0000-4000-8000-0000000000ad";

struct FailingKeygen final : team_access::KeyGenerator {
    Result<team_access::GeneratedKey> generate(const std::filesystem::path&,
                                               std::string_view) const override {
        return fail("ssh-keygen exited with status 1");
    }
};

class KeyReplace : public SignedInTest {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(runtime_.path());
        std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(open_team());
        fake_.add_org(kAcme, "Acme");
        fake_.set_member(kAcme, kUserId, "ops@example.com", "member");
        fake_.enable_sync();
        fake_.enable_team_vaults();
        fake_.enable_server_access();
        ASSERT_NO_FATAL_FAILURE(ready());
    }
    void TearDown() override {
        SignedInTest::TearDown();
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::optional<team_store::OrgMemberKey> record() {
        auto db = state->db.lock();
        return team_store::member_key(*db, kAcme).value();
    }
    std::vector<sync_store::Mapping> mappings() {
        auto db = state->db.lock();
        return team_access::org_key_mappings(*db, kAcme).value();
    }
    std::expected<commands::access::MemberKeySummary, DomainError> replace(
        const team_access::KeyGenerator& keys) {
        return commands::access::access_my_key_replace(*state, nullptr, kAcme, keys,
                                                       team_access::SshRunner{});
    }

    TempDir runtime_;
};

TEST_F(KeyReplace, WithoutAKeyOneIsMadeAndReturned) {
    set_locked(*state, true);
    auto locked = call("access_my_key_replace", {{"orgId", kAcme}}, true);
    EXPECT_EQ(locked.code(), "app.locked");
    EXPECT_FALSE(record());
    EXPECT_EQ(fake_.request_count(), 0u);
    set_locked(*state, false);

    auto got = call("access_my_key_replace", {{"orgId", kAcme}});
    ASSERT_TRUE(got.ok) << got.text;
    auto stored = record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(got.value["org_id"], kAcme);
    EXPECT_EQ(got.value["fingerprint"], stored->fingerprint);
    EXPECT_EQ(got.value["public_key"], stored->public_key);
    EXPECT_TRUE(std::filesystem::exists(stored->key_path));
    EXPECT_EQ(mappings().size(), 1u);

    auto bad = call("access_my_key_replace", {{"orgId", "acme"}});
    EXPECT_EQ(bad.field(), "org_id");
    EXPECT_EQ(bad.message(), "org_id must be a UUID");
}

TEST_F(KeyReplace, TheOldKeyGoesOnlyOnceTheNewOneIsRecorded) {
    auto first = replace(team_access::SshKeygen{});
    ASSERT_TRUE(first) << first.error().message();
    const auto old = record().value();
    const auto old_mappings = mappings();
    ASSERT_EQ(old_mappings.size(), 1u);

    // A failing generator changes nothing: the old key's mapping, file and record stay.
    auto failed = replace(FailingKeygen{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "internal.unexpected");
    EXPECT_EQ(record(), old);
    EXPECT_EQ(mappings().size(), 1u);
    EXPECT_EQ(mappings()[0].item_id, old_mappings[0].item_id);
    EXPECT_TRUE(std::filesystem::exists(old.key_path));

    {
        // As if the personal pass had uploaded the old key.
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE sync_items SET revision = 3, dirty = 0 WHERE item_id = '" +
                             old.key_item_id + "'"));
    }
    auto second = replace(team_access::SshKeygen{});
    ASSERT_TRUE(second) << second.error().message();
    const auto fresh = record().value();
    EXPECT_NE(fresh.fingerprint, old.fingerprint);
    EXPECT_EQ(second->fingerprint, fresh.fingerprint);
    EXPECT_FALSE(std::filesystem::exists(old.key_path));
    EXPECT_TRUE(std::filesystem::exists(fresh.key_path));
    const auto now = mappings();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].item_id, fresh.key_item_id);
    // The upload of its deletion waits for the next personal pass.
    auto db = state->db.lock();
    auto gone = sync_store::mapping(*db, old.key_item_id);
    ASSERT_TRUE(gone && *gone);
    EXPECT_TRUE((*gone)->deleted);
    EXPECT_TRUE((*gone)->dirty);
}

TEST_F(KeyReplace, TheNewKeyIsPublishedInPlaceOfTheOld) {
    // An administrator gives this member an access vault, as granting a server does.
    TempDir admin_dir;
    auto admin_state = open_app_state(admin_dir);
    ASSERT_TRUE(admin_state);
    auto admin_secret = vault_crypto::random_bytes<32>();
    ASSERT_TRUE(admin_secret);
    const auto admin_pair = AccountKeyPair::from_secret_bytes(std::move(*admin_secret));
    fake_.add_account({kAdmin, "admin@example.com", {{"tok-admin", "dev-admin"}}});
    fake_.set_member(kAcme, kAdmin, "admin@example.com", "owner");
    fake_.publish_account_key(
        kAdmin, base64::encode(admin_pair.public_key.data(), admin_pair.public_key.size(), true));
    fake_.publish_account_key(
        kUserId, base64::encode(mine_.public_key.data(), mine_.public_key.size(), true));
    {
        // Each compared the other's fingerprint: this member through the Verify step's command.
        auto db = admin_state->db.lock();
        verify_key(*db, kUserId, mine_.public_key);
    }
    {
        auto db = state->db.lock();
        ASSERT_TRUE(team_store::trust_key(
            *db, kAdmin,
            base64::encode(admin_pair.public_key.data(), admin_pair.public_key.size(), true)));
    }
    ASSERT_TRUE(commands::access::access_key_verify(*state, std::nullopt, kAdmin));
    auto admin_client = SyncClient::make(fake_.origin(), "tok-admin");
    ASSERT_TRUE(admin_client);
    team_sync::TeamSession admin{kAdmin, admin_pair, std::move(*admin_client), admin_state->db};
    auto vault = team_sync::create_vault(admin, kAcme, "access", std::string(kUserId));
    ASSERT_TRUE(vault) << vault.error().text();
    ASSERT_TRUE(team_sync::sync_teams(admin, {{kAcme, "Acme", "owner", true, json::object()}}));

    const auto published = [&] {
        // What an administrator's device reads after its next team sync.
        EXPECT_TRUE(team_sync::sync_teams(admin, {{kAcme, "Acme", "owner", true, json::object()}}));
        auto db = admin_state->db.lock();
        auto items = team_sync::live_items(*db, *vault, team_items::TeamItemKind::MemberKey);
        EXPECT_TRUE(items && items->size() == 1u);
        const auto* key = items && !items->empty()
                              ? items->front().second.get<team_items::MemberKeyData>()
                              : nullptr;
        return key ? std::optional(key->fingerprint) : std::nullopt;
    };

    auto first = replace(team_access::SshKeygen{});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->published);
    EXPECT_EQ(fake_.announced_key(kAcme, kUserId), first->fingerprint);
    EXPECT_EQ(published(), first->fingerprint);

    auto second = replace(team_access::SshKeygen{});
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_NE(second->fingerprint, first->fingerprint);
    EXPECT_TRUE(second->published);
    EXPECT_EQ(fake_.announced_key(kAcme, kUserId), second->fingerprint);
    EXPECT_EQ(published(), second->fingerprint);
    EXPECT_EQ(record().value().published_fingerprint, second->fingerprint);

    // The next pass keeps the new key as this device's and announces nothing again.
    fake_.clear_requests();
    auto ctx = commands::access::context(*state);
    ASSERT_TRUE(ctx);
    team_sync::TeamSession session{ctx->user_id, ctx->keys, ctx->client, state->db};
    auto again = team_access::team_pass(session, sync_worker::keys_dir(), team_access::SshKeygen{},
                                        team_access::SshRunner{});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(record().value().fingerprint, second->fingerprint);
    for (const auto& r : fake_.requests())
        EXPECT_FALSE(r.method == "PUT" && r.path.ends_with("/access/my-key")) << r.path;
}

}  // namespace
}  // namespace klv::test
