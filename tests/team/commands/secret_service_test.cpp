// The command context end to end with the real Secret Service (gnome-keyring on a private bus):
// the bearer and the sync account key read from it, the memberships fetched from the fake
// account service; and the sync key's refusal once another program removed it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/commands/access.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

class TeamContextWithSecretService : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        dispatch::CommandTable table;
        team_commands::register_commands(table);
        serve(std::move(table));
        account::testing::set_built_in(fake_.origin(), org_.key().public_pem());
        fake_.add_account({kUserId, "ops@example.com", {{"tok-s", "dev-s"}}});
        fake_.add_org(kOrgId, "Acme");
        fake_.set_member(kOrgId, kUserId, "ops@example.com", "admin");
    }
    void TearDown() override { account::testing::set_built_in(std::nullopt, std::nullopt); }

    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    OrgPolicy org_;
};

TEST_F(TeamContextWithSecretService, MembershipsWithTheKeysFromTheKeyring) {
    auto secret = vault_crypto::random_bytes<32>();
    ASSERT_TRUE(secret);
    auto pair = vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
    ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-s"));
    const sync_secrets::OsSecrets secrets;
    ASSERT_TRUE(sync_engine::store_account(secrets, pair.secret.span()));
    {
        auto db = state->db.lock();
        org_.store(*db, org_.claims(*db));
        ASSERT_TRUE(sync_store::bind(
            *db, {kUserId, "vault-1", 1, base64::encode(pair.public_key.data(), 32, true),
                  std::vector<std::uint8_t>(72, 7)}));
    }
    auto got = call("access_orgs");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(
        got.value,
        (nlohmann::json{{{"id", kOrgId}, {"name", "Acme"}, {"role", "admin"}, {"active", true}}}));
    ASSERT_FALSE(fake_.requests().empty());
    EXPECT_EQ(fake_.requests().back().header("authorization"), "Bearer tok-s");

    // Another program removes the sync key: the refusal says what to do, nothing is sent.
    auto removed = SecretServiceEnvironment::peer().secret_tool(
        {"clear", "username", std::string(sync_engine::kAccountKeyEntry)});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    fake_.clear_requests();
    auto refused = call("access_orgs");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "validation.invalid_value");
    EXPECT_EQ(refused.value["message"],
              sync_engine::EngineError::of(sync_engine::EngineError::Kind::KeyMissing).text());
    EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace klv::test
