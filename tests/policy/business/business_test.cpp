// The organisation API proxy: which method, path, query and body reach the account service
// (as one table through `allow`), and what the command answers and audits for the service's
// replies, against the fake account service on loopback TLS.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "account/document.hpp"
#include "app/dispatch/command_world.hpp"
#include "policy/business/business_api.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

constexpr const char* kOrg = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kTeam = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";

std::string org(const std::string& rest = "") {
    return std::string("/v1/orgs/") + kOrg + rest;
}

TEST(BusinessAllow, Table) {
    struct Case {
        std::string method, path;
        std::optional<json> body;
        std::string sent;  // the path sent; empty: refused
        std::string field = "", message = "";
    };
    const std::string not_route = "not an organization API route Kelvantrim may call";
    std::string upper = org();
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    upper.replace(0, 9, "/v1/orgs/");
    const Case cases[] = {
        {"GET", "/v1/orgs", {}, "/v1/orgs"},
        {"get", "/v1/orgs", {}, "", "method", "method must be GET, POST, PUT, PATCH or DELETE"},
        {"HEAD", "/v1/orgs", {}, "", "method", "method must be GET, POST, PUT, PATCH or DELETE"},
        {"GET", "/v1/orgs/", {}, "", "path", not_route},
        {"GET", upper, {}, "", "path", not_route},
        {"PATCH", org("/members"), {}, "", "path", not_route},
        {"GET", org("/members/../audit"), {}, "", "path", not_route},
        {"GET", "/v1/orgs?", {}, "", "path", "this route takes no query parameters"},
        {"GET",
         org("/runbook-approvals/approvers?team=") + kTeam + "&runbook=" + kTeam,
         {},
         org("/runbook-approvals/approvers?team=") + kTeam + "&runbook=" + kTeam},
        {"GET", org("/runbook-approvals/approvers"), {}, org("/runbook-approvals/approvers")},
        {"GET", org("/audit?limit=100"), {}, org("/audit?limit=100")},
        {"GET", org("/audit?limit=%2B7"), {}, org("/audit?limit=%2B7")},
        {"GET",
         org("/audit?limit=+7"),
         {},
         "",
         "path",
         "query parameter limit has an invalid value"},
        {"GET",
         org("/audit?limit=0"),
         {},
         "",
         "path",
         "query parameter limit has an invalid value"},
        {"GET",
         org("/audit?limit=101"),
         {},
         "",
         "path",
         "query parameter limit has an invalid value"},
        {"GET",
         org("/audit?limit=05"),
         {},
         "",
         "path",
         "query parameter limit has an invalid value"},
        {"GET",
         org("/audit?limit=-1"),
         {},
         "",
         "path",
         "query parameter limit has an invalid value"},
        {"GET", org("/audit?limit=&action=server.save"), {}, org("/audit?action=server.save")},
        {"GET", org("/audit?limit=5&limit=6"), {}, "", "path", "query parameter limit is repeated"},
        {"GET", org("/audit?limit&limit=5"), {}, "", "path", "query parameter limit is repeated"},
        {"GET", org("/audit?user=x"), {}, "", "path", "query parameter user is not allowed here"},
        {"GET",
         org("/audit?actor=a%2Bb%40example.com"),
         {},
         org("/audit?actor=a%2Bb%40example.com")},
        {"GET",
         org("/audit?actor=a+b@example.com"),
         {},
         "",
         "path",
         "query parameter actor has an invalid value"},
        {"GET",
         org("/audit?actor=a b"),
         {},
         "",
         "path",
         "query contains characters that are not allowed"},
        {"GET",
         org("/audit?action=\xc3\xa9"),
         {},
         "",
         "path",
         "query contains characters that are not allowed"},
        {"PUT", org("/policies/execution.runbook_approval"), json::object(),
         org("/policies/execution.runbook_approval")},
        {"PUT", org("/policies/execution.nope"), json::object(), "", "path", not_route},
        {"GET",
         org("/resource-permissions/runbook/") + kTeam,
         {},
         org("/resource-permissions/runbook/") + kTeam},
        {"POST", org("/invitations"), json::array(), "", "body",
         "request body must be a JSON object"},
        {"POST", org("/invitations"), {}, org("/invitations")},
        {"DELETE", org("/invitations/") + kTeam, json::object(), "", "body",
         "GET and DELETE requests take no body"},
        {"DELETE",
         org("/members/") + kTeam + "?revoke_mode=lock",
         {},
         org("/members/") + kTeam + "?revoke_mode=lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto got = business_api::allow(c.method, c.path, c.body);
        if (!c.sent.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->path, c.sent);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "validation.invalid_value");
        EXPECT_EQ(got.error().context().at("field"), c.field);
        EXPECT_EQ(got.error().message(), c.message);
    }
    EXPECT_EQ(business_api::COMPILED_ROUTES().size(), 37u);
    // The body limit counts compact JSON bytes: {"a":"..."} is 8 bytes around the text.
    json at_limit = {{"a", std::string(65536 - 8, 'x')}};
    ASSERT_EQ(at_limit.dump().size(), 65536u);
    EXPECT_TRUE(business_api::allow("POST", org("/teams"), at_limit));
    at_limit["a"] = std::string(65536 - 7, 'x');
    auto over = business_api::allow("POST", org("/teams"), at_limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "request body is limited to 64 KiB");
    EXPECT_EQ(business_api::request_label("DELETE", org("/members/") + kTeam + "?revoke_mode=lock"),
              "DELETE /v1/orgs/:id/members/:id");
    EXPECT_EQ(business_api::request_label("DELETE", "/v1/nope"), "DELETE <unlisted>");
    EXPECT_EQ(business_api::request_label("FETCH", "/v1/orgs"), "? <unlisted>");
}

