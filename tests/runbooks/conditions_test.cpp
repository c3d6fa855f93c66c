// The step condition language: every tokenizer and parser message with its position, the
// limits, three-valued evaluation, and the walks over a parsed condition.
#include "runbooks/conditions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klv::runbook_conditions {
namespace {

std::string parse_error(std::string_view text) {
    auto c = parse(text);
    return c ? "<parsed>" : c.error();
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(Conditions, RefusalsNameTheCharacter) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "the condition is empty"},
        {"   ", "the condition is empty"},
        {"true\n", "unexpected character '\\n' at character 5"},
        {"vars.a == 'x'", "unexpected character '\\'' at character 11"},
        {"vars.a == \"x", "the text starting at character 11 has no closing \""},
        {"vars.a == \"a\\nb\"",
         "the text starting at character 11 uses an escape other than \\\" or \\\\"},
        {"vars.a == \"a\\",
         "the text starting at character 11 uses an escape other than \\\" or \\\\"},
        {"vars.a == \"a\tb\"",
         "the text starting at character 11 contains a line break or another control character"},
        {"vars.a = \"x\"", "compare with == instead of = (character 8)"},
        {"!vars.a", "use not instead of ! (character 1)"},
        {"true && false", "use and / or instead of & (character 6)"},
        {"true || false", "use and / or instead of | (character 6)"},
        {"steps.a-b.status == \"x\"", "expected a number after - at character 8"},
        {"vars.n > - 1", "expected a number after - at character 10"},
        {"vars.n > 007", "the number at character 10 must not start with 0"},
        {"vars.n > 9223372036854775808", "the number at character 10 is too large"},
        {"vars.n > @", "unexpected character '@' at character 10"},
        {"vars.n == \"\xC3\xA4\" and @", "unexpected character '@' at character 19"},
        {"steps.1x.status == \"ok\"", "steps.1x: a step id starts with a letter or _"},
        {"vars.a == not true", "expected a value before not at character 11"},
        {"vars.a == vars.b == vars.c",
         "unexpected == at character 18; join conditions with and / or"},
        {"vars.x",
         "a condition must be true or false, not a variable; compare it with a value, such as "
         "steps.check.exit_code == 0 or vars.mode == \"safe\""},
        {"target.tags",
         "a condition must be true or false, not a list; compare it with a value, such as "
         "steps.check.exit_code == 0 or vars.mode == \"safe\""},
        {"target.host == \"x\"", "target.host is unknown; use target.tags"},
        {"target", "the condition ends where . should follow target"},
        {"target.", "the condition ends where tags should follow target."},
        {"target.(", "expected tags after target. at character 8, found ("},
        {"vars", "the condition ends where . should follow vars"},
        {"vars.", "the condition ends where a variable name should follow vars."},
        {"vars.\"x\" == 1", "expected a variable name after vars. at character 6, found text"},
        {"vars x", "expected . after vars at character 6, found x"},
        {"steps", "the condition ends where . should follow steps"},
        {"steps.", "the condition ends where a step id should follow steps."},
        {"steps.a", "the condition ends where . should follow steps.a"},
        {"steps.a.",
         "the condition ends where exit_code, status or stdout_contains should follow "
         "steps.a."},
        {"steps.a.stdout == \"x\"",
         "steps.a.stdout is unknown; use exit_code, status or stdout_contains(\"...\")"},
        {"steps.a.stdout_contains",
         "the condition ends where ( should follow "
         "steps.a.stdout_contains"},
        {"steps.a.stdout_contains \"x\"",
         "expected ( after steps.a.stdout_contains at character "
         "25, found text"},
        {"steps.a.stdout_contains(",
         "steps.a.stdout_contains takes one quoted text (character 25)"},
        {"steps.a.stdout_contains(5)",
         "steps.a.stdout_contains takes one quoted text (character 25)"},
        {"steps.a.stdout_contains(\"x\"",
         "the condition ends where ) should follow "
         "steps.a.stdout_contains(\"...\""},
        {"steps.a.stdout_contains(\"x\" \"y\")",
         "expected ) after steps.a.stdout_contains(\"...\" at character 29, found text"},
        {"(true", "the condition ends where ) should follow the parenthesised condition"},
        {"(true false)",
         "expected ) after the parenthesised condition at character 7, found false"},
        {"true and", "the condition ends where a value is expected"},
        {"and true", "expected a value before and at character 1"},
        {"vars.a contains contains", "expected a value before contains at character 17"},
        {"maybe",
         "unknown name maybe at character 1; use steps.<id>, vars.<name>, target.tags, "
         "true or false"},
        {"True",
         "unknown name True at character 1; use steps.<id>, vars.<name>, target.tags, true "
         "or false"},
        {") == 1", "expected a value at character 1, found )"},
        {"== 1", "expected a value at character 1, found =="},
        {". == 1", "expected a value at character 1, found ."},
        {"not 5", "not (character 1) needs conditions that are true or false, not a number"},
        {"\"x\" and true", "and (character 5) needs conditions that are true or false, not text"},
        {"true or vars.a",
         "or (character 6) needs conditions that are true or false, not a variable"},
        // A parse error in the right operand comes before the left operand's kind.
        {"5 and (", "the condition ends where a value is expected"},
        {"steps.a.exit_code == \"0\"", "== (character 19) cannot compare a number with text"},
        {"true == 1", "== (character 6) cannot compare true or false with a number"},
        {"vars.a == target.tags", "== (character 8) cannot compare a variable with a list"},
        {"\"a\" < 3", "< (character 5) cannot compare text with a number; it compares numbers"},
        {"vars.a >= true",
         ">= (character 8) cannot compare a variable with true or false; it "
         "compares numbers"},
        {"3 contains \"a\"",
         "contains (character 3) cannot compare a number with text; it looks "
         "for text in text or in target.tags"},
        {"target.tags contains target.tags",
         "contains (character 13) cannot compare a list with a list; it looks for text in text or "
         "in target.tags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error(c.text), c.message);
    }
}

