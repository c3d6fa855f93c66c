// Previews of small runbooks: refusals in their order with field and message, what each step
// shows (masked secrets, destructive words inside quoted values, decisions, missing names), one
// whole preview compared as text, the confirm-all rule, host variables against targets, the
// values conditions read, the pure step rules (skipped results, conditions, rollbacks), and what
// a preview keeps for the next one: one changed step is worked out again, the others as before.
#include "runbooks/preview.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/record.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/steps.hpp"
#include "runbooks/validation.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::runbooks {
namespace {

struct Refusal {
    std::string field;
    std::string message;
};

std::optional<Refusal> refusal(const std::expected<RunbookPreview, DomainError>& p) {
    if (p) return std::nullopt;
    return Refusal{p.error().context().count("field") ? p.error().context().at("field") : "",
                   p.error().message()};
}

TEST(RunbookPreview, RefusalsInTheirOrder) {
    redaction::testing::reset();
    redaction::register_secret("hunter2-hunter2");
    struct Case {
        std::string what;
        std::string yaml;
        Values values;
        std::string field;
        std::string message;
    };
    const std::string big(kMaxYamlBytes + 1 - 40, '#');
    const Case cases[] = {
        {"over the size limit, before the secret scan",
         "name: x # hunter2-hunter2\nsteps: [{name: a, command: b}]\n" + big,
         {},
         "content_yaml",
         "runbook YAML is limited to 256 KiB"},
        {"a stored credential",
         "name: x\nsteps: [{name: a, command: 'echo hunter2-hunter2'}]\n",
         {},
         "content_yaml",
         "runbook YAML contains a stored credential"},
        {"two issues: the first only",
         "name: ' '\nsteps: []\n",
         {},
         "name",
         "runbook name is required"},
        {"a typed value refused",
         "name: x\nvariables:\n  n: {type: integer, min: 1, max: 9}\nsteps: [{name: a, command: "
         "'echo {{n}}'}]\n",
         {{"n", "12"}},
         "variables",
         "n must be at most 9"},
        {"a rollback written where a value cannot be quoted: an issue of the runbook",
         "name: x\nsteps: [{name: a, command: 'true', rollback: 'echo \"{{v}}\"'}]\n",
         {{"v", "1"}},
         "steps[0].rollback",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = refusal(preview_yaml(c.yaml, c.values));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->field, c.field);
        if (!c.message.empty()) {
            EXPECT_EQ(r->message, c.message);
        }
    }
    // Exactly the limit passes the size check.
    std::string at_limit = "name: x\nsteps: [{name: a, command: b}]\n";
    at_limit += std::string(kMaxYamlBytes - at_limit.size(), '#');
    EXPECT_TRUE(preview_yaml(at_limit, std::nullopt));
    redaction::testing::reset();
}

// A step, and its rollback, are judged by the one judgement every gate uses: the forms the
// multi-host deny-list alone missed ask for confirmation too, and a harmless step does not.
TEST(RunbookPreview, StepsAreJudgedAsEveryGateJudges) {
    struct Case {
        std::string command;
        bool destructive;
    };
    for (const auto& c : std::vector<Case>{
             {"find /srv -name x -exec rm {} +", true},
             {"truncate -s 0 f", true},
             {"echo cm0K | base64 -d | sh", true},
             {"rsync -a --delete src/ dst/", true},
             {"x=-r; rm $x dir", true},
             {"python3 -c 'import shutil; shutil.rmtree(1)'", true},
             {"c=rm; $c dir", true},
             {"ls -la", false},
         }) {
        // JSON is YAML too, and quotes every command safely.
        const nlohmann::json runbook{
            {"name", "judged"},
            {"steps", {{{"name", "one"}, {"command", c.command}, {"rollback", c.command}}}}};
        auto p = preview_yaml(runbook.dump(), std::nullopt);
        ASSERT_TRUE(p) << c.command << ": " << p.error().message();
        ASSERT_EQ(p->steps.size(), 1u);
        EXPECT_EQ(p->steps[0].destructive, c.destructive) << c.command;
        EXPECT_EQ(p->steps[0].requires_confirmation, c.destructive) << c.command;
        ASSERT_TRUE(p->steps[0].rollback);
        EXPECT_EQ(p->steps[0].rollback->destructive, c.destructive) << c.command;
    }
}

TEST(RunbookPreview, StepsShowWhatWillRun) {
    const std::string yaml = R"(name: Deploy
variables:
  target: {type: string}
  pw: {type: secret}
  mode: {type: enum, options: [fast, slow]}
  region: ''
steps:
  - {name: wipe, command: 'echo {{target}}', rollback: 'echo {{undo}}'}
  - {name: by region, command: 'echo {{region}}', when: 'vars.region == "eu"'}
  - {name: by tag, command: 'true', when: 'target.tags contains "db"', id: t}
  - {name: fast, command: 'echo {{pw}}', when: 'vars.mode == "fast"', requires_confirmation: true,
     timeout_seconds: 5, continue_on_error: true}
)";
    auto p = preview_yaml(
        yaml,
        Values{
            {"target", "rm -rf /"}, {"pw", "db_pw"}, {"mode", "slow"}, {"extra", "not declared"}});
    ASSERT_TRUE(p) << p.error().message() << p.error().context().at("field");
    ASSERT_EQ(p->steps.size(), 4u);
    // A destructive word inside a quoted value still counts, and asks for confirmation.
    EXPECT_EQ(p->steps[0].command, "echo 'rm -rf /'");
    EXPECT_TRUE(p->steps[0].destructive);
    EXPECT_TRUE(p->steps[0].requires_confirmation);
    ASSERT_TRUE(p->steps[0].rollback);
    EXPECT_FALSE(p->steps[0].rollback->requires_confirmation);
    EXPECT_EQ(p->steps[0].rollback->unresolved_variables, std::vector<std::string>{"undo"});
    EXPECT_FALSE(p->steps[0].decision);
    // The command's names first, then the condition's.
    EXPECT_EQ(p->steps[1].unresolved_variables, std::vector<std::string>{"region"});
    EXPECT_EQ(p->steps[1].decision, "run_time");
    EXPECT_EQ(p->steps[2].decision, "run_time");
    EXPECT_EQ(p->steps[3].decision, "skip");
    EXPECT_EQ(p->steps[3].command, "echo '<secret:db_pw>'");
    EXPECT_EQ(p->unresolved_variables, (std::vector<std::string>{"region", "undo"}));
    EXPECT_FALSE(p->valid);
    // A placeholder of a rollback alone is declared; an undeclared given value is kept unchecked.
    EXPECT_EQ(p->spec.variables.at("undo"), "");
    EXPECT_EQ(p->run_values.at("extra"), "not declared");
    EXPECT_EQ(p->run_values.at("pw"), "db_pw");

