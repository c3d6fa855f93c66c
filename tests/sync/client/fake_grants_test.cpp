// The fake account service's grant lifecycle routes, reached through the real SyncClient: the
// states the grant and request commands' tests stand on.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace klv {
namespace {

using nlohmann::json;
using test::SyncClientFixture;

const std::string kAcme = "0b6d2c9e-4f1a-4c3b-8e5d-6a7b8c9d0e1f";
const std::string kOwner = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kMember = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
const std::string kGrant = "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b";
const std::string kOther = "4f5a6b7c-8d9e-4f0a-9b2c-3d4e5f6a7b8c";
const std::string kRequest = "5a6b7c8d-9e0f-4a1b-8c3d-4e5f6a7b8c9d";

class FakeGrants : public SyncClientFixture {
  protected:
    void SetUp() override {
        SyncClientFixture::SetUp();
        fake.add_account({.user_id = kOwner,
                          .email = "owner@example.com",
                          .device_of_token = {{"tok-123", "laptop"}}});
        fake.add_account({.user_id = kMember,
                          .email = "member@example.com",
                          .device_of_token = {{"tok-member", "member-laptop"}}});
        fake.add_org(kAcme, "Acme");
        fake.set_member(kAcme, kOwner, "owner@example.com", "owner");
        fake.set_member(kAcme, kMember, "member@example.com", "member");
        fake.enable_access_grants();
    }
    SyncClient member() {
        auto c = SyncClient::make(fake.origin(), "tok-member");
        EXPECT_TRUE(c);
        return std::move(*c);
    }
    static std::string org(std::string_view rest) {
        return "/v1/orgs/" + kAcme + std::string(rest);
    }
    static json grant_body(const std::string& id, bool jit) {
        json b = {{"account_mode", "created"},
                  {"capabilities", {"terminal", "files"}},
                  {"id", id},
                  {"key_verified", false},
                  {"linux_level", "user"},
                  {"server_ref", kOther},
                  {"user_id", kMember}};
        if (jit) b["jit"] = true;
        return b;
    }
    // The error code of a refusal, or "" for a success.
    template <class R>
    static std::string code_of(const R& r) {
        return r ? std::string() : r.error().code;
    }
};

TEST_F(FakeGrants, GrantsRegisterRevokeAndRetryAsTheCommandsExpect) {
    auto owner = client();
    auto w = member();
    EXPECT_EQ(code_of(w.org_request("POST", org("/access/grants"), grant_body(kGrant, false))),
              "forbidden");
    auto saved = owner.org_request("POST", org("/access/grants"), grant_body(kGrant, false));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ((*saved)["grant"]["status"], "pending");
    EXPECT_EQ((*saved)["grant"]["version"], 1);
    EXPECT_EQ((*saved)["grant"]["jit"], false);
    EXPECT_TRUE((*saved)["grant"]["member_key_fingerprint"].is_null());
    EXPECT_EQ(code_of(owner.org_request("POST", org("/access/grants"), grant_body(kGrant, false))),
              "grant_exists");

    // A member who announced a key: the next grant carries its fingerprint, the key listing too.
    ASSERT_TRUE(w.org_request("PUT", org("/access/my-key"), json{{"fingerprint", "SHA256:abc"}}));
    auto jit = owner.org_request("POST", org("/access/grants"), grant_body(kOther, true));
    ASSERT_TRUE(jit);
    EXPECT_EQ((*jit)["grant"]["member_key_fingerprint"], "SHA256:abc");
    EXPECT_EQ((*jit)["grant"]["jit"], true);
    auto keys = w.org_request("GET", org("/access/member-keys"), std::nullopt);
    ASSERT_TRUE(keys);
    ASSERT_EQ((*keys)["member_keys"].size(), 1u);
    EXPECT_EQ((*keys)["member_keys"][0]["email"], "member@example.com");
    EXPECT_FALSE((*keys)["member_keys"][0]["published_at"].get<std::string>().empty());
    auto mine = owner.org_request("GET", org("/access/grants?user=" + kMember + "&status=pending"),
                                  std::nullopt);
    ASSERT_TRUE(mine);
    EXPECT_EQ((*mine)["grants"].size(), 2u);

    // Revocation checks the version; retry only takes a failed grant back.
    const std::string revoke = "/access/grants/" + kGrant + "/revoke";
    EXPECT_EQ(
        code_of(owner.org_request("POST", org(revoke), json{{"mode", "lock"}, {"version", 7}})),
        "grant_version");
    EXPECT_EQ(
        code_of(owner.org_request("POST", org(revoke), json{{"mode", "wipe"}, {"version", 1}})),
        "invalid_request");
    auto revoked = owner.org_request("POST", org(revoke), json{{"mode", "delete"}, {"version", 1}});
    ASSERT_TRUE(revoked);
    EXPECT_EQ((*revoked)["grant"]["status"], "revoking");
    EXPECT_EQ((*revoked)["grant"]["revoke_mode"], "delete");
    EXPECT_EQ((*revoked)["grant"]["version"], 2);
    const std::string retry = "/access/grants/" + kGrant + "/retry";
    EXPECT_EQ(code_of(owner.org_request("POST", org(retry), std::nullopt)), "grant_not_failed");
    fake.set_grant_field(kGrant, "error_code", "connection_failed");
    fake.set_grant_field(kGrant, "failed_op", "revoke");
    auto retried = owner.org_request("POST", org(retry), std::nullopt);
    ASSERT_TRUE(retried);
    EXPECT_EQ((*retried)["grant"]["status"], "revoking");
    EXPECT_TRUE((*retried)["grant"]["error_code"].is_null());

    auto patched = owner.org_request("PATCH", org("/access/grants/" + kOther),
                                     json{{"capabilities", {"terminal"}}});
    ASSERT_TRUE(patched);
    EXPECT_EQ((*patched)["grant"]["capabilities"], json({"terminal"}));

    // Removing the member revokes the rest with the chosen mode and takes it out.
    EXPECT_EQ(code_of(owner.org_request("DELETE", org("/members/" + kMember + "?revoke_mode=wipe"),
                                        std::nullopt)),
              "invalid_request");
    auto removed =
        owner.org_request("DELETE", org("/members/" + kMember + "?revoke_mode=lock"), std::nullopt);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["revoked"], 2);
    EXPECT_EQ(fake.grant(kOther)["revoke_mode"], "lock");
    auto members = owner.org_request("GET", org("/members"), std::nullopt);
    ASSERT_TRUE(members);
    ASSERT_EQ((*members)["members"].size(), 1u);
    EXPECT_EQ((*members)["members"][0]["user_id"], kOwner);
}

