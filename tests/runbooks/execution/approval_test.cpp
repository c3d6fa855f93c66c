// The approval plan against an independent writer (Python's json.dumps and hashlib over plans
// built from the same descriptions), the plan reader's accepted and refused forms, and the gate
// over rows cached with `remember` in a real database file, on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "base/clock.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "runbooks/execution/approval_plan.hpp"
#include "store/database.hpp"
#include "support/org_policy.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::runbook_approval {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The plan of a description, built through for_purpose from a preview of its steps.
ApprovalPlan plan_of(const json& d) {
    runbooks::RunbookPreview preview;
    preview.spec.name = d["name"];
    if (d.contains("version")) preview.source_version = d["version"].get<std::uint32_t>();
    if (d.contains("on_failure"))
        preview.spec.on_failure =
            d["on_failure"] == "stop" ? models::OnFailure::stop : models::OnFailure::rollback;
    const json values = d.value("condition_values", json::object());
    for (const auto& [name, value] : values.items())
        preview.run_values[name] = value.get<std::string>();
    std::uint64_t i = 0;
    for (const auto& s : d["steps"]) {
        models::RunbookStep spec_step;
        runbooks::RunbookPreviewStep step;
        step.index = i++;
        step.name = spec_step.name = s["name"];
        step.command = spec_step.command = s["command"];
        step.requires_confirmation = s.value("requires_confirmation", false);
        if (s.contains("rollback")) step.rollback = {{s["rollback"].get<std::string>()}};
        if (s.contains("timeout_seconds")) step.timeout_seconds = s["timeout_seconds"];
        if (s.contains("id")) step.id = s["id"].get<std::string>();
        if (s.contains("when")) step.when = spec_step.when = s["when"].get<std::string>();
        step.continue_on_error = s.value("continue_on_error", false);
        preview.steps.push_back(step);
        preview.spec.steps.push_back(spec_step);
    }
    std::vector<models::Server> servers;
    for (const auto& s : d["servers"]) {
        models::Server server;
        server.id = s["id"];
        server.name = s["name"];
        server.host = s["host"];
        server.port = s["port"];
        server.username = s["username"];
        server.environment = s["environment"];
        server.tags = s.value("tags", std::vector<std::string>{});
        servers.push_back(server);
    }
    ApprovalPurpose purpose;
    if (d.contains("purpose"))
        purpose = ApprovalPurpose::schedule(d["purpose"]["cron"].get<std::string>(),
                                            d["purpose"]["allow_unattended_confirmations"],
                                            d["purpose"]["allow_production"]);
    return ApprovalPlan::for_purpose(d["runbook_id"].get<std::string>(), preview, servers, purpose);
}

json server(std::string id, std::vector<std::string> tags = {}, std::string env = "staging") {
    return {{"id", id},    {"name", "n-" + id}, {"host", id + ".example"},
            {"port", 22},  {"username", "ops"}, {"environment", env},
            {"tags", tags}};
}

json descriptions() {
    const json plain_step = {{"name", "check"}, {"command", "uptime"}};
    return json::array({
        // No version, no values, interactive: on_failure still written as null.
        {{"runbook_id", "r1"},
         {"name", "Plain"},
         {"servers", {server("a")}},
         {"steps", {plain_step}}},
        // Ids B, A, B; byte order puts B before a and a before ab.
        {{"runbook_id", "r2"},
         {"name", "Order"},
         {"version", 4},
         {"on_failure", "rollback"},
         {"servers", {server("B"), server("a"), server("ab"), server("B", {"x"}), server("A")}},
         {"steps", {plain_step}}},
        // A condition that reads tags: every target carries its tags, an empty list included.
        {{"runbook_id", "r3"},
         {"name", "Tags"},
         {"tags", true},
         {"servers", {server("s1", {"db", "eu"}), server("s2")}},
         {"steps",
          {{{"name", "db"}, {"command", "true"}, {"when", "target.tags contains \"db\""}},
           {{"name", "bad"}, {"command", "true"}, {"when", "target.tags contains"}}}}},
        // A condition that does not parse never brings tags; every step key.
        {{"runbook_id", "r4"},
         {"name", "Keys"},
         {"on_failure", "stop"},
         {"servers", {server("s1", {"db"})}},
         {"steps",
          {{{"name", "x"},
            {"command", "rm -rf '/tmp/a'"},
            {"requires_confirmation", true},
            {"rollback", "echo undo"},
            {"timeout_seconds", 0},
            {"id", "x"},
            {"when", "target.tags contains"},
            {"continue_on_error", true}}}}},
        // Condition values in byte order; a schedule with blanks around its cron.
        {{"runbook_id", "r5"},
         {"name", "Values"},
         {"condition_values", {{"zone", "eu"}, {"app", "<secret:pw>"}}},
         {"purpose",
          {{"kind", "schedule"},
           {"cron", "  0 3 * * 1 \t"},
           {"allow_unattended_confirmations", true},
           {"allow_production", false}}},
         {"servers", {server("s1")}},
         {"steps",
          {{{"name", "v"},
            {"command", "true"},
            {"when", "vars.zone == \"eu\" and vars.app != \"\""}}}}},
        // Texts: a tab, a quote, é, 0x1F, 0x7F, "/", a backslash and U+2028.
        {{"runbook_id", "r6/x"},
         {"name", "T\t\"é\x1f\x7f/\\\u2028\b\f\r\n"},
         {"servers", {server("s1", {}, "Production")}},
         {"steps", {{{"name", "é"}, {"command", "printf '\\x1f' / \x7f"}}}}},
    });
}

