// The signed-in state the team command tests start from: the dispatcher over the team commands on
// a real database file with the audit log, the memory keyring, and the fake account service on
// loopback TLS as the built-in origin, whose documents the test organisation's key signs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/commands/access.hpp"
#include "team/sync/session.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::test {

inline vault_crypto::keys::AccountKeyPair new_pair() {
    auto secret = vault_crypto::random_bytes<32>();
    EXPECT_TRUE(secret);
    return vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
}

inline std::string b64(std::span<const std::uint8_t> bytes) {
    return base64::encode(bytes.data(), bytes.size(), true);
}

class SignedInTest : public DispatchTest {
  protected:
    // The state and its audit log, the dispatcher over the team commands (`more` adds commands
    // and managed state before it starts), and a client that trusts the fake, which knows this
    // device's user by the token "tok-a".
    void open_team(const std::function<void(dispatch::CommandTable&)>& more = {}) {
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        team_commands::register_commands(table);
        if (more) more(table);
        serve(std::move(table));
        account::testing::set_built_in(fake_.origin(), org_.key().public_pem());
        fake_.add_account({kUserId, "ops@example.com", {{"tok-a", "dev-a"}}});
    }
    void TearDown() override { account::testing::set_built_in(std::nullopt, std::nullopt); }

    // The account token in the keyring and the organisation's signed policy in the database.
    void sign_in() {
        ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-a"));
        auto db = state->db.lock();
        org_.store(*db, org_.claims(*db));
    }
    // Sync bound to `user` with this device's account key; `store_key` also keeps its secret.
    void bind_sync(const std::string& user, bool store_key = true) {
        {
            auto db = state->db.lock();
            ASSERT_TRUE(sync_store::bind(*db, {user, "vault-1", 1, b64(mine_.public_key),
                                               std::vector<std::uint8_t>(72, 7)}));
        }
        if (!store_key) return;
        const sync_secrets::OsSecrets secrets;
        ASSERT_TRUE(sync_engine::store_account(secrets, mine_.secret.span()));
    }
    void ready() {
        ASSERT_NO_FATAL_FAILURE(sign_in());
        ASSERT_NO_FATAL_FAILURE(bind_sync(kUserId));
    }
    team_sync::TeamSession session() {
        auto client = SyncClient::make(fake_.origin(), "tok-a");
        EXPECT_TRUE(client);
        return team_sync::TeamSession{kUserId, mine_, std::move(*client), state->db};
    }

    vault::platform::ScopedMemoryKeyring keyring_;
    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    OrgPolicy org_;
    vault_crypto::keys::AccountKeyPair mine_ = new_pair();
};

}  // namespace klv::test
