#pragma once
// An organisation's policy in force for a test: a signed account document, as the account
// service would send it, stored in the database and verified with a key made for the test.
// Header only: a test that includes it links klv_fake_account_service (the envelope minting).
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "store/meta.hpp"
#include "store/sqlite.hpp"
#include "support/fake_account_service.hpp"

namespace klv::test {

inline constexpr const char* kOrgId = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
inline constexpr const char* kTeamId = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";
inline constexpr const char* kUserId = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";

// While it exists, documents it signs are the ones the application trusts.
class OrgPolicy {
  public:
    OrgPolicy() : key_(SigningKey::generate()) {
        account::testing::set_built_in(std::nullopt, key_.public_pem());
    }
    ~OrgPolicy() { account::testing::set_built_in(std::nullopt, std::nullopt); }
    OrgPolicy(const OrgPolicy&) = delete;
    OrgPolicy& operator=(const OrgPolicy&) = delete;

    const SigningKey& key() const { return key_; }

    // The claims of a document for this device, issued now, with `extra` merged in.
    nlohmann::json claims(sqlite::Connection& db, const nlohmann::json& extra = {}) const {
        auto device = account::device_id(db);
        EXPECT_TRUE(device) << device.error().display();
        nlohmann::json c = {{"issuer", "kelvantrim-control-plane"},
                            {"subject", kUserId},
                            {"email", "ops@example.com"},
                            {"device_id", device ? *device : ""},
                            {"issued_at", static_cast<std::int64_t>(std::time(nullptr))}};
        if (extra.is_object())
            for (const auto& [k, v] : extra.items())
                c[k] = v;
        return c;
    }

    // Signs and stores a document of these claims.
    void store(sqlite::Connection& db, const nlohmann::json& claims) const {
        auto stored = database::commercial_value_set(
            db, account::kDocumentKey, mint_envelope(claims.dump(), account::kDocumentType, key_));
        ASSERT_TRUE(stored) << stored.error().display();
    }

    static nlohmann::json organization(const nlohmann::json& policies,
                                       const std::string& team_role = "viewer") {
        return {{"id", kOrgId},
                {"name", "Acme"},
                {"role", "member"},
                {"team", {{"id", kTeamId}, {"name", "Ops"}, {"role", team_role}}},
                {"policy_version", "v1"},
                {"policies", policies}};
    }

    // Stores a membership of an organisation with these policies ({"key": value}), in a team
    // where the account has this role (a viewer's policies are capped).
    void apply(sqlite::Connection& db, const nlohmann::json& policies,
               const std::string& team_role = "viewer") {
        store(db, claims(db, {{"organization", organization(policies, team_role)}}));
    }

  private:
    SigningKey key_;
};

}  // namespace klv::test