// Every path the Administration tab builds (ui/src/features/organization/admin.ts), as its
// unit test lists them: each one the proxy accepts.
TEST(BusinessAllow, TheAdministrationTabsPaths) {
    const std::string other = kTeam;
    const json name = {{"name", "Acme"}};
    const std::vector<std::tuple<std::string, std::string, std::optional<json>>> built = {
        {"GET", org(), std::nullopt},
        {"PATCH", org(), name},
        {"POST", org("/leave"), json::object()},
        {"GET", org("/members"), std::nullopt},
        {"PATCH", org("/members/") + other, json{{"role", "admin"}}},
        {"PUT", "/v1/session/context", json{{"org_id", kOrg}}},
        {"GET", org("/invitations"), std::nullopt},
        {"POST", org("/invitations"), json{{"email", "new@example.com"}, {"role", "member"}}},
        {"DELETE", org("/invitations/") + other, std::nullopt},
        {"POST", "/v1/invitations/" + other + "/accept", json::object()},
        {"POST", "/v1/invitations/" + other + "/decline", json::object()},
        {"GET", org("/teams"), std::nullopt},
        {"POST", org("/teams"), name},
        {"PATCH", org("/teams/") + other, name},
        {"DELETE", org("/teams/") + other, std::nullopt},
        {"GET", org("/audit?limit=50"), std::nullopt},
        {"GET",
         org("/audit?action=member.update&actor=w%40example.com&team=") + other +
             "&before=c010&limit=50",
         std::nullopt},
        {"GET", org("/teams/") + other + "/members", std::nullopt},
        {"PUT", org("/teams/") + other + "/members/" + kOrg, json::object()},
        {"DELETE", org("/teams/") + other + "/members/" + kOrg, std::nullopt},
        {"GET", org("/policies"), std::nullopt},
        {"PUT", org("/policies/presence.opt_out"), json{{"value", false}}},
        {"GET", org("/teams/") + other + "/policies", std::nullopt},
        {"PUT", org("/teams/") + other + "/policies/recordings.retention_days", json{{"value", 2}}},
        {"DELETE", org("/teams/") + other + "/policies/access.environments", std::nullopt},
        {"GET", org("/effective-policy?team=") + other, std::nullopt},
        {"GET", org("/effective-policy"), std::nullopt},
        {"GET", org("/account-keys"), std::nullopt},
        {"GET", org("/vaults"), std::nullopt},
        {"POST", org("/vaults/") + other + "/reset", json::object()},
        {"GET", org("/resource-permissions/vault/") + other, std::nullopt},
        {"PUT", org("/resource-permissions/runbook/") + other,
         json{{"default", {"use"}}, {"teams", json::object()}, {"users", json::object()}}},
    };
    for (const auto& [method, path, body] : built) {
        auto got = business_api::allow(method, path, body);
        EXPECT_TRUE(got) << method << " " << path << ": " << (got ? "" : got.error().message());
    }
    // A typed id that would leave its segment is encoded by the page and refused here.
    EXPECT_FALSE(business_api::allow("DELETE", org("/teams/..%2F..%2Fx"), std::nullopt));
}

