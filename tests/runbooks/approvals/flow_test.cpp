// Two devices in one process, each with its own database and AppState, against one fake account
// service that keeps approvals as the real one would: the requester asks, the approver opens and
// decides on the other device, and the requester's refresh verifies each decision before its
// gate lets the run or the schedule go. The process's memory keyring holds one device's token and
// account key at a time, swapped between the devices' turns.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "runbooks/approvals/approvals.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/execution/approval_decision.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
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
namespace approvals = commands::approvals;

constexpr const char* kApprover = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kInvented = "deadbeef-0000-4000-8000-000000000001";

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

struct Device {
    std::string user, token;
    AccountKeyPair pair = new_pair();
    TempDir dir;
    std::shared_ptr<AppState> state;
};

class ApprovalFlow : public DispatchTest {
  protected:
    void SetUp() override {
        account::testing::set_built_in(fake_.origin(), org_.key().public_pem());
        ASSERT_NO_FATAL_FAILURE(open_state());
        dispatch::CommandTable table;
        runbook_commands::register_commands(table);
        approval_commands::register_commands(table);
        serve(std::move(table));
        a_.state = state;
        b_.state = open_app_state(b_.dir);
        ASSERT_TRUE(b_.state);
        set_locked(*b_.state, false);
        fake_.enable_approvals();
        for (Device* d : {&a_, &b_}) {
            fake_.add_account({.user_id = d->user,
                               .email = d->user + "@example.com",
                               .device_of_token = {{d->token, "device of " + d->user}},
                               .extra_claims = {{"organization",
                                                 {{"id", kOrgId}, {"team", {{"id", kTeamId}}}}}}});
            fake_.set_public_key(d->user, b64(d->pair.public_key));
            auto db = d->state->db.lock();
            json org = OrgPolicy::organization({{"execution.runbook_approval", "all"}}, "member");
            org_.store(*db, org_.claims(*db, {{"subject", d->user}, {"organization", org}}));
            ASSERT_TRUE(
                sync_store::bind(*db, {d->user, "vault-" + d->user, 1, b64(d->pair.public_key),
                                       std::vector<std::uint8_t>(72, 7)}));
        }
        {
            auto db = a_.state->db.lock();
            ASSERT_TRUE(
                db->exec("INSERT INTO servers (id, name, host, username, environment, created_at, "
                         "updated_at) VALUES ('s1', 'one', 'h1', 'ops', 'Production', 't', 't')"));
        }
        turn(a_);
        auto saved =
            call("runbook_save",
                 {{"id", "r1"}, {"name", "Patch"}, {"description", ""}, {"contentYaml", kYaml}});
        ASSERT_TRUE(saved.ok) << saved.text;
    }
    void TearDown() override { account::testing::set_built_in(std::nullopt, std::nullopt); }
    // The keyring holds this device's token and account key now.
    void turn(Device& d) {
        ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, d.token));
        const sync_secrets::OsSecrets secrets;
        ASSERT_TRUE(sync_engine::store_account(secrets, d.pair.secret.span()));
    }
    std::string request(const json& purpose = nullptr) {
        json args = {{"runbookId", "r1"}, {"serverIds", {"s1"}}, {"approverUserId", kApprover}};
        if (!purpose.is_null()) args["purpose"] = purpose;
        auto sent = call("runbook_approval_request", args);
        EXPECT_TRUE(sent.ok) << sent.text;
        return sent.ok ? sent.value["id"].get<std::string>() : "";
    }
    std::string cached_status(const std::string& id) {
        auto db = a_.state->db.lock();
        auto q = db->prepare("SELECT status FROM runbook_approvals WHERE id = ?1");
        EXPECT_TRUE(q && q->bind(1, id));
        return q->step().value_or(false) ? q->column_text(0) : "";
    }
    runbook_approval::ApprovalPlan plan(const std::optional<runbook_approval::ApprovalPurpose>& p) {
        auto built = approvals::build_plan(*a_.state, "r1", {"s1"}, {}, p, std::nullopt);
        EXPECT_TRUE(built);
        return built->plan;
    }
    // Nothing when the gate lets the use through, else its reason.
    std::string gate(const runbook_approval::ApprovalPlan& p, runbook_approval::ApprovalUse use) {
        auto db = a_.state->db.lock();
        auto passed = runbook_approval::require(*db, runbook_approval::kLevelAll, p, use);
        return passed ? "" : passed.error().message();
    }
    // A decision sealed by someone with a key of their own, put in the service's record.
    void forge(const std::string& id, const std::string& user, const AccountKeyPair& key) {
        const auto a = fake_.approval(id);
        const std::string bytes =
            runbook_approval::to_bytes({id, a["plan_hash"].get<std::string>(), "approve"});
        auto sealed = vault_crypto::payload::seal_payload(key, a_.pair.public_key,
                                                          {"runbook-decision", id, a_.user, user},
                                                          vault_crypto::bytes_of(bytes));
        ASSERT_TRUE(sealed);
        fake_.patch_approval(
            id, {{"status", "approved"},
                 {"decided_by", {{"user_id", user}, {"public_key", b64(key.public_key)}}},
                 {"decision_signature", b64(*sealed)}});
    }

    vault::platform::ScopedMemoryKeyring keyring_;
    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    OrgPolicy org_;
    Device a_{test::kUserId, "tok-a"};
    Device b_{kApprover, "tok-b"};
};

