// The AI actions' prompts and the reading of the model's replies: the input limits and secret
// refusals, the incident report, the reply object, the explain risk that never drops below our
// own, the runbook draft, and guided troubleshooting's plan and claims.

#include "ai/assistant/actions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai/assistant/troubleshoot.hpp"
#include "operations/incidents/recent.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::test {
namespace {

using json = nlohmann::json;
namespace aa = ai_actions;
namespace ts = ai_actions::troubleshoot;

constexpr std::string_view kStored = "hunter2-stored-credential";

class Actions : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::register_secret(kStored);
        incidents::testing::forget_recipes();
    }
    void TearDown() override {
        redaction::testing::reset();
        incidents::testing::forget_recipes();
    }
    static std::string refusal(const DomainError& e) {
        return e.context().at("field") + ": " + e.message();
    }
};

std::string chars(std::size_t n) {
    return std::string(n, 'a');
}

TEST_F(Actions, TheFixedPromptsKeepTheirLengths) {
    EXPECT_EQ(aa::kExplainPrompt.size(), 510u);
    EXPECT_EQ(aa::kRunbookPrompt.size(), 630u);
    EXPECT_EQ(aa::kIncidentPrompt.size(), 332u);
    EXPECT_EQ(ts::kPlanPrompt.size(), 1190u);
    EXPECT_EQ(ts::kAnswerPrompt.size(), 823u);
}

TEST_F(Actions, TypedTextIsCheckedForLengthThenRefusedWhenItHoldsASecret) {
    const std::string stored(kStored);
    const struct {
        aa::Action action;
        std::string expected;  // "ok" or the refusal
    } cases[] = {
        {aa::Explain{.command = "   "},
         "command: select or type a command of at most 4000 characters"},
        {aa::Explain{.command = " " + chars(4000) + " "}, "ok"},
        {aa::Explain{.command = chars(4001)},
         "command: select or type a command of at most 4000 characters"},
        {aa::Explain{.command = "mysql -psecret x" + chars(4000)},
         "command: select or type a command of at most 4000 characters"},
        {aa::Explain{.command = "mysql -psecret x"},
         "command: it holds a password, key or token, so it is not sent"},
        {aa::Explain{.command = "ls\necho " + stored},
         "command: it holds a password, key or token, so it is not sent"},
        {aa::Runbook{.description = chars(2000)}, "ok"},
        {aa::Runbook{.description = chars(2001)},
         "description: describe the runbook in at most 2000 characters"},
        {aa::Runbook{.description = "reset the password " + stored},
         "description: it holds a password, key or token, so it is not sent"},
        {aa::TroubleshootPlan{.question = chars(1000)}, "ok"},
        {aa::TroubleshootPlan{.question = chars(1001)},
         "question: ask a question of at most 1000 characters"},
        {aa::TroubleshootPlan{.question = " "},
         "question: ask a question of at most 1000 characters"},
    };
    for (const auto& c : cases) {
        auto prompt = std::visit(
            [](const auto& a) -> aa::Outcome<aa::Prompt> {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, aa::Explain>) return aa::explain_prompt(a);
                if constexpr (std::is_same_v<T, aa::Runbook>) return aa::runbook_prompt(a);
                if constexpr (std::is_same_v<T, aa::TroubleshootPlan>) return ts::plan_prompt(a);
                return std::unexpected(DomainError::internal("not in this table"));
            },
            c.action);
        EXPECT_EQ(prompt ? "ok" : refusal(prompt.error()), c.expected) << c.expected;
    }
}

TEST_F(Actions, TheExplainMessageNamesOnlyListedShellsAndFamilies) {
    auto p = aa::explain_prompt({.command = " ls -la ", .shell = "zsh", .os_family = "linux"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->user_message, R"({"command":"ls -la","os_family":"linux","shell":"zsh"})");
    EXPECT_EQ(p->effort, "low");
    EXPECT_EQ(p->token_limit, 4096u);
    p = aa::explain_prompt({.command = "ls", .shell = "bash", .os_family = "Linux"});
    EXPECT_EQ(p->user_message, R"({"command":"ls","os_family":null,"shell":null})");
    auto plan = ts::plan_prompt({.question = " why is the disk full? "});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->user_message, R"({"question":"why is the disk full?"})");
}

