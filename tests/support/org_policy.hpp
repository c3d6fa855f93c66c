#pragma once
// An organisation's policy in force for a test: a signed account document, as the account
// service would send it, stored in the database and verified with a key made for the test.
// Header only: a test that includes it links the account module (and so libsodium).
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "store/meta.hpp"
#include "store/sqlite.hpp"

namespace klv::test {

// While it exists, documents it signs are the ones the application trusts.
class OrgPolicy {
  public:
    OrgPolicy() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk_, sk_);
        char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
        sodium_bin2hex(hex, sizeof hex, pk_, sizeof pk_);
        commercial_client::testing::set_service_key(hex);
    }
    ~OrgPolicy() { commercial_client::testing::set_service_key(""); }
    OrgPolicy(const OrgPolicy&) = delete;
    OrgPolicy& operator=(const OrgPolicy&) = delete;

    // Stores an active membership of an organisation with these policies ({"key": value}), in a
    // team where the account has this role (a viewer's policies are capped).
    void apply(sqlite::Connection& db, const nlohmann::json& policies,
               const std::string& team_role = "viewer") {
        const nlohmann::json payload = {{"member_status", "active"},
                                        {"organization",
                                         {{"id", "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11"},
                                          {"name", "Acme"},
                                          {"role", "member"},
                                          {"team",
                                           {{"id", "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b"},
                                            {"name", "Ops"},
                                            {"role", team_role}}},
                                          {"policy_version", "v1"},
                                          {"policies", policies}}}};
        const std::string text = payload.dump();
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                             text.size(), sk_);
        char hex[2 * crypto_sign_BYTES + 1];
        sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
        auto stored = database::commercial_value_set(
            db, commercial_client::kDocumentKey,
            nlohmann::json{{"payload", text}, {"signature", hex}}.dump());
        ASSERT_TRUE(stored) << stored.error().display();
    }

  private:
    unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

}  // namespace klv::test