TEST(ApprovalPlan, BytesAndHashEqualAnIndependentWriter) {
    const json table = descriptions();
    auto oracle = test::run_process({"/usr/bin/python3", KLV_APPROVAL_PLAN_ORACLE},
                                    {.stdin_data = table.dump()});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const json expected = json::parse(oracle.out);
    ASSERT_EQ(expected.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        const auto plan = plan_of(table[i]);
        EXPECT_EQ(plan.to_bytes(), expected[i][0].get<std::string>());
        EXPECT_EQ(plan.hash(), expected[i][1].get<std::string>());
        // What is written reads back to the same bytes.
        auto read = read_plan(plan.to_bytes());
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->to_bytes(), plan.to_bytes());
    }
    EXPECT_EQ(plan_of(table[0]).to_bytes(),
              R"({"version":1,"runbook_id":"r1","runbook_name":"Plain","on_failure":null,)"
              R"("targets":[{"id":"a","name":"n-a","host":"a.example","port":22,"username":"ops",)"
              R"("environment":"staging"}],"steps":[{"name":"check","command":"uptime",)"
              R"("requires_confirmation":false,"rollback":null}]})");
    // Production in any letter case is production; the plan keeps the label as written.
    EXPECT_TRUE(plan_of(table[5]).targets_production());
    EXPECT_FALSE(plan_of(table[0]).targets_production());
}

