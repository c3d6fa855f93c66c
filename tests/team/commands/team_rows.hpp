// What the team tests put in place before the code under test runs: vault rows as the team sync
// leaves them, and a member's team session against the fake account service.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/dispatch/app_state.hpp"
#include "support/fake_account_service.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/session.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::test {

// A vault of the organisation with its key at the first epoch; `subject` names an access vault's
// member.
inline team_store::TeamVault vault_row(const std::string& id, const std::string& org,
                                       const std::string& purpose,
                                       std::optional<std::string> subject,
                                       const std::string& role = "writer") {
    team_store::TeamVault v;
    v.vault_id = id;
    v.org_id = org;
    v.purpose = purpose;
    v.subject_user_id = std::move(subject);
    v.role = role;
    v.key_epoch = 1;
    return v;
}

inline void add_vault(sqlite::Connection& c, const std::string& id, const std::string& org,
                      const std::string& purpose, std::optional<std::string> subject,
                      const std::string& role = "writer") {
    ASSERT_TRUE(team_store::upsert_vault(c, vault_row(id, org, purpose, std::move(subject), role)));
}

// The team session of `user`, signed in to the fake with `token`, under a new account key.
inline std::optional<team_sync::TeamSession> new_session(const FakeAccountService& fake,
                                                         const std::string& user,
                                                         const std::string& token,
                                                         SharedDatabase& db) {
    auto secret = vault_crypto::random_bytes<32>();
    EXPECT_TRUE(secret);
    auto client = SyncClient::make(fake.origin(), token);
    EXPECT_TRUE(client);
    if (!secret || !client) return std::nullopt;
    return team_sync::TeamSession{
        user, vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret)),
        std::move(*client), db};
}

}  // namespace klv::test
