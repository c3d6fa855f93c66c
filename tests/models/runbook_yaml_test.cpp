// Runbook steps, failure choices and variable rules read from YAML, and the shipped documents.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "models/runbook.hpp"

namespace klv::models {
namespace {

struct Outcome {
    bool ok;
    std::string message;
};

// Reads the `steps` of a document.
Result<std::vector<RunbookStep>> steps_of(const std::string& doc) {
    YAML::Node root = YAML::Load(doc);
    return read_steps_yaml(root["steps"], doc);
}

std::string step_error(const std::string& doc) {
    auto r = steps_of(doc);
    return r ? "<ok>" : r.error().message();
}

TEST(RunbookYaml, StepValuesFollowTheValueTable) {
    auto r = steps_of(
        "steps:\n"
        "  - name: 42\n"
        "    command: null\n"
        "    requires_confirmation: True\n"
        "    success_pattern: ''\n"
        "    failure_pattern:\n"
        "    rollback: ~\n"
        "    timeout_seconds: 0x1e\n"
        "    on_failure: rollback\n"
        "    auto_safe: true\n"
        "    <<: {x: 1}\n"
        "    unknown: [1, {a: b}]\n"
        "  - name:\n"
        "    command: |\n"
        "      echo one\n"
        "      echo two\n"
        "    timeout_seconds: ~\n"
        "    id: first\n"
        "    when: steps.first.exit_code == 0\n"
        "    continue_on_error: FALSE\n");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    const RunbookStep& a = (*r)[0];
    EXPECT_EQ(a.name, "42");
    EXPECT_EQ(a.command, "null");
    EXPECT_TRUE(a.requires_confirmation);
    EXPECT_EQ(a.success_pattern, "");
    EXPECT_FALSE(a.failure_pattern);
    EXPECT_FALSE(a.rollback);
    EXPECT_EQ(a.timeout_seconds, 30u);
    const RunbookStep& b = (*r)[1];
    EXPECT_EQ(b.name, "");
    EXPECT_EQ(b.command, "echo one\necho two\n");
    EXPECT_FALSE(b.timeout_seconds);
    EXPECT_EQ(b.id, "first");
    EXPECT_FALSE(b.continue_on_error);
    // Timeouts in the other bases.
    EXPECT_EQ(
        (*steps_of("steps: [{name: a, command: b, timeout_seconds: 0o17}]"))[0].timeout_seconds,
        15u);
    EXPECT_EQ(
        (*steps_of("steps: [{name: a, command: b, timeout_seconds: 0b101}]"))[0].timeout_seconds,
        5u);
    EXPECT_EQ((*steps_of("steps: [{name: a, command: b, timeout_seconds: +7}]"))[0].timeout_seconds,
              7u);
}

TEST(RunbookYaml, StepRefusalsNameTheNodeAndItsPosition) {
    const std::pair<std::string, std::string> cases[] = {
        {"steps:\n  -\n", "steps[0]: missing field `name` at line 3 column 1"},
        {"steps:\n  - name: a\n", "steps[0]: missing field `command` at line 2 column 5"},
        {"steps:\n  - name: [a]\n    command: b\n",
         "steps[0].name: invalid type: sequence, expected a string at line 2 column 11"},
        {"steps:\n  - name: a\n    command: b\n    command: c\n",
         "steps[0]: duplicate field `command` at line 4 column 5"},
        {"steps:\n  - name: a\n    command: b\n  - [x]\n",
         "steps[1]: invalid type: sequence, expected struct RunbookStep at line 4 column 5"},
        {"steps:\n  - word\n",
         "steps[0]: invalid type: string \"word\", expected struct RunbookStep at line 2 column 5"},
        {"steps: 5\n", "steps: invalid type: integer `5`, expected a sequence at line 1 column 8"},
        {"steps:\n  - {name: a, command: b, requires_confirmation: yes}\n",
         "steps[0].requires_confirmation: invalid type: string \"yes\", expected a boolean at line "
         "2 column 50"},
        {"steps:\n  - {name: a, command: b, requires_confirmation: 'true'}\n",
         "steps[0].requires_confirmation: invalid type: string \"true\", expected a boolean at "
         "line 2 column 50"},
        {"steps:\n  - {name: a, command: b, continue_on_error: ~}\n",
         "steps[0].continue_on_error: invalid type: unit value, expected a boolean at line 2 "
         "column 46"},
        {"steps: [{name: a, command: b, timeout_seconds: '30'}]\n",
         "steps[0].timeout_seconds: invalid type: string \"30\", expected u64 at line 1 column 48"},
        {"steps: [{name: a, command: b, timeout_seconds: -5}]\n",
         "steps[0].timeout_seconds: invalid value: integer `-5`, expected u64 at line 1 column 48"},
        {"steps: [{name: a, command: b, timeout_seconds: 1.5}]\n",
         "steps[0].timeout_seconds: invalid type: floating point `1.5`, expected u64 at line 1 "
         "column 48"},
        {"steps: [{name: a, command: b, timeout_seconds: 010}]\n",
         "steps[0].timeout_seconds: invalid type: string \"010\", expected u64 at line 1 column "
         "48"},
        {"steps: [{name: a, command: b, timeout_seconds: 18446744073709551616}]\n",
         "steps[0].timeout_seconds: invalid value: integer `18446744073709551616`, expected u64 at "
         "line 1 column 48"},
    };
    for (const auto& [doc, expected] : cases)
        EXPECT_EQ(step_error(doc), expected) << doc;
    EXPECT_EQ(step_error("steps:\n"), "<ok>");
    EXPECT_EQ(step_error("other: 1\n"), "<ok>");
    EXPECT_EQ(steps_of("steps:\n")->size(), 0u);
}

TEST(RunbookYaml, AliasesAreFollowed) {
    auto r = steps_of(
        "base: &b {name: shared, command: uptime}\n"
        "cmd: &c df -h\n"
        "steps:\n  - *b\n  - {name: disk, command: *c}\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0].name, "shared");
    EXPECT_EQ((*r)[1].command, "df -h");
}

TEST(RunbookYaml, OnFailureAndVariableKinds) {
    auto on_failure = [](const std::string& doc) -> std::string {
        YAML::Node root = YAML::Load(doc);
        auto r = read_on_failure_yaml(root["on_failure"], doc);
        if (!r) return r.error().message();
        if (!*r) return "absent";
        return std::string(records::enum_spelling(**r));
    };
    EXPECT_EQ(on_failure("on_failure: stop\n"), "stop");
    EXPECT_EQ(on_failure("on_failure: \"rollback\"\n"), "rollback");
    EXPECT_EQ(on_failure("on_failure: !rollback\n"), "rollback");
    EXPECT_EQ(on_failure("on_failure: !stop ~\n"), "stop");
    EXPECT_EQ(on_failure("on_failure: ~\n"), "absent");
    EXPECT_EQ(on_failure("x: 1\n"), "absent");
    EXPECT_EQ(on_failure("on_failure: Rollback\n"),
              "on_failure: unknown variant `Rollback`, expected `stop` or `rollback` at line 1 "
              "column 13");
    EXPECT_EQ(
        on_failure("on_failure: !retry\n"),
        "on_failure: unknown variant `retry`, expected `stop` or `rollback` at line 1 column 13");
    EXPECT_EQ(on_failure("on_failure: {stop: 1}\n"),
              "on_failure: invalid type: map, expected a YAML tag starting with '!' at line 1 "
              "column 13");

    auto variable = [](const std::string& doc) -> Result<VariableSpec> {
        YAML::Node root = YAML::Load(doc);
        return read_variable_spec_yaml(root["variables"]["region"], doc, "variables.region");
    };
    auto full = variable(
        "variables:\n  region:\n    type: enum\n    default: eu\n    pattern: ^[a-z]+$\n"
        "    max_length: 8\n    min: -16\n    max: 9223372036854775807\n    options: [eu, us]\n");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->type, VariableKind::enum_);
    EXPECT_EQ(full->default_, "eu");
    EXPECT_EQ(full->max_length, 8u);
    EXPECT_EQ(full->max, INT64_MAX);
    EXPECT_EQ(full->options, (std::vector<std::string>{"eu", "us"}));
    EXPECT_EQ(variable("variables:\n  region:\n    type: !secret\n")->type, VariableKind::secret);
    EXPECT_EQ(
        variable("variables:\n  region:\n    type: 'host'\n    min: -9223372036854775808\n")->min,
        INT64_MIN);
    const std::pair<std::string, std::string> refusals[] = {
        {"variables:\n  region:\n    kind: string\n",
         "variables.region: unknown field `kind`, expected one of `type`, `default`, `pattern`, "
         "`max_length`, `min`, `max`, `options` at line 3 column 5"},
        {"variables:\n  region:\n    default: x\n",
         "variables.region: missing field `type` at line 3 column 5"},
        {"variables:\n  region:\n    type: text\n",
         "variables.region.type: unknown variant `text`, expected one of `string`, `integer`, "
         "`enum`, `boolean`, `host`, `secret` at line 3 column 11"},
        {"variables:\n  region:\n    type: string\n    type: string\n",
         "variables.region: duplicate field `type` at line 4 column 5"},
        {"variables:\n  region:\n    type: integer\n    min: 1.5\n",
         "variables.region.min: invalid type: floating point `1.5`, expected i64 at line 4 column "
         "10"},
        {"variables:\n  region:\n    type: integer\n    max: 9223372036854775808\n",
         "variables.region.max: invalid value: integer `9223372036854775808`, expected i64 at line "
         "4 column 10"},
    };
    for (const auto& [doc, expected] : refusals) {
        auto r = variable(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_EQ(r.error().message(), expected);
    }
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The fifteen shipped documents read without error into the records, with the steps, variables
// and failure choice they were written with.
TEST(RunbookYaml, ShippedDocumentsReadAsRecords) {
    const std::filesystem::path dir =
        std::filesystem::path(KLV_MODELS_TEST_DATA) / "builtin_runbooks";
    auto expected = nlohmann::json::parse(slurp(dir / "expected.json"));
    ASSERT_EQ(expected.size(), 15u);
    std::vector<Runbook> rows;
    for (const auto& e : expected) {
        const std::string file = e["file"];
        SCOPED_TRACE(file);
        const std::string doc = slurp(dir / file);
        YAML::Node root = YAML::Load(doc);
        RunbookSpec spec;
        spec.name = root["name"].Scalar();
        spec.description = root["description"].Scalar();
        spec.target_os = root["target_os"].Scalar();
        for (const auto& v : root["variables"])
            spec.variables[v.first.Scalar()] = v.second.Scalar();
        auto steps = read_steps_yaml(root["steps"], doc);
        ASSERT_TRUE(steps) << steps.error().message();
        spec.steps = *steps;
        auto on_failure = read_on_failure_yaml(root["on_failure"], doc);
        ASSERT_TRUE(on_failure) << on_failure.error().message();
        spec.on_failure = *on_failure;

        EXPECT_EQ(spec.name, e["name"].get<std::string>());
        ASSERT_EQ(spec.steps.size(), e["steps"].size());
        for (std::size_t i = 0; i < spec.steps.size(); ++i) {
            EXPECT_EQ(spec.steps[i].name, e["steps"][i][0].get<std::string>());
            EXPECT_EQ(spec.steps[i].command, e["steps"][i][1].get<std::string>());
        }
        EXPECT_EQ(nlohmann::json(spec.variables), e["variables"]);
        // The written spec reads back as JSON and the stored row round-trips.
        EXPECT_TRUE(nlohmann::json::accept(records::write(spec)));
        rows.push_back(Runbook{"id", spec.name, "", doc, true, "t", "t"});
    }
    auto back = records::read<std::vector<Runbook>>(records::write(rows));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rows);
}

TEST(RunbookYaml, ShippedDocumentsKeepTheirSpecialSteps) {
    const std::filesystem::path dir =
        std::filesystem::path(KLV_MODELS_TEST_DATA) / "builtin_runbooks";
    std::string doc = slurp(dir / "09_test_nginx_config_then_restart.yaml");
    YAML::Node root = YAML::Load(doc);
    auto steps = read_steps_yaml(root["steps"], doc);
    ASSERT_TRUE(steps);
    EXPECT_EQ((*steps)[0].id, "config");
    EXPECT_EQ((*steps)[1].when, "steps.config.exit_code == 0");
    EXPECT_TRUE((*steps)[1].requires_confirmation);
    EXPECT_EQ(*read_on_failure_yaml(root["on_failure"], doc), OnFailure::stop);

    doc = slurp(dir / "13_tcp_dns_connectivity.yaml");
    root = YAML::Load(doc);
    steps = read_steps_yaml(root["steps"], doc);
    ASSERT_TRUE(steps);
    EXPECT_TRUE((*steps)[4].continue_on_error);
    EXPECT_EQ((*steps)[4].timeout_seconds, 90u);
    EXPECT_FALSE((*steps)[0].timeout_seconds);
}

}  // namespace
}  // namespace klv::models
