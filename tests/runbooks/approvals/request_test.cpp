// Building the plan of a requested run and sending it for approval, as the page calls them,
// against the fake account service on loopback TLS: the approvers route with its query, the
// request body byte for byte, the plan sealed so that only the chosen approver opens it, the
// cache row that remembers whom this device asked, and every refusal before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "runbooks/approvals/approvals.hpp"
#include "runbooks/commands/commands.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/store/pins.hpp"
#include "vault_crypto/payload.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using vault_crypto::keys::AccountKeyPair;

constexpr const char* kApprover = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kApproval = "c0ffee00-1111-4222-8333-444455556666";

const std::string kYaml =
    "name: Patch\nsteps:\n  - {name: update, command: 'apt-get -y upgrade'}\n";

AccountKeyPair new_pair() {
    auto secret = vault_crypto::random_bytes<32>();
    EXPECT_TRUE(secret);
    return AccountKeyPair::from_secret_bytes(std::move(*secret));
}

std::string b64(std::span<const std::uint8_t> bytes) {
    return base64::encode(bytes.data(), bytes.size(), true);
}

class ApprovalRequest : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        runbook_commands::register_commands(table);
        approval_commands::register_commands(table);
        serve(std::move(table));
        account::testing::set_built_in(fake_.origin(), org_.key().public_pem());
        ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-a"));
        {
            auto db = state->db.lock();
            ASSERT_TRUE(
                db->exec("INSERT INTO servers (id, name, host, username, environment, created_at, "
                         "updated_at) VALUES ('s1', 'one', 'h1', 'ops', 'staging', 't', 't'), "
                         "('s2', 'two', 'h2', 'ops', 'Production', 't', 't')"));
        }
        auto saved =
            call("runbook_save",
                 {{"id", "r1"}, {"name", "Patch"}, {"description", ""}, {"contentYaml", kYaml}});
        ASSERT_TRUE(saved.ok) << saved.text;
        use_policy("all");
        bind_sync(test::kUserId);
        fake_.on("GET", "/v1/orgs/[^/]+/runbook-approvals/approvers", [this](const auto&) {
            return ScriptedReply{.body = json{{"approvers", approvers_}}.dump()};
        });
        fake_.on("POST", "/v1/orgs/[^/]+/runbook-approvals", [this](const RecordedRequest& r) {
            const auto body = json::parse(r.body);
            json approval = {{"id", kApproval},
                             {"status", answer_status_},
                             {"plan_hash", body["plan_hash"]},
                             {"expires_at", "2099-01-01T00:00:00Z"},
                             {"requester", {{"user_id", test::kUserId}, {"public_key", "x"}}}};
            return ScriptedReply{.body = json{{"approval", approval}}.dump()};
        });
    }
    void TearDown() override { account::testing::set_built_in(std::nullopt, std::nullopt); }

    void use_policy(const std::string& level, bool team = true) {
        auto db = state->db.lock();
        json org = OrgPolicy::organization({{"execution.runbook_approval", level}}, "member");
        if (!team) org.erase("team");
        org_.store(*db, org_.claims(*db, {{"organization", org}}));
    }
    // This device's binding and account key, as sync set-up leaves them.
    void bind_sync(const std::string& user) {
        auto db = state->db.lock();
        ASSERT_TRUE(sync_store::bind(
            *db, {user, "vault-1", 1, b64(mine_.public_key), std::vector<std::uint8_t>(72, 7)}));
        const sync_secrets::OsSecrets secrets;
        ASSERT_TRUE(sync_engine::store_account(secrets, mine_.secret.span()));
    }
    json request_args(json extra = json::object()) {
        json a = {{"runbookId", "r1"}, {"serverIds", {"s1"}}, {"approverUserId", kApprover}};
        a.merge_patch(extra);
        return a;
    }
    std::vector<RecordedRequest> approval_calls() {
        std::vector<RecordedRequest> out;
        for (auto& r : fake_.requests())
            if (r.path.find("/runbook-approvals") != std::string::npos) out.push_back(r);
        return out;
    }
    json cache_row(const std::string& id) {
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT status, approver_user_id, requester_user_id FROM runbook_approvals "
            "WHERE id = ?1");
        EXPECT_TRUE(q && q->bind(1, id));
        if (!q->step().value_or(false)) return nullptr;
        return {q->column_text(0), q->column_optional_text(1).value_or(""), q->column_text(2)};
    }

    vault::platform::ScopedMemoryKeyring keyring_;
    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    OrgPolicy org_;
    AccountKeyPair mine_ = new_pair();
    AccountKeyPair approver_ = new_pair();
    json approvers_ = json::array({{{"user_id", kApprover},
                                    {"public_key", b64(approver_.public_key)},
                                    {"email", "bea@example.com"}}});
    std::string answer_status_ = "pending";
};