TEST(ApprovalPlan, ReaderForms) {
    const std::string target =
        R"({"id":"a","name":"n","host":"h","port":22,"username":"u","environment":"e"})";
    const std::string step = R"({"name":"s","command":"c","requires_confirmation":false})";
    struct Case {
        std::string what;
        std::string bytes;
        bool ok;
        std::string error_has;
        ApprovalPurpose purpose = {};
    };
    const ApprovalPurpose nightly = ApprovalPurpose::schedule("0 3 * * *", true, false);
    const Case cases[] = {
        {"object with unknown keys",
         R"({"version":1,"runbook_id":"r","runbook_name":"n","x":[1,{}],"targets":[)" + target +
             R"(],"steps":[)" + step + "]}  \n",
         true, ""},
        {"array form, seven values", R"([1,"r","n",null,null,[)" + target + "],[" + step + "]]",
         true, ""},
        {"array form with a schedule",
         R"([1,"r","n",3,"stop",[)" + target + "],[" + step +
             R"(],{},["schedule","0 3 * * *",true,false]])",
         true, "", nightly},
        {"array form, six values", R"([1,"r","n",null,null,[]])", false, "9 elements"},
        {"missing steps", R"({"version":1,"runbook_id":"r","runbook_name":"n","targets":[]})",
         false, "steps"},
        {"repeated key",
         R"({"version":1,"version":1,"runbook_id":"r","runbook_name":"n",)"
         R"("targets":[],"steps":[]})",
         false, "duplicate"},
        {"trailing bytes",
         R"({"version":1,"runbook_id":"r","runbook_name":"n","targets":[],)"
         R"("steps":[]} x)",
         false, ""},
        {"interactive with a cron key",
         R"({"version":1,"runbook_id":"r","runbook_name":"n","targets":[],"steps":[],)"
         R"("purpose":{"cron":"x","kind":"interactive"}})",
         true, ""},
        {"schedule object",
         R"({"version":1,"runbook_id":"r","runbook_name":"n","targets":[],"steps":[],)"
         R"("purpose":{"kind":"schedule","cron":"0 3 * * *",)"
         R"("allow_unattended_confirmations":true,"allow_production":false}})",
         true, "", nightly},
        {"schedule with another key",
         R"({"version":1,"runbook_id":"r","runbook_name":"n","targets":[],"steps":[],)"
         R"("purpose":{"kind":"schedule","cron":"x","allow_unattended_confirmations":true,)"
         R"("allow_production":false,"note":1}})",
         false, "note"},
        {"schedule missing a flag",
         R"({"version":1,"runbook_id":"r","runbook_name":"n","targets":[],"steps":[],)"
         R"("purpose":{"kind":"schedule","cron":"x","allow_production":false}})",
         false, "allow_unattended_confirmations"},
        {"purpose without kind",
         R"({"version":1,"runbook_id":"r","runbook_name":"n","targets":[],"steps":[],)"
         R"("purpose":{}})",
         false, "kind"},
        {"unknown kind",
         R"({"version":1,"runbook_id":"r","runbook_name":"n","targets":[],"steps":[],)"
         R"("purpose":{"kind":"cron"}})",
         false, "interactive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = read_plan(c.bytes);
        if (!c.ok) {
            ASSERT_FALSE(plan);
            EXPECT_NE(plan.error().display().find(c.error_has), std::string::npos)
                << plan.error().display();
            continue;
        }
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_EQ(plan->purpose, c.purpose);
    }
}

// Rows cached with `remember` and judged by the gate, times on a manual clock.
class ApprovalGate : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
        // The signed-in user: the document names test::kUserId and the build has an origin.
        account::testing::set_built_in("https://account.example", org_.key().public_pem());
        org_.apply(*db_, json::object(), "member");
        json d = descriptions()[0];
        d["servers"] = {server("p1", {}, "Production")};
        plan_ = plan_of(d);
    }
    void TearDown() override { account::testing::set_built_in(std::nullopt, std::nullopt); }

    time::Clock::time_point at(std::chrono::seconds offset) const { return start_ + offset; }

    void remember_row(const std::string& id, const std::string& status,
                      std::optional<std::string> decided_by, std::chrono::seconds expires_in,
                      std::optional<std::string> approver = std::string(kApprover),
                      std::string requester = test::kUserId) {
        CachedApproval row{id,           plan_.hash(),          status,
                           requester,    std::move(decided_by), at(expires_in),
                           std::nullopt, std::move(approver)};
        ASSERT_TRUE(remember(*db_, row, clock_));
    }

    std::optional<std::string> run_started(const std::string& id) {
        auto q = db_->prepare("SELECT run_started_at FROM runbook_approvals WHERE id = ?1");
        EXPECT_TRUE(q);
        EXPECT_TRUE(q->bind(1, id));
        EXPECT_TRUE(q->step().value_or(false));
        return q->column_optional_text(0);
    }

    // Nothing when the gate lets the use through, else its reason.
    std::optional<std::string> gate(ApprovalUse use, int level = kLevelAll) {
        auto passed = require(*db_, level, plan_, use, clock_);
        if (passed) return std::nullopt;
        EXPECT_EQ(passed.error().code(), "policy.denied");
        EXPECT_EQ(passed.error().context().at("plan_hash"), plan_.hash());
        EXPECT_EQ(passed.error().context().at("policy"), "execution.runbook_approval");
        const std::string prefix = "Blocked by your organization's policy: ";
        EXPECT_TRUE(passed.error().message().starts_with(prefix));
        return passed.error().message().substr(prefix.size());
    }

    static constexpr const char* kApprover = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    static constexpr const char* kOther = "11111111-2222-4333-8444-555555555555";
    test::TempDir dir_;
    std::optional<database::Connection> db_;
    test::OrgPolicy org_;
    const time::Clock::time_point start_ =
        clock::Wall::time_point(std::chrono::sys_days(std::chrono::year_month_day(
            std::chrono::year(2026), std::chrono::month(3), std::chrono::day(1))));
    clock::testing::ManualClock clock_{start_};
    ApprovalPlan plan_;
};

constexpr const char* kNone =
    "this run needs a second person's approval of this exact plan; "
    "request one first";
constexpr const char* kExpired = "the approval for this exact plan has expired; request a new one";
constexpr const char* kSignature =
    "the approval for this exact plan does not carry a valid signature from the approver; ask for "
    "a new one";

