// Replacing this device's member key through the real dispatcher, against the fake account
// service on loopback TLS with a real database file, the memory keyring and the real ssh-keygen:
// a key made where there was none, the old key's mapping and file retired only once the new key
// is recorded, and a failing generator that leaves everything as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "base/base64.hpp"
#include "dispatch/command_world.hpp"
#include "signed_in_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/sync_store.hpp"
#include "team/access/keygen.hpp"
#include "team/access/member_keys.hpp"
#include "team/access/runner.hpp"
#include "team/commands/access.hpp"
#include "team/store/member_keys.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using vault_crypto::keys::AccountKeyPair;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";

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
        return commands::access::access_my_key_replace(*state, kAcme, keys,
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

}  // namespace
}  // namespace klv::test