TEST_F(ApprovalRequest, SealedToTheApproverAndCachedWithWhomItAsked) {
    auto sent = call("runbook_approval_request", request_args());
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.value["status"], "pending");

    const auto calls = approval_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].target,
              fmt::format("/v1/orgs/{}/runbook-approvals/approvers?team={}", kOrgId, kTeamId));
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].target, fmt::format("/v1/orgs/{}/runbook-approvals", kOrgId));
    EXPECT_EQ(calls[1].header("authorization"), "Bearer tok-a");

    // Sorted keys, every member present, one sealed copy keyed by the approver.
    const auto body = json::parse(calls[1].body);
    ASSERT_EQ(body["sealed_payloads"].size(), 1u);
    const std::string sealed = body["sealed_payloads"][kApprover];
    const std::string hash = body["plan_hash"];
    EXPECT_EQ(calls[1].body,
              fmt::format(R"({{"plan_hash":"{}","runbook_name":"Patch","runbook_ref":null,)"
                          R"("sealed_payloads":{{"{}":"{}"}},"team_id":"{}"}})",
                          hash, kApprover, sealed, kTeamId));

    // Only the approver's key opens it, and it holds the plan whose hash was sent.
    auto bytes = base64::decode(sealed, true);
    ASSERT_TRUE(bytes);
    const vault_crypto::payload::PayloadContext ctx{"runbook-approval", hash, kApprover,
                                                    test::kUserId};
    auto opened = vault_crypto::payload::open_payload(approver_, mine_.public_key, ctx, *bytes);
    ASSERT_TRUE(opened);
    auto plan = runbook_approval::read_plan(std::string(opened->begin(), opened->end()));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->hash(), hash);
    EXPECT_EQ(plan->targets.at(0).host, "h1");
    EXPECT_FALSE(vault_crypto::payload::open_payload(mine_, mine_.public_key, ctx, *bytes));

    // The approver's key is pinned at request time and the row names the chosen approver.
    EXPECT_EQ(cache_row(kApproval), json({"pending", kApprover, test::kUserId}));
    {
        auto db = state->db.lock();
        auto pinned = team_store::pinned_key(*db, kApprover);
        ASSERT_TRUE(pinned && *pinned);
        EXPECT_EQ(b64(**pinned), b64(approver_.public_key));
    }
    const auto rows = audit_rows(*state);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().action, "runbook.approval.request");
    EXPECT_EQ(rows.back().outcome, "ok");
}

TEST_F(ApprovalRequest, WithoutATeamOrAnApprovedAnswerAtOnce) {
    use_policy("all", /*team=*/false);
    answer_status_ = "approved";
    auto sent = call("runbook_approval_request", request_args());
    ASSERT_TRUE(sent.ok) << sent.text;
    const auto calls = approval_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].target, fmt::format("/v1/orgs/{}/runbook-approvals/approvers", kOrgId));
    const auto body = json::parse(calls[1].body);
    EXPECT_TRUE(body["team_id"].is_null());
    EXPECT_TRUE(body["runbook_ref"].is_null());
    // Nothing was verified yet, so the service's word is not taken.
    EXPECT_EQ(cache_row(kApproval)[0], "unverified");
}

TEST_F(ApprovalRequest, RefusalsBeforeAnythingIsSent) {
    const std::string other_key = b64(new_pair().public_key);
    struct Case {
        const char* what;
        json args;
        json approvers;  // null: the default list
        std::string field, message;
        std::size_t calls;  // approval calls made before the refusal
        std::string context_code = "";
    };
    const Case cases[] = {
        {"51 servers", request_args({{"serverIds", std::vector<std::string>(51, "s1")}}), nullptr,
         "server_ids", "choose 1 to 50 target servers", 0},
        {"no server", request_args({{"serverIds", json::array()}}), nullptr, "server_ids",
         "choose 1 to 50 target servers", 0},
        {"a version for an interactive run", request_args({{"runbookVersionId", "v1"}}), nullptr,
         "runbook_version_id", "an interactive run uses the runbook as it is now", 0},
        {"a cron that does not parse",
         request_args({{"purpose",
                        {{"kind", "schedule"},
                         {"cron", "61 * * * *"},
                         {"allow_unattended_confirmations", false},
                         {"allow_production", false}}}}),
         nullptr, "cron", "", 0},
        {"self-approval", request_args({{"approverUserId", test::kUserId}}), nullptr,
         "runbook_approval", "someone else must approve your runbook", 0},
        {"not listed", request_args({{"approverUserId", "someone-else"}}), nullptr,
         "runbook_approval", "that person cannot approve runbooks for you", 1},
        {"no public key", request_args(),
         json::array({{{"user_id", kApprover}, {"public_key", nullptr}}}), "runbook_approval",
         "this person has not turned on encrypted sync", 1},
        {"listed twice: the first entry counts", request_args(),
         json::array({{{"user_id", kApprover}, {"public_key", nullptr}},
                      {{"user_id", kApprover}, {"public_key", other_key}}}),
         "runbook_approval", "this person has not turned on encrypted sync", 1},
        {"an unusable key", request_args(),
         json::array({{{"user_id", kApprover}, {"public_key", "AAAA"}}}), "runbook_approval",
         "This person's account key is not usable.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.clear_requests();
        const json saved = approvers_;
        if (!c.approvers.is_null()) approvers_ = c.approvers;
        auto reply = call("runbook_approval_request", c.args);
        approvers_ = saved;
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.code(), "validation.invalid_value") << reply.text;
        EXPECT_EQ(reply.field(), c.field) << reply.text;
        if (!c.message.empty()) {
            EXPECT_EQ(reply.message(), c.message);
        }
        EXPECT_EQ(approval_calls().size(), c.calls);
    }
    EXPECT_TRUE(cache_row(kApproval).is_null());

    // A key that changed since it was pinned: refused with its code, and the change recorded.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(team_store::trust_key(*db, kApprover, other_key));
    }
    auto changed = call("runbook_approval_request", request_args());
    ASSERT_FALSE(changed.ok);
    EXPECT_EQ(changed.value["context"]["code"], "account_key_changed");
    EXPECT_EQ(changed.message(), team_store::kKeyChangedText);
    const auto rows = audit_rows(*state);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().action, "runbook.approval.request");
    EXPECT_EQ(rows.back().outcome, "failed");
}