TEST_F(FakeGrants, RequestsAreRefusedWhenScriptedAndDecidedOnce) {
    auto owner = client();
    auto w = member();
    ASSERT_TRUE(owner.org_request("POST", org("/access/grants"), grant_body(kGrant, true)));
    const json ask = {{"duration_minutes", 30}, {"grant_id", kGrant}, {"id", kRequest}};

    fake.refuse_next_request(409, "request_limit", 4);
    auto refused = w.org_request("POST", org("/access/requests"), ask);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().code, "request_limit");
    EXPECT_EQ(refused.error().body["error"]["max_hours"], 4);
    EXPECT_TRUE(fake.access_requests(kAcme).empty());

    EXPECT_EQ(code_of(owner.org_request("POST", org("/access/requests"), ask)), "grant_not_found");
    auto sent = w.org_request("POST", org("/access/requests"), ask);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ((*sent)["request"], json({{"duration_minutes", 30},
                                        {"grant_id", kGrant},
                                        {"id", kRequest},
                                        {"status", "pending"}}));
    // The body as it came, byte for byte.
    const auto recorded = fake.requests();
    EXPECT_EQ(recorded.back().body, ask.dump());

    EXPECT_EQ(code_of(w.org_request("GET", org("/access/requests"), std::nullopt)), "forbidden");
    auto listed = owner.org_request("GET", org("/access/requests"), std::nullopt);
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["requests"].size(), 1u);
    EXPECT_EQ((*listed)["requests"][0]["user_id"], kMember);

    const std::string decide = "/access/requests/" + kRequest + "/decide";
    EXPECT_EQ(code_of(w.org_request("POST", org(decide), json{{"decision", "approve"}})),
              "forbidden");
    auto approved = owner.org_request("POST", org(decide), json{{"decision", "approve"}});
    ASSERT_TRUE(approved);
    EXPECT_EQ((*approved)["grant"]["id"], kGrant);
    EXPECT_EQ((*approved)["grant"]["status"], "pending");
    EXPECT_TRUE((*approved)["grant"]["expires_at"].is_string());
    EXPECT_EQ(code_of(owner.org_request("POST", org(decide), json{{"decision", "deny"}})),
              "request_decided");
    EXPECT_EQ(fake.access_requests(kAcme)[0]["status"], "approved");

    auto all = owner.org_request("POST", org("/access/grants/revoke-all"), std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["revoked"], 1);
    EXPECT_EQ(fake.grant(kGrant)["status"], "revoking");
}

}  // namespace
}  // namespace klv