class BusinessRequest : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        commands::business::register_commands(table);
        serve(std::move(table));
        ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-1"));
    }
    vault::platform::ScopedMemoryKeyring keyring_;
    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Use> use_ = fake_.use();
};

TEST_F(BusinessRequest, RepliesSessionsAndAudit) {
    fake_.script("PUT", org("/policies/execution.runbook_approval"), {.status = 204, .body = ""});
    auto put = call("business_request", {{"method", "PUT"},
                                         {"path", org("/policies/execution.runbook_approval")},
                                         {"body", {{"value", "all"}}}});
    ASSERT_TRUE(put.ok) << put.text;
    EXPECT_EQ(put.text, R"({"status":204,"body":null})");
    // The change is followed by a read of the account document.
    const auto sent = fake_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"value":"all"})");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[1].path, "/v1/account/document");

    fake_.script("DELETE", org("/invitations/") + kTeam,
                 {.status = 500, .body = R"({"error":{"code":"boom"}})"});
    auto failed =
        call("business_request", {{"method", "DELETE"}, {"path", org("/invitations/") + kTeam}});
    ASSERT_TRUE(failed.ok) << failed.text;
    EXPECT_EQ(failed.value["status"], 500);
    EXPECT_EQ(failed.value["body"]["error"]["code"], "boom");

    // Refused before sending: a GET is not audited, a DELETE is.
    const auto before = fake_.request_count();
    EXPECT_FALSE(call("business_request", {{"method", "GET"}, {"path", "/v1/secret"}}).ok);
    EXPECT_FALSE(call("business_request", {{"method", "DELETE"}, {"path", "/v1/secret"}}).ok);
    EXPECT_EQ(fake_.request_count(), before);

    // A 401 that is not JSON does not end the session; one that is does.
    fake_.script("GET", "/v1/orgs", {.status = 401, .body = "<html>no</html>"});
    auto html = call("business_request", {{"method", "GET"}, {"path", "/v1/orgs"}});
    ASSERT_FALSE(html.ok);
    EXPECT_EQ(html.message(), "the account service returned a response that is not JSON");
    EXPECT_TRUE(vault::platform::get_secret(account::kTokenReference).value_or(""));
    fake_.script("GET", "/v1/orgs", {.status = 401, .body = R"({"error":{"code":"expired"}})"});
    auto ended = call("business_request", {{"method", "GET"}, {"path", "/v1/orgs"}});
    ASSERT_FALSE(ended.ok);
    EXPECT_EQ(ended.code(), "account.session_ended") << ended.text;

    const auto rows = audit_rows(*state);
    std::vector<AuditRow> org_rows;
    for (const auto& r : rows)
        if (r.action == "organization.request") org_rows.push_back(r);
    ASSERT_EQ(org_rows.size(), 3u) << ::testing::PrintToString(rows);
    EXPECT_EQ(org_rows[0].outcome, "ok");
    EXPECT_EQ(org_rows[0].detail, "HTTP 204");
    EXPECT_EQ(org_rows[1].outcome, "failed");
    EXPECT_EQ(org_rows[1].detail, "HTTP 500");
    EXPECT_EQ(org_rows[2].outcome, "failed");
}