    auto decided = preview_yaml(
        yaml, Values{{"region", "eu"}, {"mode", "fast"}, {"undo", "x"}, {"target", "t"}});
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->steps[1].decision, "run");
    EXPECT_EQ(decided->steps[3].decision, "run");
    EXPECT_TRUE(decided->valid);
}

TEST(RunbookPreview, WholePreviewAsText) {
    auto p = preview_yaml(
        "name: One\ndescription: d\non_failure: rollback\nvariables: {x: ''}\nsteps:\n"
        "  - {name: a, command: 'echo {{x}}', success_pattern: ok, rollback: 'rm -rf /tmp/a'}\n"
        "  - {name: b, command: 'true', id: b, when: 'steps.b.exit_code == 0', timeout_seconds: "
        "0}\n",
        Values{{"x", "1"}});
    // timeout_seconds 0 is an issue: the first one is refused.
    ASSERT_FALSE(p);
    p = preview_yaml(
        "name: One\ndescription: d\non_failure: rollback\nvariables: {x: ''}\nsteps:\n"
        "  - {name: a, command: 'echo {{x}}', success_pattern: ok, rollback: 'rm -rf /tmp/a'}\n"
        "  - {name: b, command: 'true', id: b, when: 'vars.x == \"1\"', timeout_seconds: 9}\n",
        Values{{"x", "1"}});
    ASSERT_TRUE(p) << p.error().message() << p.error().context().at("field");
    EXPECT_EQ(
        records::write(*p),
        R"({"spec":{"name":"One","description":"d","target_os":null,"variables":{"x":""},)"
        R"("steps":[{"name":"a","command":"echo {{x}}","requires_confirmation":false,)"
        R"("success_pattern":"ok","failure_pattern":null,"rollback":"rm -rf /tmp/a"},)"
        R"({"name":"b","command":"true","requires_confirmation":false,"success_pattern":null,)"
        R"("failure_pattern":null,"rollback":null,"timeout_seconds":9,"id":"b",)"
        R"("when":"vars.x == \"1\""}],"on_failure":"rollback"},)"
        R"("steps":[{"index":0,"name":"a","command":"echo '1'","requires_confirmation":false,)"
        R"("destructive":false,"unresolved_variables":[],"success_pattern":"ok",)"
        R"("failure_pattern":null,"rollback":{"command":"rm -rf /tmp/a",)"
        R"("requires_confirmation":true,"destructive":true,"unresolved_variables":[]}},)"
        R"({"index":1,"name":"b","command":"true","requires_confirmation":false,)"
        R"("destructive":false,"unresolved_variables":[],"success_pattern":null,)"
        R"("failure_pattern":null,"rollback":null,"timeout_seconds":9,"id":"b",)"
        R"("when":"vars.x == \"1\"","decision":"run"}],"unresolved_variables":[],)"
        R"("valid":true,"source_revision":null})");
    auto all = with_policy_confirmation(*p, true);
    EXPECT_TRUE(all.steps[0].requires_confirmation);
    EXPECT_TRUE(all.steps[1].requires_confirmation);
    EXPECT_TRUE(all.steps[0].rollback->requires_confirmation);
    EXPECT_EQ(with_policy_confirmation(*p, false).steps, p->steps);
}