TEST(Conditions, LimitsOfLengthAndNesting) {
    const std::string base = "vars.a == \"";
    const std::string pad_1024 = base + std::string(1024 - base.size() - 1, 'x') + "\"";
    ASSERT_EQ(pad_1024.size(), 1024u);
    EXPECT_EQ(parse_error(pad_1024), "<parsed>");
    EXPECT_EQ(parse_error(pad_1024 + " "), "a condition is limited to 1024 characters");
    EXPECT_EQ(parse_error(std::string(1025, 'x')), "a condition is limited to 1024 characters");
    // 600 two-byte characters are 600 characters.
    EXPECT_EQ(parse_error(base + repeat("\xC3\xA4", 600) + "\""), "<parsed>");

    const std::string deep = "the condition nests not and parentheses more than 32 deep";
    EXPECT_EQ(parse_error(repeat("not ", 32) + "true"), "<parsed>");
    EXPECT_EQ(parse_error(repeat("not ", 33) + "true"), deep);
    EXPECT_EQ(parse_error(repeat("(", 32) + "true" + repeat(")", 32)), "<parsed>");
    EXPECT_EQ(parse_error(repeat("(", 33) + "true" + repeat(")", 33)), deep);
    EXPECT_EQ(parse_error(repeat("not (", 16) + "true" + repeat(")", 16)), "<parsed>");
    EXPECT_EQ(parse_error(repeat("not (", 16) + "not true" + repeat(")", 16)), deep);
    // Depth counts what is open, not what was opened before.
    EXPECT_EQ(parse_error(repeat("(true) and ", 40) + "true"), "<parsed>");

    EXPECT_EQ(parse_error("vars.n == -0"), "<parsed>");
    EXPECT_EQ(parse_error("vars.n > -9223372036854775808"), "<parsed>");
}

struct World {
    std::map<std::string, std::string> variables;
    std::vector<std::string> tags;
    std::map<std::string, models::StepResult> results;
    bool with_results = true;
    bool with_tags = true;
};

