// The runbook document reader: every refusal with its path and position, the default texts of
// variables, the top-level value rules, the JSON form of a full document, and the bound on what
// aliases expand to.
#include "runbooks/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klv::runbook_runner {
namespace {

std::string refusal(std::string_view text) {
    auto spec = parse_spec(text);
    return spec ? "<read>" : spec.error().message;
}

std::string nested(std::size_t levels) {
    std::string doc = "name: deep\nsteps: []\nauthor: ";
    doc.append(levels - 1, '[');  // the document mapping is the first level
    doc.append(levels - 1, ']');
    return doc + "\n";
}

TEST(RunbookReader, RefusesWithTheReadersMessageAndPosition) {
    struct Case {
        std::string text;
        std::string message;
        std::optional<std::uint32_t> line;
    };
    const Case cases[] = {
        {"steps: []\n", "missing field `name`", 1},
        {"# a runbook\nname: x\n", "missing field `steps` at line 2 column 1", 2},
        {"name: x\nsteps:\n  - name: a\n", "steps[0]: missing field `command` at line 3 column 5",
         3},
        {"name: x\nsteps: []\nvariables:\n  v: {default: a}\n",
         "variables.v: missing field `type` at line 4 column 6", 4},
        {"name: x\nsteps: []\nsteps: []\n", "duplicate field `steps` at line 3 column 1", 3},
        {"name: x\nsteps:\n  - name: a\n    command: b\n    name: c\n",
         "steps[0]: duplicate field `name` at line 5 column 5", 5},
        {"name: x\nsteps: []\nvariables:\n  region: {type: string, choices: [a]}\n",
         "variables.region: unknown field `choices`, expected one of `type`, `default`, "
         "`pattern`, `max_length`, `min`, `max`, `options` at line 4 column 26",
         4},
        {"name: x\nsteps: []\nvariables:\n  v: {type: text}\n",
         "variables.v.type: unknown variant `text`, expected one of `string`, `integer`, `enum`, "
         "`boolean`, `host`, `secret` at line 4 column 13",
         4},
        {"name: x\nsteps: []\non_failure: continue\n",
         "on_failure: unknown variant `continue`, expected `stop` or `rollback` at line 3 column "
         "13",
         3},
        {"name: x\nsteps: []\nvariables: {x: [1, 2]}\n",
         "variables.x: invalid type: sequence, expected a default value or a typed variable "
         "(`type: ...`) at line 3 column 16",
         3},
        {"- name: x\n", "invalid type: sequence, expected struct RunbookSpecYaml", 1},
        {"just text\n", "invalid type: string \"just text\", expected struct RunbookSpecYaml", 1},
        {"name: x\nsteps: [5]\n",
         "steps[0]: invalid type: integer `5`, expected struct RunbookStep at line 2 column 9", 2},
        {"name: x\nsteps:\n  - {name: a, command: b, timeout_seconds: -5}\n",
         "steps[0].timeout_seconds: invalid value: integer `-5`, expected u64 at line 3 column 44",
         3},
        {"name: x\nsteps: ~\n",
         "steps: invalid type: unit value, expected a sequence at line 2 "
         "column 8",
         2},
        {"name: x\nsteps: []\nvariables: null\n",
         "variables: invalid type: unit value, expected a map at line 3 column 12", 3},
        {"name: x\nsteps: []\nauto_safe: yes\n",
         "auto_safe: invalid type: string \"yes\", expected a boolean at line 3 column 12", 3},
        {"", "EOF while parsing a value", std::nullopt},
        {"# only a comment\n\n", "EOF while parsing a value", std::nullopt},
        {"---\n", "missing field `name`", 1},
        {"name: x\nsteps: []\n---\nname: y\nsteps: []\n",
         "deserializing from YAML containing more than one document is not supported at line 3 "
         "column 1",
         3},
        {"name: x\nsteps: []\n--- [\n",
         "deserializing from YAML containing more than one document is not supported at line 3 "
         "column 1",
         3},
        {nested(129), "recursion limit exceeded at line 3 column 136", 3},
        {"name: [x\n", "end of sequence flow not found at line 2 column 1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto spec = parse_spec(c.text);
        ASSERT_FALSE(spec);
        EXPECT_EQ(spec.error().message, c.message);
        EXPECT_EQ(spec.error().line, c.line);
        auto plain = parse(c.text);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().message(), c.message);
    }
}

TEST(RunbookReader, ReadsOneHundredAndTwentyEightLevels) {
    EXPECT_EQ(refusal(nested(128)), "<read>");
}

TEST(RunbookReader, VariableDefaultsAreTheTextsAsWritten) {
    auto spec = parse_spec(
        "name: v\n"
        "steps: []\n"
        "variables: {port: 0080, ratio: 1.50, on: true, off: ~, empty: , nul: null}\n");
    ASSERT_TRUE(spec) << spec.error().message;
    const std::map<std::string, std::string> plain{{"port", "0080"}, {"ratio", "1.50"},
                                                   {"on", "true"},   {"off", "~"},
                                                   {"empty", ""},    {"nul", "null"}};
    EXPECT_EQ(spec->variables, plain);
    EXPECT_TRUE(spec->variable_types.empty());

    struct Case {
        std::string entry;
        std::string text;
    };
    const Case cases[] = {
        {"\"1 hour ago\"", "1 hour ago"},
        {"'it''s'", "it's"},
        {"\"tab\\there\"", "tab\there"},
        {"|\n    one\n    two", "one\ntwo\n"},
        {">-\n    folded\n    line", "folded line"},
        {"plain\n    continued", "plain continued"},
        {"!!str 0x10", "0x10"},
        {"!!int 12", "12"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto s = parse_spec("name: v\nsteps: []\nvariables:\n  x: " + c.entry + "\n");
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->variables.at("x"), c.text);
    }

    auto aliased =
        parse_spec("name: v\nsteps: []\nvariables:\n  a: &p 0080\n  b: *p\n  n: &n ~\n  m: *n\n");
    ASSERT_TRUE(aliased) << aliased.error().message;
    EXPECT_EQ(aliased->variables.at("b"), "0080");
    EXPECT_EQ(aliased->variables.at("n"), "~");
    EXPECT_EQ(aliased->variables.at("m"), "~");
}

TEST(RunbookReader, TypedVariablesDefaultByKindAndTheLaterEntryWins) {
    auto spec = parse_spec(
        "name: v\n"
        "steps: []\n"
        "variables:\n"
        "  db_pw: {type: secret}\n"
        "  dry: {type: boolean}\n"
        "  count: {type: integer, min: 1, max: 5}\n"
        "  given: {type: secret, default: other}\n"
        "  none: {type: boolean, default: ~}\n"
        "  twice: {type: string, default: first}\n"
        "  twice: second\n"
        "  back: plain\n"
        "  back: {type: enum, options: [a, b]}\n");
    ASSERT_TRUE(spec) << spec.error().message;
    const std::map<std::string, std::string> defaults{
        {"db_pw", "db_pw"}, {"dry", "false"},    {"count", ""}, {"given", "other"},
        {"none", "false"},  {"twice", "second"}, {"back", ""}};
    EXPECT_EQ(spec->variables, defaults);
    std::vector<std::string> typed;
    for (const auto& [name, v] : spec->variable_types)
        typed.push_back(name);
    EXPECT_EQ(typed, (std::vector<std::string>{"back", "count", "db_pw", "dry", "given", "none"}));
    EXPECT_EQ(spec->variable_types.at("count").min, 1);
    EXPECT_EQ(spec->variable_types.at("back").options, (std::vector<std::string>{"a", "b"}));
}

TEST(RunbookReader, TopLevelValues) {
    struct Case {
        std::string text;
        std::string name;
        std::optional<std::string> target_os;
        std::optional<models::OnFailure> on_failure;
    };
    const Case cases[] = {
        {"name: ~\nsteps:\n", "~", std::nullopt, std::nullopt},
        {"name:\nsteps: []\ntarget_os: ~\n", "", std::nullopt, std::nullopt},
        {"name: 5\nsteps: []\ntarget_os:\n", "5", std::nullopt, std::nullopt},
        {"name: a\nsteps: []\ntarget_os: \"\"\non_failure: ~\n", "a", "", std::nullopt},
        {"name: a\nsteps: []\ntarget_os: linux\non_failure: rollback\nauthor: me\n", "a", "linux",
         models::OnFailure::rollback},
        {"name: a\nsteps: []\non_failure: stop\n", "a", std::nullopt, models::OnFailure::stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto spec = parse_spec(c.text);
        ASSERT_TRUE(spec) << spec.error().message;
        EXPECT_EQ(spec->name, c.name);
        EXPECT_EQ(spec->target_os, c.target_os);
        EXPECT_EQ(spec->on_failure, c.on_failure);
        EXPECT_TRUE(spec->steps.empty());
    }
    auto described = parse_spec(
        "name: a\ndescription: ~\nsteps:\n  - {name: s, command: c, note: x, "
        "timeout_seconds: 0}\n");
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_EQ(described->description, "~");
    ASSERT_EQ(described->steps.size(), 1u);
    EXPECT_EQ(described->steps[0].timeout_seconds, 0u);
}

TEST(RunbookReader, UsesStepRulesFollowsItsTable) {
    struct Case {
        std::string step;
        bool uses;
    };
    const Case cases[] = {
        {"{name: a, command: b, requires_confirmation: true, success_pattern: ok, "
         "failure_pattern: bad, rollback: c}",
         false},
        {"{name: a, command: b, continue_on_error: false}", false},
        {"{name: a, command: b, continue_on_error: true}", true},
        {"{name: a, command: b, id: first}", true},
        {"{name: a, command: b, when: 'true'}", true},
        {"{name: a, command: b, timeout_seconds: 5}", true},
        {"{name: a}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(
            uses_step_rules("name: x\nsteps:\n  - {name: p, command: q}\n  - " + c.step + "\n"),
            c.uses);
    }
    EXPECT_FALSE(uses_step_rules("[unclosed"));
}

TEST(RunbookReader, WritesTheSpecJsonWithItsOmissions) {
    auto spec = parse_spec(
        "name: Restart\n"
        "description: Restart a unit\n"
        "target_os: linux\n"
        "variables:\n"
        "  unit: nginx\n"
        "  mode: {type: enum, options: [soft, hard], default: soft}\n"
        "steps:\n"
        "  - name: Check\n"
        "    command: systemctl status {{unit}}\n"
        "    id: check\n"
        "  - name: Restart\n"
        "    command: systemctl restart {{unit}}\n"
        "    requires_confirmation: true\n"
        "    success_pattern: active\n"
        "    rollback: systemctl start {{unit}}\n"
        "    timeout_seconds: 60\n"
        "    when: steps.check.exit_code == 0\n"
        "    continue_on_error: true\n"
        "on_failure: rollback\n"
        "auto_safe: false\n");
    ASSERT_TRUE(spec) << spec.error().message;
    EXPECT_EQ(
        records::write(*spec),
        R"({"name":"Restart","description":"Restart a unit","target_os":"linux",)"
        R"("variables":{"mode":"soft","unit":"nginx"},)"
        R"("variable_types":{"mode":{"type":"enum","default":"soft","options":["soft","hard"]}},)"
        R"("steps":[{"name":"Check","command":"systemctl status {{unit}}",)"
        R"("requires_confirmation":false,"success_pattern":null,"failure_pattern":null,)"
        R"("rollback":null,"id":"check"},)"
        R"({"name":"Restart","command":"systemctl restart {{unit}}",)"
        R"("requires_confirmation":true,"success_pattern":"active","failure_pattern":null,)"
        R"("rollback":"systemctl start {{unit}}","timeout_seconds":60,)"
        R"("when":"steps.check.exit_code == 0","continue_on_error":true}],)"
        R"("on_failure":"rollback"})");

    auto bare = parse_spec("name: x\nsteps: []\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ(records::write(*bare),
              R"({"name":"x","description":"","target_os":null,"variables":{},"steps":[],)"
              R"("on_failure":null})");
}

// An anchor under a large command used many times: refused before any step text is copied.
TEST(RunbookReader, AliasesCannotExpandPastTheBudget) {
    std::string doc =
        "name: big\nsteps: []\nparts:\n  - &s \"" + std::string(150 * 1024, 'x') + "\"\nmore:\n";
    for (int i = 0; i < 10000; ++i)
        doc += "  - *s\n";
    ASSERT_LT(doc.size(), 256u * 1024u);
    auto spec = parse_spec(doc);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message,
              "the runbook's aliases expand to too much text at line 11 column 5");

    // A chain that doubles at every link is refused at the link that passes the budget.
    std::string chain = "name: chain\nsteps: []\nv0: &a0 \"" + std::string(64, 'y') + "\"\n";
    for (int i = 1; i <= 64; ++i)
        chain += "v" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                 std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    auto chained = parse_spec(chain);
    ASSERT_FALSE(chained);
    EXPECT_TRUE(
        chained.error().message.starts_with("the runbook's aliases expand to too much text"));

    // Without aliases the budget is never reached: scalars hold at most what the text holds.
    std::string plain = "name: many\nsteps:\n";
    while (plain.size() < 250 * 1024)
        plain += "  - name: \"s\\x41\\t\"\n    command: |\n      echo " + std::string(400, 'z') +
                 "\n      echo again\n";
    auto many = parse_spec(plain);
    ASSERT_TRUE(many) << many.error().message;
    EXPECT_GT(many->steps.size(), 500u);

    // A few uses of a small anchor read as usual, and a self-referencing anchor ends.
    auto small =
        parse_spec("name: x\nsteps:\n  - &step {name: a, command: uptime}\n  - *step\n  - *step\n");
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->steps.size(), 3u);
    EXPECT_EQ(small->steps[2].command, "uptime");
    EXPECT_EQ(refusal("name: x\nsteps: []\nloop: &a [*a]\n"), "<read>");
    EXPECT_EQ(refusal("name: x\nsteps: &a [*a]\n"),
              "steps[0]: invalid type: sequence, expected struct RunbookStep at line 2 column 8");
}

}  // namespace
}  // namespace klv::runbook_runner