TEST_F(ApprovalFlow, TheApproverDecidesOnTheirDeviceAndTheRequesterVerifies) {
    const json schedule = {{"kind", "schedule"},
                           {"cron", "0 2 * * *"},
                           {"allow_unattended_confirmations", false},
                           {"allow_production", true}};
    const auto run_plan = plan(std::nullopt);
    const auto schedule_plan =
        plan(runbook_approval::ApprovalPurpose::schedule("0 2 * * *", false, true));
    EXPECT_EQ(gate(run_plan, runbook_approval::ApprovalUse::start),
              "Blocked by your organization's policy: this run needs a second person's approval "
              "of this exact plan; request one first");
    const std::string run_id = request();
    const std::string schedule_id = request(schedule);
    EXPECT_EQ(cached_status(run_id), "pending");
    EXPECT_NE(gate(run_plan, runbook_approval::ApprovalUse::start).find("still pending"),
              std::string::npos);

    // The approver's device: the plan opens there, and only there.
    turn(b_);
    auto& b = *b_.state;
    auto listed = approvals::runbook_approvals_list(b);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->size(), 2u);
    std::string upper = run_id;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(ch));
    auto opened = approvals::runbook_approval_open(b, upper);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->plan.hash(), run_plan.hash());
    EXPECT_EQ(opened->plan.targets.at(0).host, "h1");
    EXPECT_EQ(fake_.requests().back().path,
              "/v1/orgs/" + std::string(kOrgId) + "/runbook-approvals/" + run_id)
        << "the id reaches the path in its canonical form";
    auto approved = approvals::runbook_approval_decide(b, run_id, true, opened->plan.hash());
    ASSERT_TRUE(approved) << approved.error().message();
    EXPECT_EQ((*approved)["status"], "approved");
    auto s_opened = approvals::runbook_approval_open(b, schedule_id);
    ASSERT_TRUE(s_opened) << s_opened.error().message();
    EXPECT_EQ(s_opened->plan.purpose.cron, "0 2 * * *");
    ASSERT_TRUE(approvals::runbook_approval_decide(b, schedule_id, false, s_opened->plan.hash()));
    // The requester was pinned on the approver's device by the first decision.
    {
        auto db = b.db.lock();
        auto pinned = team_store::pinned_key(*db, a_.user);
        ASSERT_TRUE(pinned && *pinned);
    }
    // Nothing of the approver's device is cached as its own.
    {
        auto db = b.db.lock();
        EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM runbook_approvals"), 0);
    }

    // Back on the requester's device: the refresh verifies, the gate lets the run go and
    // refuses the denied schedule.
    turn(a_);
    auto status = call("runbook_approval_status", {{"runbookId", "r1"}, {"serverIds", {"s1"}}});
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_TRUE(status.value["required"].get<bool>());
    EXPECT_EQ(status.value["plan_hash"], run_plan.hash());
    EXPECT_EQ(status.value["approval"]["id"], run_id);
    EXPECT_EQ(cached_status(run_id), "approved");
    EXPECT_EQ(cached_status(schedule_id), "denied");
    EXPECT_EQ(gate(run_plan, runbook_approval::ApprovalUse::start), "");
    EXPECT_EQ(gate(schedule_plan, runbook_approval::ApprovalUse::schedule),
              "Blocked by your organization's policy: the approval request for this exact plan "
              "was denied");
    // A second refresh keeps the run's binding to its approval.
    std::string started;
    {
        auto db = a_.state->db.lock();
        auto q = db->prepare("SELECT run_started_at FROM runbook_approvals WHERE id = ?1");
        ASSERT_TRUE(q && q->bind(1, run_id) && q->step().value_or(false));
        started = q->column_optional_text(0).value_or("");
    }
    EXPECT_FALSE(started.empty());
    ASSERT_TRUE(call("runbook_approvals_list").ok);
    {
        auto db = a_.state->db.lock();
        auto q = db->prepare("SELECT run_started_at FROM runbook_approvals WHERE id = ?1");
        ASSERT_TRUE(q && q->bind(1, run_id) && q->step().value_or(false));
        EXPECT_EQ(q->column_optional_text(0).value_or(""), started);
    }
}