TEST_F(ApprovalGate, LevelsAndTheUnattendedUse) {
    EXPECT_EQ(gate(ApprovalUse::start, kLevelOff), std::nullopt);
    EXPECT_EQ(gate(ApprovalUse::schedule, kLevelOff), std::nullopt);
    EXPECT_EQ(gate(ApprovalUse::start, kLevelProduction), kNone);  // "Production" counts
    EXPECT_EQ(gate(ApprovalUse::schedule),
              "only a plan approved for a schedule may run unattended");
    json d = descriptions()[0];
    auto staging = plan_of(d);
    EXPECT_TRUE(require(*db_, kLevelProduction, staging, ApprovalUse::start, clock_));
}

TEST_F(ApprovalGate, RowsAndReasons) {
    struct Row {
        std::string status;
        std::optional<std::string> decided_by;
        std::chrono::seconds expires_in;
        std::optional<std::string> approver = std::string(ApprovalGate::kApprover);
        std::string requester = test::kUserId;
    };
    struct Case {
        std::string what;
        std::vector<Row> rows;
        std::optional<std::string> reason;  // none: accepted
    };
    const std::string braced_approver = std::string("{") + kApprover + "}";
    const Case cases[] = {
        {"no rows", {}, kNone},
        {"approved by the chosen approver", {{"approved", kApprover, 1s}}, std::nullopt},
        {"the approver in braces and upper case",
         {{"approved", "{9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D}", 60s}},
         std::nullopt},
        {"at expiry exactly", {{"approved", kApprover, 0s}}, kExpired},
        {"someone other than the chosen approver", {{"approved", kOther, 60s}}, kSignature},
        {"no chosen approver known", {{"approved", kApprover, 60s, std::nullopt}}, kSignature},
        {"decided by the requester", {{"approved", test::kUserId, 60s}}, kExpired},
        {"decided by nobody", {{"approved", std::nullopt, 60s}}, kExpired},
        {"requested by another user", {{"approved", kApprover, 60s, kApprover, kOther}}, kNone},
        {"denied and pending",
         {{"denied", kApprover, 60s}, {"pending", std::nullopt, 60s}},
         "the approval request for this exact plan is still pending"},
        {"denied",
         {{"denied", kApprover, 60s}},
         "the approval request for this exact plan was denied"},
        {"unverified and expired",
         {{"approved", kApprover, -5s}, {"unverified", kApprover, 60s}},
         kSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db_->exec("DELETE FROM runbook_approvals"));
        int n = 0;
        for (const auto& r : c.rows)
            remember_row("a" + std::to_string(n++), r.status, r.decided_by, r.expires_in,
                         r.approver, r.requester);
        EXPECT_EQ(gate(ApprovalUse::start), c.reason);
    }
}

TEST_F(ApprovalGate, RunBindingAndItsWindow) {
    remember_row("a", "approved", kApprover, 7200s);
    // Rollback of a run never bound: refused even before expiry.
    EXPECT_EQ(gate(ApprovalUse::rollback), kExpired);
    clock_.advance(1h);  // one hour before expiry
    EXPECT_EQ(gate(ApprovalUse::start), std::nullopt);
    EXPECT_EQ(run_started("a"), "2026-03-01T01:00:00+00:00");
    // A refresh keeps the binding and the chosen approver.
    remember_row("a", "approved", kApprover, 7200s, std::nullopt);
    EXPECT_EQ(run_started("a"), "2026-03-01T01:00:00+00:00");
    clock_.advance(11h);
    EXPECT_EQ(gate(ApprovalUse::start), kExpired);
    EXPECT_EQ(gate(ApprovalUse::continue_), std::nullopt);
    EXPECT_EQ(gate(ApprovalUse::schedule),
              "only a plan approved for a schedule may run unattended");
    clock_.advance(2h);  // 13 hours after the binding
    EXPECT_EQ(gate(ApprovalUse::continue_), kExpired);
    clock_.advance(24h * 7);
    EXPECT_EQ(gate(ApprovalUse::rollback), std::nullopt);

    // Unreadable stored times: an expiry counts as past, a binding as absent.
    ASSERT_TRUE(
        db_->exec("UPDATE runbook_approvals SET expires_at = 'soon', run_started_at = 'x'"));
    EXPECT_EQ(gate(ApprovalUse::rollback), kExpired);
}

