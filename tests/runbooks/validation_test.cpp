// The validation issues of runbook texts, in their order, with reader errors split into path and
// message, the size and stored-credential checks, the destructive flags of steps, and the checks
// given the work a preview has done agreeing with the checks that do it themselves.
#include "runbooks/validation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runbooks/preview.hpp"
#include "runbooks/reader.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::runbooks {
namespace {

using Issue = RunbookIssue;

TEST(Validation, IssuesInTheirOrder) {
    struct Case {
        std::string what;
        std::string yaml;
        std::vector<Issue> issues;
    };
    const Case cases[] = {
        {"empty name and no steps, variable issues between",
         "name: ' '\nsteps:\nvariables:\n  e: {type: enum}\n",
         {{"name", {}, "runbook name is required"},
          {"variables.e.options", {}, "variable e: an enum variable needs at least one option"},
          {"steps", {}, "runbook must contain at least one step"}}},
        {"string with min and max crossed",
         "name: x\nvariables:\n  s: {type: string, min: 5, max: 1}\nsteps: [{name: a, command: "
         "b}]\n",
         {{"variables.s.min", {}, "variable s: min applies to integer variables only"},
          {"variables.s.max", {}, "variable s: max applies to integer variables only"},
          {"variables.s.min", {}, "variable s: min is greater than max"}}},
        {"constraint keys of other kinds, a bad pattern, a zero max_length",
         "name: x\nvariables:\n"
         "  b: {type: boolean, pattern: '(', max_length: 0, options: [a]}\n"
         "steps: [{name: a, command: b}]\n",
         {{"variables.b.pattern", {}, "variable b: pattern applies to string variables only"},
          {"variables.b.max_length", {}, "variable b: max_length applies to string variables only"},
          {"variables.b.options", {}, "variable b: options applies to enum variables only"},
          {"variables.b.pattern", {}, "variable b: invalid pattern: missing ): ("},
          {"variables.b.max_length", {}, "variable b: max_length must be at least 1"}}},
        {"enum options equal, empty, on two lines",
         "name: x\nvariables:\n  e: {type: enum, options: [a, a]}\n  f: {type: enum, options: "
         "['']}\n"
         "  g: {type: enum, options: [\"a\\nb\"]}\n  h: {type: enum, options: [a, b]}\n"
         "steps: [{name: a, command: b}]\n",
         {{"variables.e.options",
           {},
           "variable e: options must be different, not empty and on one line"},
          {"variables.f.options",
           {},
           "variable f: options must be different, not empty and on one line"},
          {"variables.g.options",
           {},
           "variable g: options must be different, not empty and on one line"}}},
        {"defaults: a host default, refused defaults, an empty default",
         "name: x\nvariables:\n  h: {type: host, default: 'not checked'}\n"
         "  i: {type: integer, default: '05', min: 1}\n  j: {type: integer, default: ''}\n"
         "  k: {type: enum, options: [a], default: b}\n  s: {type: secret, default: 'a b'}\n"
         "steps: [{name: a, command: b}]\n",
         {{"variables.h.default",
           {},
           "variable h: a host variable takes one of the run's targets and has no default"},
          {"variables.i.default", {}, "default of i must be a whole number such as 8 or -3"},
          {"variables.k.default", {}, "default of k must be one of: a"},
          {"variables.s.default",
           {},
           "default of s must name a runbook secret: 1 to 64 letters, digits, . _ or -"}}},
        {"a condition on its own step, and one on a later step",
         "name: x\nsteps:\n  - {name: a, command: b, id: self, when: 'steps.self.exit_code == 0'}\n"
         "  - {name: c, command: d, when: 'steps.later.status == \"ok\" or steps.nobody.exit_code "
         "== 1'}\n"
         "  - {name: e, command: f, id: later}\n",
         {{"steps[0].when",
           {},
           "step 1 condition: steps.self runs at or after this step; a condition reads earlier "
           "steps only"},
          {"steps[1].when",
           {},
           "step 2 condition: steps.later runs at or after this step; a condition reads earlier "
           "steps only"},
          {"steps[1].when", {}, "step 2 condition: no step has id nobody"}}},
        {"a condition reading a secret and an undeclared variable, a parse failure",
         "name: x\nvariables:\n  pw: {type: secret}\n  mode: safe\nsteps:\n"
         "  - {name: a, command: b, when: 'vars.zz == \"1\" and vars.pw == \"x\" and vars.mode == "
         "\"safe\"'}\n"
         "  - {name: c, command: d, when: 'vars.x = 1'}\n",
         {{"steps[0].when",
           {},
           "step 1 condition: vars.pw is a secret, which a condition cannot read"},
          {"steps[0].when", {}, "step 1 condition: vars.zz is not declared under variables:"},
          {"steps[1].when", {}, "step 2 condition: compare with == instead of = (character 8)"}}},
        {"ids: invalid, then a repeat of a valid one",
         "name: x\nsteps:\n  - {name: a, command: b, id: '1x'}\n  - {name: c, command: d, id: "
         "'1x'}\n"
         "  - {name: e, command: f, id: ok}\n  - {name: g, command: h, id: ok}\n",
         {{"steps[0].id",
           {},
           "step 1 id must start with a letter or _ and use only letters, digits and _"},
          {"steps[1].id",
           {},
           "step 2 id must start with a letter or _ and use only letters, digits and _"},
          {"steps[3].id", {}, "step 4 id ok is already used by an earlier step"}}},
        {"names, commands, rollbacks and time limits",
         "name: x\nsteps:\n  - {name: ' ', command: ' ', rollback: ' ', timeout_seconds: 0}\n"
         "  - {name: b, command: 'echo {{x', rollback: 'echo \"{{y}}\"', timeout_seconds: 3601}\n"
         "  - {name: c, command: 'echo {{undeclared}}', timeout_seconds: 1}\n"
         "  - {name: d, command: e, timeout_seconds: 3600}\n",
         {{"steps[0].name", {}, "step 1 requires a name"},
          {"steps[0].command", {}, "step 1 requires a command"},
          {"steps[0].rollback", {}, "step 1 has an empty rollback; remove it or give it a command"},
          {"steps[0].timeout_seconds", {}, "step 1 timeout must be between 1 and 3600 seconds"},
          {"steps[1].command", {}, "runbook variable placeholder is missing a closing }}"},
          {"steps[1].rollback",
           {},
           "runbook variable {{y}} must not be placed inside quotes or backticks; values are "
           "quoted automatically, so use a bare {{y}}"},
          {"steps[1].timeout_seconds", {}, "step 2 timeout must be between 1 and 3600 seconds"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto v = validate_yaml(c.yaml);
        EXPECT_EQ(v.issues, c.issues);
    }
}

TEST(Validation, ReaderErrorsGiveOneIssueWithPathAndLine) {
    struct Case {
        std::string yaml;
        Issue issue;
    };
    const Case cases[] = {
        {"name: x\nsteps:\n  - name: a\n",
         {"steps[0]", 3, "missing field `command` at line 3 column 5"}},
        {"steps: []\n", {"", 1, "missing field `name`"}},
        {"name: x\nsteps: []\nvariables:\n  region: {type: string, choices: [a]}\n",
         {"variables.region", 4,
          "unknown field `choices`, expected one of `type`, `default`, `pattern`, `max_length`, "
          "`min`, `max`, `options` at line 4 column 26"}},
        {"", {"", std::nullopt, "EOF while parsing a value"}},
        {"- a\n", {"", 1, "invalid type: sequence, expected struct RunbookSpecYaml"}},
        {"name: x\nsteps: []\n---\n{}\n",
         {"", 3,
          "deserializing from YAML containing more than one document is not supported at "
          "line 3 column 1"}},
        {"name: x\nsteps: [\n", {"", 3, "end of sequence flow not found at line 3 column 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const auto v = validate_yaml(c.yaml);
        EXPECT_EQ(v.issues, std::vector<Issue>{c.issue});
        EXPECT_TRUE(v.steps.empty());
    }
}

TEST(Validation, SizeAndStoredCredentialsComeBeforeReading) {
    redaction::testing::reset();
    const std::string head = "name: x\nsteps: [{name: a, command: b}]\n#";
    std::string at_limit = head + std::string(kMaxYamlBytes - head.size() - 1, 'c') + "\n";
    ASSERT_EQ(at_limit.size(), 262144u);
    EXPECT_TRUE(validate_yaml(at_limit).issues.empty());
    const std::vector<Issue> too_big{{"", std::nullopt, "runbook YAML is limited to 256 KiB"}};
    EXPECT_EQ(validate_yaml(at_limit + "c").issues, too_big);

    redaction::register_secret("hunter2-secret");
    const std::string with_secret =
        "name: x\nsteps: [{name: a, command: 'mysql -phunter2-secret'}]\n";
    const auto refused = validate_yaml(with_secret);
    EXPECT_EQ(
        refused.issues,
        (std::vector<Issue>{{"", std::nullopt, "runbook YAML contains a stored credential"}}));
    EXPECT_TRUE(refused.steps.empty());
    // Over the size limit the size is the one issue, whatever the text holds.
    EXPECT_EQ(validate_yaml(with_secret + "#" + std::string(kMaxYamlBytes, 'c')).issues, too_big);
    redaction::testing::reset();
}

TEST(Validation, DestructiveFlagsOfRenderedSteps) {
    const auto v = validate_yaml(
        "name: x\n"
        "variables:\n"
        "  dir: build\n"
        "  target: {type: string, default: '-rf /'}\n"
        "steps:\n"
        "  - {name: clean, command: 'rm -rf {{dir}}', rollback: 'git checkout {{dir}}'}\n"
        "  - {name: look, command: 'ls {{dir}}', rollback: 'rm -rf /tmp/x'}\n"
        "  - {name: value, command: 'rm {{target}}'}\n"
        "  - {name: unrenderable, command: 'rm -rf \"{{dir}}\"'}\n"
        "  - {name: stop, command: 'systemctl stop nginx'}\n");
    EXPECT_EQ(v.steps,
              (std::vector<StepDanger>{
                  {true, false}, {false, true}, {true, false}, {false, false}, {true, false}}));
    ASSERT_EQ(v.issues.size(), 1u);
    EXPECT_EQ(v.issues[0].path, "steps[3].command");

    EXPECT_TRUE(looks_destructive("rm '-rf' '/'"));
    EXPECT_FALSE(looks_destructive("echo 'hello'"));
}

// validate_yaml and preview_spec hand the checks the conditions they parsed and whether each
// template rendered with their values; the issues, and the preview's refusal, are those of the
// checks on the bare document.
TEST(Validation, ChecksGivenThePreviewsWorkAgreeWithTheirOwn) {
    const std::string cases[] = {
        // A default that cannot go into a command (with values the template does not render,
        // without any it does), then one whose placeholder is in quotes (neither renders).
        "name: x\nvariables:\n  v: \"a\\nb\"\nsteps:\n  - {name: a, command: 'echo {{v}}'}\n",
        "name: x\nvariables:\n  v: \"a\\u0007b\"\nsteps:\n  - {name: a, command: 'echo \"{{v}}\"', "
        "rollback: 'echo {{v}}'}\n",
        "name: x\nvariables:\n  v: ok\nsteps:\n  - {name: a, command: 'echo {{v}}', rollback: "
        "'echo $\"{{v}}\"'}\n",
        "name: x\nsteps:\n  - {name: a, command: 'echo {{x', rollback: 'echo {{ y }}'}\n",
        "name: x\nvariables:\n  pw: {type: secret, default: s1}\nsteps:\n"
        "  - {name: a, command: 'mysql -p{{pw}}', when: 'vars.pw == \"s1\"'}\n",
        // Conditions: fine, unparsable, on later and unknown ids, with repeated ids.
        "name: x\nvariables:\n  mode: safe\nsteps:\n"
        "  - {name: a, command: b, id: one}\n"
        "  - {name: c, command: d, id: two, when: 'steps.one.exit_code == 0 and vars.mode == "
        "\"safe\"'}\n"
        "  - {name: e, command: f, id: one, when: 'steps.three.status == \"ok\"'}\n"
        "  - {name: g, command: h, id: three, when: 'vars.mode = 1'}\n"
        "  - {name: i, command: j, when: 'steps.nobody.exit_code == 1 or steps.two.exit_code == "
        "0'}\n",
        "name: x\nsteps:\n  - {name: a, command: b, id: self, when: 'steps.self.exit_code == 0'}\n",
        // No issue at all: the preview's own refusals come after the checks.
        "name: x\nvariables:\n  n: {type: integer, min: 1, default: '3'}\nsteps:\n"
        "  - {name: a, command: 'sleep {{n}}', rollback: 'rm -rf /tmp/{{n}}', when: 'vars.n > "
        "2'}\n",
        "name: x\nvariables:\n  v: \"a\\nb\"\nsteps:\n  - {name: a, command: 'echo ok', rollback: "
        "'echo {{v}}'}\n",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        auto spec = runbook_runner::parse(text);
        ASSERT_TRUE(spec) << spec.error().display();
        const auto own = spec_issues(*spec);
        EXPECT_EQ(validate_yaml(text).issues, own);
        const auto preview = preview_spec(*spec, std::nullopt);
        if (own.empty()) continue;
        ASSERT_FALSE(preview);
        const auto expected = DomainError::validation(own.front().path, own.front().message);
        EXPECT_EQ(preview.error().code(), expected.code());
        EXPECT_EQ(preview.error().message(), expected.message());
        EXPECT_EQ(preview.error().context(), expected.context());
    }
}

}  // namespace
}  // namespace klv::runbooks