TEST_F(Actions, TheIncidentReportKeepsTheLast200EntriesAndHidesSecretsItemByItem) {
    incidents::IncidentDetail detail;
    detail.incident.title = "disk\nfull\there";
    detail.incident.severity = "high";
    detail.incident.status = "mitigated";
    detail.incident.started_at = "2025-06-04T12:00:00Z";
    detail.incident.mitigated_at = "2025-06-04T13:00:00Z";
    for (int n = 0; n < 250; ++n)
        detail.timeline.push_back({.id = fmt::format("e{}", n),
                                   .kind = "note",
                                   .at = fmt::format("t{}", n),
                                   .summary = fmt::format("entry {}", n)});
    detail.timeline[249].verdict = "fail";
    detail.timeline[248].summary = "token " + std::string(kStored);
    detail.timeline[247].summary = chars(600) + "\x01";
    const auto p = aa::incident_prompt(detail);
    const std::string head =
        "Title: disk full here\nSeverity: high\nStatus: mitigated\nStarted: "
        "2025-06-04T12:00:00Z\nMitigated: 2025-06-04T13:00:00Z\nTimeline:\nt50 note: entry 50\n";
    EXPECT_EQ(p.user_message.substr(0, head.size()), head);
    EXPECT_EQ(p.user_message.find("t49 "), std::string::npos);
    EXPECT_TRUE(p.user_message.ends_with(
        "\nt247 note: " + chars(500) + "\nt248 note: (hidden: it holds a password, key or token)" +
        "\nt249 note (fail): entry 249"));
    EXPECT_EQ(std::count(p.user_message.begin(), p.user_message.end(), '\n'), 5 + 200);
}