// The terms this device keeps: each reply is what the service says at that moment (its expiry
// as an offset from the start), each check a use of the approval at its moment. The service can
// shorten an approval but not lengthen it, an approval lets one run start, and a schedule's
// approval serves the schedule's runs.
TEST_F(ApprovalGate, TermsKeptOnThisDeviceAgainstWhatTheServiceSays) {
    struct Reply {
        std::chrono::seconds when, expires;
    };
    struct Check {
        std::chrono::seconds when;
        ApprovalUse use;
        std::optional<std::string> reason;  // none: let through
    };
    struct Case {
        std::string what;
        bool schedule;
        std::vector<Reply> replies;
        std::vector<Check> checks;
    };
    constexpr const char* kUsed =
        "the approval for this exact plan was used for a run already; request a new one";
    constexpr auto kYear = std::chrono::seconds(std::chrono::years(1));
    const Case cases[] = {
        {"expiry moved a year ahead by the service after it lapsed",
         false,
         {{0s, 3600s}, {7200s, kYear}},
         {{7300s, ApprovalUse::start, kExpired}}},
        {"a year named from the first reply on is held to a day",
         false,
         {{0s, kYear}},
         {{3600s, ApprovalUse::start, std::nullopt}, {25h, ApprovalUse::continue_, kExpired}}},
        {"expiry shortened, then named long again",
         false,
         {{0s, 7200s}, {60s, 1800s}, {120s, 7200s}},
         {{3600s, ApprovalUse::start, kExpired}}},
        {"a second run on a run-once approval",
         false,
         {{0s, 7200s}},
         {{60s, ApprovalUse::start, std::nullopt},
          {70s, ApprovalUse::continue_, std::nullopt},
          {80s, ApprovalUse::start, kUsed},
          {90s, ApprovalUse::rollback, std::nullopt}}},
        {"a schedule's runs, each unattended",
         true,
         {{0s, 3600s}},
         {{60s, ApprovalUse::schedule, std::nullopt},
          {120s, ApprovalUse::schedule, std::nullopt},
          {7200s, ApprovalUse::schedule, std::nullopt}}},
    };
    const ApprovalPlan interactive = plan_;
    json d = descriptions()[0];
    d["servers"] = {server("p1", {}, "Production")};
    d["purpose"] = {{"cron", "0 3 * * *"},
                    {"allow_unattended_confirmations", false},
                    {"allow_production", true}};
    const ApprovalPlan scheduled = plan_of(d);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db_->exec("DELETE FROM runbook_approvals"));
        plan_ = c.schedule ? scheduled : interactive;
        const std::string id = "t" + std::to_string(n++);
        for (const auto& r : c.replies) {
            clock_.set_wall(at(r.when));
            CachedApproval row{id,        plan_.hash(),  "approved",   test::kUserId,
                               kApprover, at(r.expires), std::nullopt, std::string(kApprover)};
            ASSERT_TRUE(remember(*db_, row, clock_));
        }
        for (const auto& check : c.checks) {
            clock_.set_wall(at(check.when));
            EXPECT_EQ(gate(check.use), check.reason) << "at " << check.when.count() << " s";
        }
    }
    plan_ = interactive;
}

TEST(ApprovalCache, ServiceObjects) {
    const json approval = {{"id", "q1"},
                           {"status", "approved"},
                           {"plan_hash", "h"},
                           {"expires_at", "2026-03-01T02:00:00+02:00"},
                           {"requester", {{"user_id", "u1"}, {"public_key", "k"}}},
                           {"decided_by", {{"user_id", "u2"}}}};
    auto verified = commands::approvals::cached(approval, true);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, "approved");
    EXPECT_EQ(verified->decided_by, "u2");
    EXPECT_EQ(verified->expires_at,
              clock::Wall::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)));
    EXPECT_EQ(commands::approvals::cached(approval, false)->status, "unverified");
    auto undecided = approval;
    undecided["decided_by"] = nullptr;
    undecided["status"] = "pending";
    EXPECT_EQ(commands::approvals::cached(undecided, false)->decided_by, std::nullopt);
    for (const char* key : {"id", "status", "plan_hash", "expires_at", "requester"}) {
        SCOPED_TRACE(key);
        auto lacking = approval;
        lacking.erase(key);
        EXPECT_FALSE(commands::approvals::cached(lacking, true));
    }
    auto bad_time = approval;
    bad_time["expires_at"] = "tomorrow";
    EXPECT_FALSE(commands::approvals::cached(bad_time, true));
    EXPECT_FALSE(commands::approvals::cached(json::array(), true));
}

}  // namespace
}  // namespace klv::runbook_approval