TEST_F(ApprovalFlow, DecisionsThisDeviceCannotProveStayUnverified) {
    const auto run_plan = plan(std::nullopt);
    const std::string unverified_reason =
        "Blocked by your organization's policy: the approval for this exact plan does not carry "
        "a valid signature from the approver; ask for a new one";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> tamper;
    };
    const AccountKeyPair invented = new_pair();
    const AccountKeyPair replaced = new_pair();
    const Case cases[] = {
        {"the service says approved, nobody sealed anything",
         [&](const std::string& id) {
             fake_.patch_approval(id, {{"status", "approved"}});
         }},
        {"a decision by a person the service made up",
         [&](const std::string& id) { forge(id, kInvented, invented); }},
        {"a decision the service sealed with a person and key of its own making",
         [&](const std::string& id) { fake_.forge_decision(id); }},
        {"the approver's key changed at the service after the request",
         [&](const std::string& id) { forge(id, kApprover, replaced); }},
        {"a request this device did not send",
         [&](const std::string& id) {
             forge(id, kApprover, b_.pair);
             auto db = a_.state->db.lock();
             ASSERT_TRUE(db->exec("DELETE FROM runbook_approvals"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = request();
        c.tamper(id);
        auto listed = call("runbook_approvals_list");
        ASSERT_TRUE(listed.ok);
        EXPECT_EQ(cached_status(id), "unverified");
        for (const auto& item : listed.value["approvals"])
            if (item["id"] == id) {
                EXPECT_EQ(item["status"], "unverified") << "as the page shows it";
            }
        EXPECT_EQ(gate(run_plan, runbook_approval::ApprovalUse::start), unverified_reason);
        auto db = a_.state->db.lock();
        ASSERT_TRUE(db->exec("DELETE FROM runbook_approvals"));
    }
    // Verification pins nobody.
    auto db = a_.state->db.lock();
    auto pinned = team_store::pin(*db, kInvented);
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(*pinned);
}

TEST_F(ApprovalFlow, OpeningRefusals) {
    const std::string id = request();
    turn(b_);
    auto& b = *b_.state;
    struct Case {
        const char* what;
        json patch;
        std::string id, field, message;
    };
    const std::string hash = fake_.approval(id)["plan_hash"];
    std::string off_by_one = hash;
    off_by_one[0] = off_by_one[0] == 'a' ? 'b' : 'a';
    const Case cases[] = {
        {"not a UUID", json::object(), "nope", "approval_id", "invalid approval id"},
        {"a hash off by one character",
         {{"plan_hash", off_by_one}},
         id,
         "runbook_approval",
         "this request could not be opened; ask for a new one"},
        {"a runbook_ref of another runbook",
         {{"plan_hash", hash}, {"runbook_ref", "r2"}},
         id,
         "runbook_approval",
         "this request names a shared runbook other than the one in its plan; ask for a new one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.patch_approval(id, c.patch);
        auto opened = approvals::runbook_approval_open(b, c.id);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().context().at("field"), c.field);
        EXPECT_EQ(opened.error().message(), c.message);
    }
    // Letter case aside the reference names the plan's runbook; a number names nothing.
    for (const json& ref : {json("R1"), json(7)}) {
        fake_.patch_approval(id, {{"runbook_ref", ref}});
        EXPECT_TRUE(approvals::runbook_approval_open(b, id)) << ref.dump();
    }
    // Not the chosen approver: the requester's own device holds no sealed copy for itself.
    turn(a_);
    auto mine = approvals::runbook_approval_open(*a_.state, id);
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().message(), "this request was not sent to you");

    // The decision seals the command's hash, and "deny" in body and record.
    turn(b_);
    fake_.clear_requests();
    ASSERT_TRUE(approvals::runbook_approval_decide(b, id, false, off_by_one));
    const auto sent = fake_.requests().back();
    const auto body = json::parse(sent.body);
    EXPECT_EQ(body["decision"], "deny");
    EXPECT_EQ(body["plan_hash"], off_by_one);
    auto sealed = base64::decode(body["decision_signature"].get<std::string>(), true);
    ASSERT_TRUE(sealed);
    auto record = vault_crypto::payload::open_payload(
        a_.pair, b_.pair.public_key, {"runbook-decision", id, a_.user, b_.user}, *sealed);
    ASSERT_TRUE(record);
    EXPECT_EQ(std::string(record->begin(), record->end()),
              fmt::format(R"({{"approval_id":"{}","plan_hash":"{}","decision":"deny"}})", id,
                          off_by_one));
}

TEST_F(ApprovalFlow, ARequesterWhoseKeyChangedAtTheServiceCannotBeAnswered) {
    const std::string first = request();
    const std::string second = request();
    turn(b_);
    auto& b = *b_.state;
    auto opened = approvals::runbook_approval_open(b, first);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(approvals::runbook_approval_decide(b, first, true, opened->plan.hash()));
    // The approver's device pinned the requester's key with that decision; the service now
    // names another one.
    fake_.set_public_key(a_.user, b64(new_pair().public_key));
    fake_.clear_requests();
    auto refused = approvals::runbook_approval_decide(b, second, true, opened->plan.hash());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context().at("code"), "account_key_changed");
    for (const auto& r : fake_.requests())
        EXPECT_EQ(r.path.find("/decision"), std::string::npos) << "a decision was sent";
    EXPECT_EQ(fake_.approval(second)["status"], "pending");
}

TEST_F(ApprovalFlow, ServiceFaultsOnTheListLoseNothing) {
    const std::string id = request();
    const std::string path = "/v1/orgs/" + std::string(kOrgId) + "/runbook-approvals";
    struct Case {
        const char* what;
        ScriptedReply reply;
        std::string code, message;  // empty code: an empty list
    };
    const Case cases[] = {
        {"204", {.status = 204, .body = ""}, "", ""},
        {"white space", {.status = 200, .body = " \r\n\t "}, "", ""},
        {"a refusal with a code and no message",
         {.status = 403, .body = R"({"error":{"code":"org_suspended"}})"},
         "validation.invalid_value",
         "the account service refused the request"},
        {"a refusal with no body",
         {.status = 403, .body = ""},
         "validation.invalid_value",
         "the account service refused the request"},
        {"a 500 with an HTML page",
         {.status = 500,
          .body = "<html><body><h1>Internal Server Error</h1></body></html>",
          .content_type = "text/html"},
         "remote.operation_failed",
         ""},
        {"a reply over 128 KiB",
         {.body = R"({"approvals":[],"pad":")" + std::string(130 * 1024, 'x') + R"("})"},
         "",
         "commercial service response exceeded size limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.script("GET", path, c.reply);
        auto listed = call("runbook_approvals_list");
        if (c.code.empty() && c.message.empty()) {
            ASSERT_TRUE(listed.ok) << listed.text;
            EXPECT_TRUE(listed.value["approvals"].empty());
        } else {
            ASSERT_FALSE(listed.ok);
            if (!c.code.empty()) {
                EXPECT_EQ(listed.value["code"], c.code) << listed.text;
            }
            if (!c.message.empty()) {
                EXPECT_EQ(listed.value["message"], c.message) << listed.text;
            }
        }
        EXPECT_EQ(cached_status(id), "pending") << "the cached request is kept";
    }
}

TEST_F(ApprovalFlow, AnApprovedAnswerAtOnceStaysUnverified) {
    fake_.approve_at_once(true);
    const std::string id = request();
    ASSERT_TRUE(call("runbook_approvals_list").ok);
    EXPECT_EQ(cached_status(id), "unverified");
    EXPECT_EQ(gate(plan(std::nullopt), runbook_approval::ApprovalUse::start),
              "Blocked by your organization's policy: the approval for this exact plan does not "
              "carry a valid signature from the approver; ask for a new one");
}

TEST_F(ApprovalFlow, StatusWithoutARequirementAndADecisionWithoutARequester) {
    // Policy off: the status is answered from the plan alone.
    {
        auto db = a_.state->db.lock();
        json org = OrgPolicy::organization({{"execution.runbook_approval", "off"}}, "member");
        org_.store(*db, org_.claims(*db, {{"subject", a_.user}, {"organization", org}}));
    }
    fake_.clear_requests();
    auto status = call("runbook_approval_status", {{"runbookId", "r1"}, {"serverIds", {"s1"}}});
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_FALSE(status.value["required"].get<bool>());
    EXPECT_TRUE(status.value["approval"].is_null());
    EXPECT_TRUE(status.value["runbook_ref"].is_null());
    EXPECT_EQ(fake_.request_count(), 0u);
    {
        auto db = a_.state->db.lock();
        EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM runbook_approvals"), 0);
    }
    // A fetch without an approval leaves no requester key to seal to: nothing is sent.
    turn(b_);
    const std::string path = "/v1/orgs/" + std::string(kOrgId) +
                             "/runbook-approvals/c0ffee00-1111-4222-8333-000000000099";
    fake_.script("GET", path, {.body = "{}"});
    fake_.clear_requests();
    auto decided = approvals::runbook_approval_decide(*b_.state, "C0FFEE00111142228333000000000099",
                                                      true, std::string(64, 'a'));
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().message(), "this person has not turned on encrypted sync");
    ASSERT_EQ(fake_.requests().size(), 1u);
    EXPECT_EQ(fake_.requests()[0].path, path) << "the id reaches the path in its canonical form";
}

TEST(SignedDecision, StrictReader) {
    const std::string h(64, 'a');
    const std::string id = "c0ffee00-1111-4222-8333-444455556666";
    const std::pair<std::string, bool> cases[] = {
        {fmt::format(R"({{"approval_id":"{}","plan_hash":"{}","decision":"approve"}})", id, h),
         true},
        {fmt::format(R"(["{}","{}","approve"])", id, h), true},
        {fmt::format(R"({{"plan_hash":"{}","decision":"approve","approval_id":"{}"}})", h, id),
         true},
        {fmt::format(R"({{"approval_id":"{}","plan_hash":"{}"}})", id, h), false},
        {fmt::format(R"({{"approval_id":"{}","plan_hash":"{}","decision":"approve","x":1}})", id,
                     h),
         false},
        {fmt::format(R"({{"approval_id":"{}","approval_id":"{}","plan_hash":"{}","decision":"a"}})",
                     id, id, h),
         false},
        {fmt::format(R"({{"approval_id":"{}","plan_hash":"{}","decision":"approve"}} x)", id, h),
         false},
        {fmt::format(R"(["{}","{}"])", id, h), false},
        {fmt::format(R"(["{}","{}","approve","more"])", id, h), false},
        {fmt::format(R"(["{}","{}",1])", id, h), false},
    };
    for (const auto& [text, ok] : cases) {
        auto read = runbook_approval::read_decision(text);
        EXPECT_EQ(read.has_value(), ok) << text;
        if (ok) {
            EXPECT_EQ(runbook_approval::to_bytes(*read),
                      fmt::format(R"({{"approval_id":"{}","plan_hash":"{}","decision":"approve"}})",
                                  id, h));
        }
    }
}

}  // namespace
}  // namespace klv::test
