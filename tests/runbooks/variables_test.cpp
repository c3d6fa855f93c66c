// The rules of variable values by kind, patterns, and the names and contents of runbook secrets.
#include "runbooks/variables.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

namespace klv::runbook_variables {
namespace {

using models::VariableKind;
using models::VariableSpec;

VariableSpec of(VariableKind kind) {
    VariableSpec s;
    s.type = kind;
    return s;
}

TEST(RunbookVariables, CheckValueByKind) {
    VariableSpec short_text = of(VariableKind::string);
    short_text.max_length = 3;
    VariableSpec lower = of(VariableKind::string);
    lower.pattern = "[a-z]+";
    VariableSpec broken = of(VariableKind::string);
    broken.pattern = "(";
    VariableSpec alternatives = of(VariableKind::string);
    alternatives.pattern = "a|b";
    VariableSpec ranged = of(VariableKind::integer);
    ranged.min = 1;
    ranged.max = 10;
    VariableSpec crossed = of(VariableKind::integer);
    crossed.min = 10;
    crossed.max = 5;
    VariableSpec negative = of(VariableKind::integer);
    negative.min = -10;
    VariableSpec envs = of(VariableKind::enum_);
    envs.options = std::vector<std::string>{"dev", "prod"};
    VariableSpec boolean = of(VariableKind::boolean);
    VariableSpec host = of(VariableKind::host);
    VariableSpec secret = of(VariableKind::secret);
    VariableSpec integer = of(VariableKind::integer);
    VariableSpec no_options = of(VariableKind::enum_);
    // Keys of another kind are not applied.
    VariableSpec boolean_with_pattern = of(VariableKind::boolean);
    boolean_with_pattern.pattern = "x";

    struct Case {
        const VariableSpec* spec;
        std::string value;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {&short_text, "\xC3\xA4\xC3\xB6\xC3\xBC", std::nullopt},
        {&short_text, "abcd", "v must be at most 3 characters long"},
        {&lower, "abc", std::nullopt},
        {&lower, "abc1", "v must match the pattern [a-z]+"},
        {&broken, "x", "v has an invalid pattern"},
        {&alternatives, "b", std::nullopt},
        {&alternatives, "ab", "v must match the pattern a|b"},
        {&integer, "0", std::nullopt},
        {&integer, "-3", std::nullopt},
        {&integer, "8", std::nullopt},
        {&integer, "+5", "v must be a whole number such as 8 or -3"},
        {&integer, "007", "v must be a whole number such as 8 or -3"},
        {&integer, "05", "v must be a whole number such as 8 or -3"},
        {&integer, "-0", "v must be a whole number such as 8 or -3"},
        {&integer, " 5", "v must be a whole number such as 8 or -3"},
        {&integer, "5.0", "v must be a whole number such as 8 or -3"},
        {&integer, "1e3", "v must be a whole number such as 8 or -3"},
        {&integer, "", "v must be a whole number such as 8 or -3"},
        {&integer, "99999999999999999999", "v must be a whole number such as 8 or -3"},
        {&ranged, "0", "v must be at least 1"},
        {&ranged, "11", "v must be at most 10"},
        {&ranged, "10", std::nullopt},
        {&crossed, "7", "v must be at least 10"},
        {&negative, "-11", "v must be at least -10"},
        {&envs, "prod", std::nullopt},
        {&envs, "Prod", "v must be one of: dev, prod"},
        {&no_options, "x", "v must be one of: "},
        {&boolean, "true", std::nullopt},
        {&boolean, "false", std::nullopt},
        {&boolean, "True", "v must be true or false"},
        {&boolean, "yes", "v must be true or false"},
        {&boolean_with_pattern, "true", std::nullopt},
        {&host, "anything at all", std::nullopt},
        {&secret, "db.password-1", std::nullopt},
        {&secret, "db password", "v must name a runbook secret: 1 to 64 letters, digits, . _ or -"},
        {&secret, std::string(65, 'a'),
         "v must name a runbook secret: 1 to 64 letters, digits, . _ or -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(check_value("v", *c.spec, c.value), c.message);
    }
}

TEST(RunbookVariables, PatternsMatchWholeValuesAndRefuseWhatRe2Cannot) {
    struct Case {
        std::string pattern;
        bool compiles;
    };
    const Case cases[] = {
        {"[a-z]+", true},
        {"(?:ab)+", true},
        {"\\A\\d{2,4}\\z", true},
        {"(", false},
        {"(a)\\1", false},                  // backreference
        {"a(?=b)", false},                  // look-ahead
        {"(?<!a)b", false},                 // look-behind
        {"(((a{100}){100}){100})", false},  // past the compiled-size bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto compiled = compile_pattern(c.pattern);
        EXPECT_EQ(compiled.has_value(), c.compiles);
        if (!compiled) {
            EXPECT_FALSE(compiled.error().empty());
        }
    }
    auto error = compile_pattern("(");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), "missing ): (");
    auto whole = compile_pattern("ab|cd");
    ASSERT_TRUE(whole);
    EXPECT_TRUE(RE2::FullMatch("cd", **whole));
    EXPECT_FALSE(RE2::PartialMatch("abd", **whole));
}

TEST(RunbookVariables, SecretNamesAndContents) {
    struct Name {
        std::string name;
        bool valid;
    };
    const Name names[] = {{"db_pw", true},
                          {"a.b-c_9", true},
                          {"", false},
                          {std::string(64, 'x'), true},
                          {std::string(65, 'x'), false},
                          {"db pw", false},
                          {"n\xC3\xA9v", false}};
    for (const auto& n : names)
        EXPECT_EQ(valid_secret_name(n.name), n.valid) << n.name;

    struct Content {
        std::string value;
        std::optional<std::string> message;
    };
    const Content contents[] = {
        {"abc", "a runbook secret needs at least 4 characters, so it can be hidden in output"},
        {"abcd", std::nullopt},
        {std::string(4096, 's'), std::nullopt},
        {std::string(4097, 's'), "a runbook secret is limited to 4096 bytes"},
        {"with\ttab", "a runbook secret must not contain line breaks or other control characters"},
        {"line\n", "a runbook secret must not contain line breaks or other control characters"},
        {"c1\xC2\x85xx",
         "a runbook secret must not contain line breaks or other control characters"},
        {"p\xC3\xA4ss word", std::nullopt},
    };
    for (const auto& c : contents)
        EXPECT_EQ(check_secret(c.value), c.message) << c.value;
}

TEST(RunbookVariables, VariableNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {{"9lives", true}, {"_", true},       {"host_1", true},
                          {"", false},      {"my-var", false}, {"n\xC3\xA9v", false},
                          {"a b", false},   {"a:b", false}};
    for (const auto& c : cases)
        EXPECT_EQ(runbooks::valid_variable_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace klv::runbook_variables