// A change through the proxy to what the signed document carries (the organisation's policies,
// resource permissions) is in force here when the command answers: the document is read again.
TEST_F(BusinessRequest, AChangeReadsTheAccountDocumentAgain) {
    constexpr const char* kUser = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";
    constexpr const char* kMember = "6e5d4c3b-2a1f-4e0d-8c9b-8a7f6e5d4c3b";
    constexpr const char* kVault = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
    constexpr const char* kRunbook = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
    std::string device;
    {
        auto db = state->db.lock();
        auto id = account::device_id(*db);
        ASSERT_TRUE(id);
        device = *id;
    }
    fake_.add_account(
        {.user_id = kUser,
         .email = "ops@example.com",
         .device_of_token = {{"tok-1", device}},
         .extra_claims = {{"organization",
                           {{"id", kOrg},
                            {"name", "Acme"},
                            {"role", "owner"},
                            {"team", {{"id", kTeam}, {"name", "Ops"}, {"role", "member"}}},
                            {"policies", json::object()}}}}});
    fake_.add_account({.user_id = kMember, .email = "w@example.com"});
    fake_.add_org(kOrg, "Acme");
    fake_.set_member(kOrg, kUser, "ops@example.com", "owner");
    fake_.set_member(kOrg, kMember, "w@example.com", "member");
    fake_.enable_org_policies();
    auto send = [&](const std::string& method, const std::string& path, json body) {
        auto r = call("business_request", {{"method", method}, {"path", path}, {"body", body}});
        EXPECT_TRUE(r.ok) << r.text;
        return r.value;
    };

    // Nothing set: no resource claim, the role decides.
    {
        auto db = state->db.lock();
        EXPECT_FALSE(account::verified_resource_access(*db));
    }
    send("PUT", org("/policies/presence.opt_out"), {{"value", false}});
    send("PUT", org("/teams/") + kTeam + "/policies/recordings.retention_days", {{"value", 3}});
    {
        auto db = state->db.lock();
        auto o = account::enforced_organization(*db);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->policies["presence.opt_out"], false);
        EXPECT_EQ(o->policies["recordings.retention_days"], 3);
    }
    // The library's default, a team's levels and one member's own, as each member's claim.
    const std::string team = kTeam;
    send("PUT", org("/teams/") + kTeam + "/members/" + kUser, nullptr);
    send("PUT", org("/resource-permissions/vault/") + kVault,
         {{"default", {"view"}}, {"teams", {{team, {"use"}}}}, {"users", json::object()}});
    send("PUT", org("/resource-permissions/runbook/") + kRunbook,
         {{"default", {"use"}}, {"users", {{kUser, {"view"}}}}});
    {
        auto db = state->db.lock();
        auto claim = account::verified_resource_access(*db);
        ASSERT_TRUE(claim);
        ASSERT_EQ(claim->orgs.size(), 1u);
        EXPECT_EQ(claim->orgs[0].vault, json({"use"}));
        ASSERT_EQ(claim->orgs[0].runbooks.size(), 1u);
        EXPECT_EQ(claim->orgs[0].runbooks[0].id, kRunbook);
        EXPECT_EQ(claim->orgs[0].runbooks[0].permissions, json({"view"}));
    }
    // The other member is in no team: the defaults.
    FakeAccount member{.user_id = kMember, .email = "w@example.com"};
    const auto other = fake_.document_claims(member, "d2")["resource_access"]["orgs"][0];
    EXPECT_EQ(other["vault"], json({"view"}));
    EXPECT_EQ(other["runbooks"][0]["permissions"], json({"use"}));

    // What the page reads back, and a member's refusal.
    EXPECT_EQ(send("GET", org("/effective-policy?team=") + kTeam, nullptr)["body"]["policies"],
              json::parse(R"([{"key":"presence.opt_out","source":"organization","value":false},
                              {"key":"recordings.retention_days","source":"team","value":3}])"));
    EXPECT_EQ(
        send("GET", org("/teams/") + kTeam + "/members", nullptr)["body"]["members"][0]["user_id"],
        kUser);
    fake_.set_member(kOrg, kUser, "ops@example.com", "member");
    EXPECT_EQ(send("PUT", org("/policies/presence.opt_out"), {{"value", true}})["status"], 403);
}

}  // namespace
}  // namespace klv::test