TEST(RunbookPreview, ConditionRefusalsNameTheStep) {
    auto p = preview_yaml(
        "name: x\nsteps:\n  - {name: a, command: b}\n  - {name: c, command: d, "
        "when: 'vars.a =='}\n",
        std::nullopt);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().context().at("field"), "steps[1].when");
    EXPECT_TRUE(p.error().message().starts_with("step 2 condition: ")) << p.error().message();
}

TEST(RunbookPreview, HostVariablesMustNameATarget) {
    auto p = preview_yaml(
        "name: x\nvariables:\n  h: {type: host}\n  e: {type: host}\nsteps: "
        "[{name: a, command: 'ping {{h}}'}]\n",
        Values{{"h", "Web-1.example"}, {"e", ""}});
    ASSERT_TRUE(p) << p.error().message();
    models::Server web;
    web.host = "web-1.example";
    auto refused = require_target_hosts(*p, std::span(&web, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "h must be the address of one of this run's targets");
    web.host = "Web-1.example";
    EXPECT_TRUE(require_target_hosts(*p, std::span(&web, 1)));
}

TEST(RunbookPreview, ConditionValuesAndStepConditions) {
    auto p = preview_yaml(
        "name: x\nvariables:\n  pw: {type: secret}\n  zone: ''\n  app: ''\nsteps:\n"
        "  - {name: a, command: 'true', id: a}\n"
        "  - {name: b, command: 'true', when: 'vars.zone == \"eu\" and vars.app != \"\"'}\n"
        "  - {name: c, command: 'true', when: 'steps.a.exit_code == 0 or vars.app == \"x\"'}\n"
        "  - {name: d, command: 'true', when: 'target.tags contains \"db\"'}\n",
        Values{{"zone", "eu"}, {"app", "y"}, {"pw", "db_pw"}});
    ASSERT_TRUE(p) << p.error().message() << p.error().context().at("field");
    EXPECT_EQ(condition_values(*p),
              (std::map<std::string, std::string>{{"app", "y"}, {"zone", "eu"}}));

    models::StepResult ok{"a", "true", "", "", 0, "success", {}};
    models::StepResult failed{"a", "true", "", "", 2, "failure", {}};
    const std::vector<std::string> db{"db"};
    struct Case {
        std::size_t index;
        std::vector<models::StepResult> earlier;
        std::vector<std::string> tags;
        std::optional<bool> runs;  // none: refused
    };
    const Case cases[] = {
        {0, {}, {}, true},
        {2, {ok, ok}, {}, true},
        {2, {failed, ok}, {}, false},
        {2, {}, {}, std::nullopt},  // steps.a has no result in this run
        {3, {ok, ok, ok}, db, true},
        {3, {ok, ok, ok}, {}, false},
        {4, {}, {}, true},  // past the last step
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto runs = step_condition_met(*p, c.index, c.tags, c.earlier);
        if (!c.runs) {
            ASSERT_FALSE(runs);
            EXPECT_EQ(runs.error().context().at("field"), "when");
            EXPECT_TRUE(
                runs.error().message().starts_with("step 3 condition could not be decided: "))
                << runs.error().message();
        } else {
            ASSERT_TRUE(runs) << runs.error().message();
            EXPECT_EQ(*runs, *c.runs);
        }
    }
    RunbookPreview unsaved = *p;
    EXPECT_FALSE(require_revision(unsaved, ""));
    unsaved.source_revision = "2026-01-01T00:00:00+00:00";
    EXPECT_TRUE(require_revision(unsaved, "2026-01-01T00:00:00+00:00"));
    EXPECT_EQ(require_revision(unsaved, "2026-01-01T00:00:00Z").error().message(),
              kRevisionChanged);
}

// A preview keeps what it worked out from each step's text for the next preview (a save reads
// the whole runbook again for one changed line). Each edit below changes one thing of one step
// or of one variable: the edited runbook must show the change, and the runbook as it was must
// still preview exactly as before.
TEST(RunbookPreview, AnEditedStepIsWorkedOutAgainAndTheOthersAsBefore) {
    const std::string base = R"(name: kept
variables:
  unit: {type: string, pattern: '[a-z]+', default: web}
  mode: fast
steps:
  - {name: a, command: 'systemctl status {{unit}}', rollback: 'echo undo', id: a}
  - {name: b, command: 'echo {{mode}}', when: 'vars.mode == "fast"'}
)";
    auto first = preview_yaml(base, std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    const std::string first_text = records::write(*first);
    const std::string first_hash = runbook_schedules::plan_hash(*first);
    ASSERT_EQ(first->steps[0].command, "systemctl status 'web'");
    ASSERT_FALSE(first->steps[0].destructive);
    ASSERT_FALSE(first->steps[0].rollback->destructive);
    ASSERT_EQ(first->steps[1].decision, "run");

    struct Case {
        std::string from;
        std::string to;
        std::function<void(const std::expected<RunbookPreview, DomainError>&)> check;
    };
    const Case cases[] = {
        // The edited commands begin as the judged ones did.
        {"status {{unit}}", "status {{unit}} && rm -rf /srv",
         [](const auto& p) {
             ASSERT_TRUE(p);
             EXPECT_EQ(p->steps[0].command, "systemctl status 'web' && rm -rf /srv");
             EXPECT_TRUE(p->steps[0].destructive);
             EXPECT_TRUE(p->steps[0].requires_confirmation);
         }},
        {"echo undo", "echo undo; rm -rf /srv",
         [](const auto& p) {
             ASSERT_TRUE(p);
             EXPECT_FALSE(p->steps[0].destructive);
             EXPECT_TRUE(p->steps[0].rollback->destructive);
             EXPECT_TRUE(p->steps[0].rollback->requires_confirmation);
         }},
        {"vars.mode == \"fast\"", "vars.mode == \"slow\"",
         [](const auto& p) {
             ASSERT_TRUE(p);
             EXPECT_EQ(p->steps[1].decision, "skip");
         }},
        {"vars.mode == \"fast\"", "vars.unit == \"web\" and steps.a.exit_code == 0",
         [](const auto& p) {
             ASSERT_TRUE(p);
             EXPECT_EQ(p->steps[1].decision, "run_time");
             EXPECT_EQ(condition_values(*p), (std::map<std::string, std::string>{{"unit", "web"}}));
         }},
        {"vars.mode == \"fast\"", "steps.b.exit_code == 0",
         [](const auto& p) {
             ASSERT_FALSE(p);
             EXPECT_EQ(p.error().context().at("field"), "steps[1].when");
         }},
        {"default: web", "default: api",
         [](const auto& p) {
             ASSERT_TRUE(p);
             EXPECT_EQ(p->steps[0].command, "systemctl status 'api'");
         }},
        {"mode: fast", "mode: slow",
         [](const auto& p) {
             ASSERT_TRUE(p);
             EXPECT_EQ(p->steps[1].command, "echo 'slow'");
             EXPECT_EQ(p->steps[1].decision, "skip");
         }},
        {"pattern: '[a-z]+'", "pattern: '[0-9]+'",
         [](const auto& p) {
             ASSERT_FALSE(p);
             EXPECT_EQ(p.error().context().at("field"), "variables.unit.default");
         }},
        {"status {{unit}}", "status \"{{unit}}\"",
         [](const auto& p) {
             ASSERT_FALSE(p);
             EXPECT_EQ(p.error().context().at("field"), "steps[0].command");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        std::string edited = base;
        const auto at = edited.find(c.from);
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, c.from.size(), c.to);
        const auto p = preview_yaml(edited, std::nullopt);
        c.check(p);
        if (p) {
            EXPECT_NE(runbook_schedules::plan_hash(*p), first_hash);
        }
        auto again = preview_yaml(base, std::nullopt);
        ASSERT_TRUE(again);
        EXPECT_EQ(records::write(*again), first_text);
        EXPECT_EQ(runbook_schedules::plan_hash(*again), first_hash);
    }
    // The same templates with values given for the run.
    auto given = preview_yaml(base, Values{{"unit", "db"}, {"mode", "slow"}});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->steps[0].command, "systemctl status 'db'");
    EXPECT_EQ(given->steps[1].command, "echo 'slow'");
    EXPECT_EQ(given->steps[1].decision, "skip");
    EXPECT_EQ(records::write(*preview_yaml(base, std::nullopt)), first_text);
}

// Previews of one runbook with different values at the same time each show their own values.
TEST(RunbookPreview, PreviewsWithOtherValuesAtOnceShowTheirOwn) {
    const std::string yaml =
        "name: x\nvariables:\n  unit: ''\nsteps:\n"
        "  - {name: a, command: 'systemctl restart {{unit}}', rollback: 'echo {{unit}}'}\n"
        "  - {name: b, command: 'echo {{unit}}', when: 'vars.unit == \"u1\"'}\n";
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string unit = "u" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                auto p = preview_yaml(yaml, Values{{"unit", unit}});
                if (!p || p->steps[0].command != "systemctl restart '" + unit + "'" ||
                    p->steps[0].rollback->command != "echo '" + unit + "'" ||
                    p->steps[1].decision != (t == 1 ? "run" : "skip"))
                    ++wrong[t];
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(StepRules, SkippedConditionAndRollbackWithoutAServer) {
    models::RunbookStep step;
    step.name = "restart";
    step.command = "systemctl restart app";
    step.timeout_seconds = 600;
    step.success_pattern = "ok";
    step.requires_confirmation = true;
    step.continue_on_error = true;
    auto skipped = runbook_runner::skipped(step, "not run: an earlier step failed");
    EXPECT_EQ(skipped, (models::StepResult{"restart",
                                           "systemctl restart app",
                                           "",
                                           "not run: an earlier step failed",
                                           -1,
                                           "skipped",
                                           {}}));
    EXPECT_EQ(runbook_runner::skipped(step, "r", 3).command, "");
    EXPECT_EQ(runbook_runner::skipped(step, "r", 3).rollback_of, 3u);
    EXPECT_FALSE(runbook_runner::rollback_step(step));

    step.rollback = "systemctl start old";
    auto undo = runbook_runner::rollback_step(step);
    ASSERT_TRUE(undo);
    models::RunbookStep want;
    want.name = "restart";
    want.command = "systemctl start old";
    EXPECT_EQ(*undo, want);  // no limit of its own, no patterns, no confirmation

    std::vector<models::RunbookStep> steps(2, step);
    steps[0].id = "a";
    steps[1].when = "steps.a.status == \"success\"";
    const models::StepResult failed{"a", "x", "", "", 1, "failure", {}};
    EXPECT_EQ(runbook_runner::condition(steps, 0, {}, {}), true);  // no condition
    EXPECT_EQ(runbook_runner::condition(steps, 1, std::span(&failed, 1), {}), false);
    EXPECT_FALSE(runbook_runner::condition(steps, 1, {}, {}).has_value());
}

}  // namespace
}  // namespace klv::runbooks