TEST_F(Actions, TheReplyObjectIsTheSpanFromTheFirstBraceToTheLast) {
    const struct {
        std::string reply;
        std::optional<json> object;
    } cases[] = {
        {R"(Here: {"a": 1} done.)", json{{"a", 1}}},
        {R"({"a": 1} and {"b": 2})", std::nullopt},
        {"} then {", std::nullopt},
        {"no braces", std::nullopt},
        {R"({"a": {"b": [1, 2]}})", json{{"a", {{"b", {1, 2}}}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(aa::reply_object(c.reply), c.object) << c.reply;
}

TEST_F(Actions, TheExplainRiskIsNeverBelowOurOwn) {
    const std::string reply = R"({"summary":"Lists files.","risk":"LOW","privileges":"none"})";
    const struct {
        std::string reply, command;
        std::optional<aa::Risk> model;
        aa::Risk local, risk;
        std::string summary;
    } cases[] = {
        {reply, "ls -la", aa::Risk::low, aa::Risk::low, aa::Risk::low, "Lists files."},
        {reply, "rm -rf /srv/old-logs", aa::Risk::low, aa::Risk::high, aa::Risk::high,
         "Lists files."},
        {R"({"summary":"x","risk":"critical"})", "ls", std::nullopt, aa::Risk::low, aa::Risk::low,
         "x"},
        {R"({"summary":"x","risk":" high"})", "ls", std::nullopt, aa::Risk::low, aa::Risk::low,
         "x"},
        {R"({"summary":"x","risk":"high"})", "ls", aa::Risk::high, aa::Risk::low, aa::Risk::high,
         "x"},
        {"  It lists files.  ", "ls", std::nullopt, aa::Risk::low, aa::Risk::low,
         "It lists files."},
        {R"(So {"summary":5,"risk":"medium"})", "ls", aa::Risk::medium, aa::Risk::low,
         aa::Risk::medium, R"(So {"summary":5,"risk":"medium"})"},
        {reply, "sudo !!", aa::Risk::low, aa::Risk::medium, aa::Risk::medium, "Lists files."},
    };
    for (const auto& c : cases) {
        auto a = aa::explanation(c.reply, c.command);
        EXPECT_EQ(a.model_risk, c.model) << c.reply << " / " << c.command;
        EXPECT_EQ(a.local_risk, c.local) << c.command;
        EXPECT_EQ(a.risk, c.risk) << c.command;
        EXPECT_EQ(a.summary, c.summary);
    }
    EXPECT_EQ(aa::explanation(reply, "ls").privileges, "none");
    EXPECT_EQ(aa::explanation("plain", "ls").privileges, "");
}

TEST_F(Actions, LongRepliesAreMaskedBeforeTheyAreCut) {
    // A secret across the 8000-character cut is masked whole, never left half visible.
    const std::string reply = chars(7990) + std::string(kStored) + chars(100);
    for (const auto& summary :
         {aa::explanation(reply, "ls").summary, aa::incident_summary(reply).summary}) {
        EXPECT_EQ(summary.find("hunter"), std::string::npos);
        EXPECT_TRUE(summary.starts_with(chars(7990) + "••••••"));
    }
    EXPECT_EQ(aa::incident_summary(chars(9000)).summary, chars(8000));
}

TEST_F(Actions, ADraftIsTheBareValidatedDocument) {
    const std::string doc =
        "name: Check disk\ndescription: d\ntarget_os: linux\nsteps:\n  - name: df\n    command: df "
        "-h";
    EXPECT_EQ(aa::runbook_draft("```yaml\n" + doc + "\n```")->yaml, doc);
    EXPECT_EQ(aa::runbook_draft("  " + doc + "  ")->yaml, doc);
    auto empty = aa::runbook_draft("```yaml");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().context().at("field"), "content_yaml");
    EXPECT_TRUE(empty.error().message().starts_with("the drafted runbook is not valid ("));
    EXPECT_TRUE(empty.error().message().ends_with("); nothing was opened"));
    auto unsafe = aa::runbook_draft(doc + "\nauto_safe: true");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().message(),
              "the drafted runbook is not valid (it may not set auto_safe); nothing was opened");
    auto invalid = aa::runbook_draft("name: x\nsteps: 5");
    ASSERT_FALSE(invalid);
    EXPECT_NE(invalid.error().message().find("steps"), std::string::npos)
        << invalid.error().message();
}

TEST_F(Actions, APlanKeepsThreeCatalogueChecksAndRefusesTheRest) {
    const struct {
        std::string reply;
        std::vector<aa::Check> checks;
        std::vector<std::string> refused;
    } cases[] = {
        {R"({"checks":[{"recipe":"disk_full","target":""},{"recipe":"port_unreachable","target":8080},)"
         R"({"recipe":"high_cpu"}]})",
         {{"disk_full", ""}, {"port_unreachable", "8080"}, {"high_cpu", ""}},
         {}},
        {R"({"checks":[{"recipe":"disk_full"},{"recipe":"high_cpu"},{"recipe":"high_memory"},)"
         R"({"recipe":"clock_drift"},{"recipe":"http_502"}]})",
         {{"disk_full", ""}, {"high_cpu", ""}, {"high_memory", ""}},
         {R"({"recipe":"clock_drift"})", R"({"recipe":"http_502"})"}},
        {R"({"checks":[{"recipe":"disk_full"},{"recipe":"disk_full","target":null}]})",
         {{"disk_full", ""}},
         {}},
        {R"({"checks":[{"recipe":"high_cpu"},{"recipe":"high_memory"},{"recipe":"clock_drift"},)"
         R"({"recipe":"high_cpu"}]})",
         {{"high_cpu", ""}, {"high_memory", ""}, {"clock_drift", ""}},
         {R"({"recipe":"high_cpu"})"}},
        {R"({"checks":[{"recipe":"disk_full","why":"full"},{"recipe":"rm_rf"},)"
         R"({"recipe":"service_down"},{"recipe":"dns_failure","target":true}]})",
         {},
         {R"({"recipe":"disk_full","why":"full"})", R"({"recipe":"rm_rf"})",
          R"({"recipe":"service_down"})", R"({"recipe":"dns_failure","target":true})"}},
        {"I would look at the disk.", {}, {}},
    };
    for (const auto& c : cases) {
        auto plan = ts::checks(c.reply);
        EXPECT_EQ(plan.checks, c.checks) << c.reply;
        EXPECT_EQ(plan.refused, c.refused) << c.reply;
    }
    // A refused text is masked before it is cut to 200 characters.
    auto long_refusal =
        ts::checks(R"({"checks":[{"recipe":")" + chars(180) + std::string(kStored) + R"("}]})");
    ASSERT_EQ(long_refusal.refused.size(), 1u);
    EXPECT_EQ(long_refusal.refused[0].find("hunter"), std::string::npos);
}

incidents::RecipeRecord run(std::string id, std::string server, std::vector<std::string> probes) {
    incidents::RecipeRecord r{
        .recipe_run_id = std::move(id), .server_id = std::move(server), .recipe = "disk_full"};
    for (auto& p : probes)
        r.evidence.push_back({.probe = p,
                              .command = "df -h",
                              .exit_code = 0,
                              .output = "out " + p,
                              .verdict = diagnostic_recipes::Verdict::fail,
                              .detail = "d\t" + p});
    return r;
}

TEST_F(Actions, TheAnswerPromptNumbersTheEvidenceOfEachRunOnce) {
    auto first = run("r1", "s1", {"df", "du"});
    first.causes.push_back(
        {.id = "full", .detail = "full", .supporting = {"df", "gone"}, .against = {"du"}});
    first.evidence[1].output = "password=" + std::string(kStored);
    incidents::remember_recipe(first);
    incidents::remember_recipe(run("r2", "s1", {"df", "inodes"}));
    incidents::remember_recipe(run("r3", "s2", {"df"}));
    incidents::remember_recipe(run("empty", "s1", {}));
    for (int n = 0; n < 6; ++n)
        incidents::remember_recipe(run(fmt::format("m{}", n), "s1", {"df"}));

    auto p =
        ts::answer_prompt({.server_id = "s1", .question = "why?", .run_ids = {"r1", "r2", "r1"}});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->cited.size(), 4u);
    EXPECT_EQ(p->cited[2], (aa::Cited{"e3", "r2", "df"}));
    const json message = json::parse(p->user_message);
    EXPECT_EQ(message["evidence"][0].dump(),
              R"({"command":"df -h","detail":"d df","exit_code":0,"id":"e1","output":"out df",)"
              R"("probe":"df","recipe":"disk_full","target":"","verdict":"fail"})");
    EXPECT_EQ(message["evidence"][1]["output"], "(hidden: it holds a password, key or token)");
    EXPECT_EQ(message["findings"].dump(),
              R"([{"against":["e2"],"cause":"full","detail":"full","recipe":"disk_full",)"
              R"("supporting":["e1"]}])");
    EXPECT_EQ(message.begin().key(), "evidence");

    const struct {
        aa::Troubleshoot action;
        std::string refusal;
    } refused[] = {
        {{.server_id = "s1", .question = "q", .run_ids = {"m0", "m1", "m2", "m3", "m4", "m5"}},
         "run_ids: run between one and five diagnostic recipes first"},
        {{.server_id = "s1", .question = "q", .run_ids = {}},
         "run_ids: run between one and five diagnostic recipes first"},
        {{.server_id = "s1", .question = "q", .run_ids = {"r1", "r3"}},
         "run_ids: these diagnoses ran on another server"},
        {{.server_id = "s1", .question = "q", .run_ids = {"empty"}},
         "run_ids: these diagnoses found no evidence to answer from"},
        {{.server_id = "s1", .question = "q", .run_ids = {"r1", "gone"}},
         "recipe_run_id: that diagnosis is no longer available; run the recipe again"},
        {{.server_id = "s1", .question = "", .run_ids = {"r1"}},
         "question: ask a question of at most 1000 characters"},
    };
    for (const auto& c : refused) {
        auto r = ts::answer_prompt(c.action);
        EXPECT_EQ(r ? "ok" : refusal(r.error()), c.refusal);
    }
}

TEST_F(Actions, ClaimsMustCiteOfferedEvidence) {
    const std::vector<aa::Cited> cited = {
        {"e1", "r1", "df"}, {"e2", "r1", "du"}, {"e3", "r2", "df"}, {"e4", "r2", "inodes"}};
    auto a = ts::answer(
        R"({"claims":[{"text":"full","evidence":["e1","e1",3]},{"text":"x","evidence":["e9"]},)"
        R"({"text":"y","evidence":[]},{"text":"  ","evidence":["e2"]},{"text":"z"}],)"
        R"("fix":"free space"})",
        cited);
    EXPECT_EQ(a.claims, (std::vector<aa::Claim>{{"full", {"e1"}}}));
    EXPECT_EQ(a.unsupported, 4u);
    EXPECT_EQ(a.fix, "free space");
    EXPECT_EQ(a.evidence, cited);

    json many = json::array();
    for (int n = 0; n < 15; ++n)
        many.push_back({{"text", fmt::format("c{}", n)}, {"evidence", {"e2"}}});
    a = ts::answer(json{{"claims", many}, {"fix", "rotate " + std::string(kStored)}}.dump(), cited);
    EXPECT_EQ(a.claims.size(), 12u);
    EXPECT_EQ(a.unsupported, 3u);
    EXPECT_EQ(a.fix, "");

    a = ts::answer("The disk is full.", cited);
    EXPECT_TRUE(a.claims.empty());
    EXPECT_EQ(a.unsupported, 1u);
    EXPECT_EQ(a.evidence.size(), 4u);
    EXPECT_EQ(ts::answer("  ", cited).unsupported, 0u);
}

}  // namespace
}  // namespace klv::test