std::string evaluate(std::string_view text, const World& w) {
    auto c = parse(text);
    if (!c) return "parse: " + c.error();
    std::map<std::string, const models::StepResult*> table;
    for (const auto& [id, r] : w.results)
        table[id] = &r;
    Facts facts{&w.variables, w.with_tags ? &w.tags : nullptr, w.with_results ? &table : nullptr};
    auto t = c->root->truth(facts);
    if (!t) return "error: " + t.error();
    if (!*t) return "none";
    return **t ? "true" : "false";
}

models::StepResult result(std::int32_t exit_code, std::string status, std::string out) {
    models::StepResult r;
    r.exit_code = exit_code;
    r.status = std::move(status);
    r.stdout_text = std::move(out);
    r.stderr_text = "from stderr";
    return r;
}

TEST(Conditions, EvaluatesAgainstResultsVariablesAndTags) {
    World w;
    w.variables = {{"n", " 7 "},     {"bad", "7a"},
                   {"five", "5"},    {"oh5", "05"},
                   {"empty", ""},    {"code", "0"},
                   {"a", "y"},       {"plus", "+3"},
                   {"list", "prod"}, {"wide", "\u3000-2\u00A0"},
                   {"signs", "+-2"}};
    w.tags = {"prod", "eu"};
    w.results = {{"build", result(0, "ok", "Build finished\n")},
                 {"skipped", result(-1, "skipped", "")}};
    struct Case {
        std::string text;
        std::string outcome;
    };
    const Case cases[] = {
        {"steps.build.exit_code == 0", "true"},
        {"steps.build.exit_code == vars.code", "true"},
        {"steps.skipped.exit_code == -1", "true"},
        {"steps.build.status == \"ok\"", "true"},
        {"steps.build.stdout_contains(\"finished\")", "true"},
        {"steps.build.stdout_contains(\"Finished\")", "false"},
        {"steps.build.stdout_contains(\"stderr\")", "false"},
        {"steps.build.stdout_contains(\"\")", "true"},
        {"steps.later.exit_code == 0", "error: steps.later has no result in this run"},
        {"vars.n > 5", "true"},
        {"vars.plus < 4", "true"},
        {"vars.wide < -1", "true"},  // Unicode white space around the number is trimmed
        {"vars.signs < 0", "error: vars.signs must be a whole number to compare it with <"},
        {"vars.bad > 5", "error: vars.bad must be a whole number to compare it with >"},
        {"vars.bad > vars.unset", "error: vars.bad must be a whole number to compare it with >"},
        {"vars.unset > vars.bad", "error: vars.bad must be a whole number to compare it with >"},
        {"vars.unset > 5", "none"},
        {"vars.empty > 5", "none"},
        {"vars.five == 5", "true"},
        {"vars.oh5 == 5", "false"},
        {"vars.oh5 != 5", "true"},
        {"not vars.a == \"x\"", "true"},
        {"target.tags contains \"prod\"", "true"},
        {"target.tags contains \"pro\"", "false"},
        {"target.tags contains vars.list", "true"},
        {"vars.list contains \"ro\"", "true"},
        {"target.tags == \"x\" or true",
         "parse: == (character 13) cannot compare a list with text"},
        {"false and steps.missing.status == \"x\"", "false"},
        {"true or vars.unset == \"x\"", "true"},
        {"vars.a == \"x\" or true", "true"},
        {"(vars.unset == \"x\")", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(evaluate(c.text, w), c.outcome);
    }

    World preview;  // no results and no target yet
    preview.with_results = false;
    preview.with_tags = false;
    EXPECT_EQ(evaluate("steps.build.exit_code == 0", preview), "none");
    EXPECT_EQ(evaluate("target.tags contains \"prod\"", preview), "none");
}

TEST(Conditions, ThreeValuedLogic) {
    World w;
    w.variables = {{"yes", "1"}};
    // Operands written as conditions: true, false, and one with no value.
    const std::map<std::string, std::string> operand{
        {"T", "true"}, {"F", "false"}, {"N", "vars.unset == \"1\""}};
    struct Case {
        std::string op;
        std::string left;
        std::string right;
        std::string outcome;
    };
    const Case cases[] = {
        {"and", "T", "T", "true"},  {"and", "T", "F", "false"}, {"and", "T", "N", "none"},
        {"and", "F", "T", "false"}, {"and", "F", "F", "false"}, {"and", "F", "N", "false"},
        {"and", "N", "T", "none"},  {"and", "N", "F", "false"}, {"and", "N", "N", "none"},
        {"or", "T", "T", "true"},   {"or", "T", "F", "true"},   {"or", "T", "N", "true"},
        {"or", "F", "T", "true"},   {"or", "F", "F", "false"},  {"or", "F", "N", "none"},
        {"or", "N", "T", "true"},   {"or", "N", "F", "none"},   {"or", "N", "N", "none"},
    };
    for (const auto& c : cases) {
        const std::string text =
            "(" + operand.at(c.left) + ") " + c.op + " (" + operand.at(c.right) + ")";
        EXPECT_EQ(evaluate(text, w), c.outcome) << c.op << " " << c.left << " " << c.right;
    }
    EXPECT_EQ(evaluate("not true", w), "false");
    EXPECT_EQ(evaluate("not false", w), "true");
    EXPECT_EQ(evaluate("not (vars.unset == \"1\")", w), "none");
}

TEST(Conditions, StepRunsBuildsItsResultTableFromEarlierSteps) {
    RunFacts facts{{"prod"}, {{"mode", "safe"}, {"n", ""}}};
    const std::vector<std::optional<std::string>> ids{"check", std::nullopt, "check", "late"};
    const std::vector<models::StepResult> results{result(1, "failed", ""), result(0, "ok", ""),
                                                  result(0, "ok", "")};
    struct Case {
        std::string when;
        std::string outcome;
    };
    const Case cases[] = {
        {"steps.check.exit_code == 0", "true"},  // the later step with the same id replaces
        {"steps.late.exit_code == 0", "steps.late has no result in this run"},
        {"vars.mode == \"safe\" and target.tags contains \"prod\"", "true"},
        {"vars.n == \"\"", "the condition reads a variable that has no value"},
        {"vars.mode = 1", "compare with == instead of = (character 11)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        auto runs = step_runs(c.when, ids, results, facts);
        EXPECT_EQ(runs ? (*runs ? "true" : "false") : runs.error(), c.outcome);
    }
}

TEST(Conditions, WalksListWhatAConditionReads) {
    auto c = parse(
        "steps.b.exit_code == 0 and (vars.z == vars.a or steps.a.stdout_contains(\"x\")) and "
        "not steps.b.status == \"ok\" and vars.a == \"1\"");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->var_names(), (std::vector<std::string>{"a", "z"}));
    EXPECT_EQ(c->step_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(c->reads_tags());
    auto tags = parse("target.tags contains \"x\"");
    ASSERT_TRUE(tags);
    EXPECT_TRUE(tags->reads_tags());

    struct Id {
        std::string id;
        bool valid;
    };
    const Id ids[] = {{"check", true}, {"_x1", true},  {"", false},
                      {"1x", false},   {"a-b", false}, {"n\xC3\xA9", false}};
    for (const auto& i : ids)
        EXPECT_EQ(valid_step_id(i.id), i.valid) << i.id;

    Token op{TokenKind::Op, 1};
    op.op = Operator::Ge;
    Token text{TokenKind::Text, 1, "secret content"};
    Token num{TokenKind::Number, 1};
    num.number = -3;
    EXPECT_EQ(describe(op), ">=");
    EXPECT_EQ(describe(text), "text");
    EXPECT_EQ(describe(num), "-3");
    EXPECT_EQ((Value{std::vector<std::string>{"a", "b"}}.text()), "a,b");
}

}  // namespace
}  // namespace klv::runbook_conditions