TEST_F(ApprovalRequest, ContextAndThisDevicesKey) {
    // Another account's binding on this device.
    bind_sync("someone-else");
    auto other = call("runbook_approval_request", request_args());
    ASSERT_FALSE(other.ok);
    EXPECT_EQ(other.message(),
              "Turn on encrypted sync on this device to send or open runbook approvals.");
    // The key missing from the keyring.
    bind_sync(test::kUserId);
    ASSERT_TRUE(vault::platform::delete_secret(std::string(sync_engine::kAccountKeyEntry)));
    auto missing = call("runbook_approval_request", request_args());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.field(), "runbook_approval") << missing.text;
    // Signed out: no token.
    ASSERT_TRUE(vault::platform::delete_secret(account::kTokenReference));
    auto no_token = call("runbook_approval_request", request_args());
    ASSERT_FALSE(no_token.ok);
    EXPECT_EQ(no_token.code(), "account.required") << no_token.text;
    ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, "tok-a"));
    // No organisation: no document at all.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("DELETE FROM commercial_state"));
    }
    auto signed_out = call("runbook_approval_request", request_args());
    ASSERT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.code(), "validation.invalid_value") << signed_out.text;
    EXPECT_EQ(signed_out.message(),
              "Runbook approvals need an organization account on this device.");
}

TEST_F(ApprovalRequest, PlanBuildingRules) {
    auto& s = *state;
    using commands::approvals::build_plan;
    auto missing = build_plan(s, "r1", {"s1", "ghost"}, {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "internal.unexpected");
    auto fifty =
        build_plan(s, "r1", std::vector<std::string>(50, "s1"), {}, std::nullopt, std::nullopt);
    EXPECT_TRUE(fifty) << fifty.error().message();

    // A padded cron is the same plan as the trimmed one.
    const auto padded = runbook_approval::ApprovalPurpose{
        runbook_approval::ApprovalPurpose::Kind::schedule, " 0 2 * * * ", true, true};
    const auto trimmed = runbook_approval::ApprovalPurpose::schedule("0 2 * * *", true, true);
    auto a = build_plan(s, "r1", {"s1"}, {}, padded, std::nullopt);
    auto b = build_plan(s, "r1", {"s1"}, {}, trimmed, std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->plan.hash(), b->plan.hash());
    EXPECT_EQ(a->plan.purpose.cron, "0 2 * * *");

    struct Level {
        const char* level;
        bool staging, production;
    };
    for (const Level& l :
         {Level{"off", false, false}, Level{"production", false, true}, Level{"all", true, true}}) {
        use_policy(l.level);
        auto st = build_plan(s, "r1", {"s1"}, {}, std::nullopt, std::nullopt);
        auto pr = build_plan(s, "r1", {"s1", "s2"}, {}, std::nullopt, std::nullopt);
        ASSERT_TRUE(st && pr);
        EXPECT_EQ(st->required, l.staging) << l.level;
        EXPECT_EQ(pr->required, l.production) << l.level;
    }
    // A runbook of this device has no reference in the organisation.
    auto ref = commands::approvals::shared_runbook_ref(s, kOrgId, "r1");
    ASSERT_TRUE(ref);
    EXPECT_FALSE(*ref);
    EXPECT_EQ(commands::approvals::query_component("a b&c/é"), "a%20b%26c%2F%C3%A9");
}

}  // namespace
}  // namespace klv::test
