// Placeholder substitution: both template forms, the refusals with their fields, the shown
// values of secrets and the command sent with a secret read from the keyring.
#include "runbooks/substitution.hpp"

#include <gtest/gtest.h>

#include "runbooks/reader.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::runbooks {
namespace {

struct Rendered {
    std::string command;
    std::vector<std::string> unresolved;
    std::string field;  // of a refusal
    std::string message;
};

Rendered render(std::string_view templ, const Values& values, bool snippet) {
    auto r = substitute_with(templ, values, snippet);
    if (!r) return {{}, {}, r.error().context().at("field"), r.error().message()};
    return {r->command, r->unresolved, {}, {}};
}

void expect(const Rendered& got, const Rendered& want) {
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.unresolved, want.unresolved);
    EXPECT_EQ(got.field, want.field);
    EXPECT_EQ(got.message, want.message);
}

Rendered refused(std::string field, std::string message) {
    return {{}, {}, std::move(field), std::move(message)};
}

TEST(Substitution, RunbookFormRendersQuotedWordsAndKeepsUnresolvedNames) {
    struct Case {
        std::string templ;
        Values values;
        Rendered want;
    };
    const Case cases[] = {
        {"echo {{ name }}", {{"name", "a b"}}, {"echo 'a b'", {}}},
        {"echo {{name}}", {{"name", "it's"}}, {"echo 'it'\\''s'", {}}},
        {"echo {{name}}", {{"name", "a\\b"}}, {"echo 'a'\\\\'b'", {}}},
        {"echo a{{x}}b", {{"x", "1"}}, {"echo a'1'b", {}}},
        {"echo {{name}}", {}, {"echo {{name}}", {"name"}}},
        {"echo {{name}}", {{"name", ""}}, {"echo {{name}}", {"name"}}},
        {"echo {{ name }}", {}, {"echo {{ name }}", {"name"}}},
        {"{{b}} {{a}} {{b}}", {}, {"{{b}} {{a}} {{b}}", {"a", "b"}}},
        {"echo {{9lives}}", {{"9lives", "x"}}, {"echo 'x'", {}}},
        {"echo {{?x}}",
         {},
         refused("command",
                 "runbook variables must use letters, numbers, or "
                 "underscore inside {{...}}")},
        {"echo {{a:b}}",
         {},
         refused("command",
                 "runbook variables must use letters, numbers, or "
                 "underscore inside {{...}}")},
        {"echo {{my-var}}",
         {},
         refused("command",
                 "runbook variables must use letters, numbers, "
                 "or underscore inside {{...}}")},
        {"echo {{name",
         {},
         refused("command", "runbook variable placeholder is missing a closing }}")},
        {"echo {{a}} {{b",
         {{"a", "x"}},
         refused("command", "runbook variable placeholder is missing a closing }}")},
        {"echo {{name}}",
         {{"name", "two\nlines"}},
         refused("variables",
                 "runbook variable name must not contain line breaks or other "
                 "control characters")},
        {"echo \"{{name}}\"",
         {},
         refused("command",
                 "runbook variable {{name}} must not be placed inside quotes or "
                 "backticks; values are quoted automatically, so use a bare {{name}}")},
        {"echo $'{{name}}'",
         {{"name", "x"}},
         refused("command",
                 "runbook variable {{name}} must not be placed inside quotes or "
                 "backticks; values are quoted automatically, so use a bare {{name}}")},
        {"echo ${{name}}",
         {},
         refused("command",
                 "runbook variable {{name}} must not come right after a $, which would "
                 "read its quotes as $'...' escapes; values are quoted automatically, "
                 "so use a bare {{name}}")},
        {"echo hi # {{x}}",
         {},
         refused("command",
                 "runbook variable {{x}} must not be placed in a # comment or a "
                 "here-document body, where its value cannot be quoted; pass it as a "
                 "command argument instead")},
        {"echo $(( {{n}} + 1 ))",
         {},
         refused("command",
                 "runbook variable {{n}} must not be placed in arithmetic, a ${...} "
                 "expansion, an array subscript, a [[ ]] number test or a -v test, "
                 "where the shell evaluates its value even when quoted; pass it as a "
                 "command argument instead")},
        {"echo 'a\\' {{x}}",
         {},
         refused("command",
                 "runbook variable {{x}} must not come after quoting that shells read "
                 "differently: a \\' at the end of single quotes (an escaped quote to "
                 "fish) or a ' inside a double-quoted ${...} (a literal to dash); "
                 "rewrite that quoting or put {{x}} before it")},
        // The refusal is the first span's, and it comes before any value is looked at.
        {"echo {{ok}} \"{{bad}}\"",
         {{"ok", "1"}},
         refused("command",
                 "runbook variable {{bad}} must not be placed inside quotes or "
                 "backticks; values are quoted automatically, so use a bare {{bad}}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        expect(render(c.templ, c.values, false), c.want);
    }
}

TEST(Substitution, SnippetFormUsesDefaultsAndOnlyShellSafeCharacters) {
    const std::string only =
        "may only contain ASCII letters, digits and . _ - / : @ % + = , ~ (no spaces, quotes, $, "
        "brackets or other shell characters)";
    struct Case {
        std::string templ;
        Values values;
        Rendered want;
    };
    const Case cases[] = {
        {"ping {{?host:localhost}}", {}, {"ping 'localhost'", {}}},
        {"ping {{?host:localhost}}", {{"host", "10.0.0.1"}}, {"ping '10.0.0.1'", {}}},
        {"ping {{? host : localhost }}", {}, {"ping 'localhost'", {}}},
        {"ping {{?host:}}", {}, {"ping {{?host:}}", {"host"}}},
        {"ping {{host}}", {{"host", "x"}}, {"ping {{host}}", {}}},
        {"curl {{?url:https://a.example/p?q=1}}",
         {},
         refused("command", "the default of {{?url}} " + only + "; change it in the snippet")},
        {"scp {{?f:a@b:/x,y~+%=}}", {}, {"scp 'a@b:/x,y~+%='", {}}},
        {"ping {{?host}}", {{"host", "a b"}}, refused("variables", "snippet value host " + only)},
        {"ping {{?host:a b}}",
         {},
         refused("command", "the default of {{?host}} " + only + "; change it in the snippet")},
        {"echo {{?x:$(id)}}",
         {},
         refused("command", "the default of {{?x}} " + only + "; change it in the snippet")},
        {"echo {{?my-x}}",
         {},
         refused("command",
                 "snippet values must use letters, numbers, or "
                 "underscore inside {{?...}}")},
        {"echo {{?x", {}, refused("command", "snippet value placeholder is missing a closing }}")},
        {"echo \"{{?x}}\"",
         {},
         refused("command",
                 "snippet value {{?x}} must not be placed inside quotes or backticks; "
                 "values are quoted automatically, so use a bare {{?x}}")},
        {"echo `{{?x:a}}`",
         {},
         refused("command",
                 "snippet value {{?x}} must not be placed inside quotes or backticks; "
                 "values are quoted automatically, so use a bare {{?x}}")},
        {"echo ${{?x}}",
         {},
         refused("command",
                 "snippet value {{?x}} must not come right after a $, which would read "
                 "its quotes as $'...' escapes; values are quoted automatically, so use "
                 "a bare {{?x}}")},
        {"cat <<EOF\n{{?x:a}}\nEOF",
         {},
         refused("command",
                 "snippet value {{?x}} must not be placed in a # comment or a "
                 "here-document body, where its value cannot be quoted; pass it as a "
                 "command argument instead")},
        {"[[ {{?n:1}} -eq 3 ]]",
         {},
         refused("command",
                 "snippet value {{?n}} must not be placed in arithmetic, a ${...} "
                 "expansion, an array subscript, a [[ ]] number test or a -v test, "
                 "where the shell evaluates its value even when quoted; pass it as a "
                 "command argument instead")},
        {"echo \"${v:-'}\" {{?x}}",
         {},
         refused("command",
                 "snippet value {{?x}} must not come after quoting that shells read "
                 "differently: a \\' at the end of single quotes (an escaped quote to "
                 "fish) or a ' inside a double-quoted ${...} (a literal to dash); "
                 "rewrite that quoting or put {{?x}} before it")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        expect(render(c.templ, c.values, true), c.want);
    }

    struct Check {
        std::string templ;
        bool refused;
    };
    const Check checks[] = {{"uptime", false},
                            {"echo {{?x}}", false},
                            {"echo \"{{?x}}\"", true},
                            {"echo {{?x:$(id)}}", true},
                            {"echo {{?x:ok}} {{?y", true}};
    for (const auto& c : checks)
        EXPECT_EQ(validate_snippet_template(c.templ).has_value(), c.refused) << c.templ;
}

models::RunbookSpec spec_of(std::string_view text) {
    auto spec = runbook_runner::parse_spec(text);
    EXPECT_TRUE(spec) << (spec ? "" : spec.error().message);
    return spec ? *spec : models::RunbookSpec{};
}

constexpr std::string_view kSecretRunbook =
    "name: db\n"
    "variables:\n"
    "  db_pw: {type: secret}\n"
    "  empty_pw: {type: secret, default: ''}\n"
    "  user: admin\n"
    "  level: {type: integer, default: '3'}\n"
    "steps:\n"
    "  - name: Dump\n"
    "    command: pg_dump -U {{user}} -W {{ db_pw }} -l {{level}}\n"
    "    rollback: echo {{undo}}\n"
    "  - name: Plain\n"
    "    command: echo {{user}}\n"
    "    rollback: echo {{db_pw}} {{db_pw}}\n";

TEST(Substitution, NamesShownValuesAndDeclarations) {
    EXPECT_EQ(placeholder_names("a {{x}} {{ y }} {{bad-name}} {{x}} {{z"),
              (std::vector<std::string>{"x", "y", "x"}));

    const auto spec = spec_of(kSecretRunbook);
    EXPECT_TRUE(uses_secrets(spec));
    EXPECT_FALSE(uses_secrets(spec_of("name: x\nsteps: []\nvariables: {a: b}\n")));
    EXPECT_EQ(
        shown_values(spec, spec.variables),
        (Values{{"db_pw", "<secret:db_pw>"}, {"empty_pw", ""}, {"level", "3"}, {"user", "admin"}}));
    EXPECT_EQ(shown_values(spec, {{"db_pw", "other"}, {"extra", "x"}}),
              (Values{{"db_pw", "<secret:other>"}, {"extra", "x"}}));

    auto declared = with_placeholders_declared(spec);
    EXPECT_EQ(declared.variables.at("undo"), "");
    EXPECT_EQ(declared.variables.at("user"), "admin");
    EXPECT_EQ(declared.variables.size(), spec.variables.size() + 1);
    EXPECT_EQ(declared.variable_types, spec.variable_types);
}

TEST(Substitution, CommandToRunReadsSecretsFromTheKeyring) {
    redaction::testing::reset();
    vault::platform::ScopedMemoryKeyring keyring;
    const auto spec = spec_of(kSecretRunbook);
    auto reader = [](std::string_view reference) { return vault::platform::get_secret(reference); };
    ASSERT_TRUE(vault::platform::set_secret("runbook-secret::db_pw", "s3cr'et\\pw"));
    ASSERT_TRUE(vault::platform::set_secret("runbook-secret::short", "abc"));
    redaction::testing::reset();  // what set_secret registered is forgotten: the read registers

    struct Case {
        Values run_values;
        std::size_t index;
        bool rollback;
        std::optional<std::string> command;  // nothing: the shown command is the one to send
        std::string message;                 // of a refusal, field "variables"
    };
    const Case cases[] = {
        {spec.variables, 0, false, "pg_dump -U 'admin' -W 's3cr'\\''et'\\\\'pw' -l '3'", ""},
        {spec.variables, 1, true, "echo 's3cr'\\''et'\\\\'pw' 's3cr'\\''et'\\\\'pw'", ""},
        {spec.variables, 1, false, std::nullopt, ""},
        {spec.variables, 0, true, std::nullopt, ""},
        {spec.variables, 2, false, std::nullopt, ""},
        {{{"db_pw", "missing"}, {"user", "u"}},
         0,
         false,
         std::nullopt,
         "the runbook secret missing is not stored on this device; set it next to the variable"},
        {{{"db_pw", "short"}},
         0,
         false,
         std::nullopt,
         "runbook secret short: a runbook secret needs at least 4 characters, so it can be hidden "
         "in output; set it again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto sent = command_to_run(spec, c.run_values, c.index, c.rollback, reader);
        if (!c.message.empty()) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().context().at("field"), "variables");
            EXPECT_EQ(sent.error().message(), c.message);
            continue;
        }
        ASSERT_TRUE(sent) << sent.error().message();
        ASSERT_EQ(sent->has_value(), c.command.has_value());
        if (c.command) {
            EXPECT_EQ(std::string((*sent)->begin(), (*sent)->end()), *c.command);
        }
    }
    // The secret was registered with the redactor by the read.
    EXPECT_EQ(redaction::redact_now("pw is s3cr'et\\pw"), "pw is " + std::string(redaction::kMask));

    keyring->fail_with("the Secret Service is not running");
    auto failed = command_to_run(spec, spec.variables, 0, false, reader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().context().at("field"), "variables");
    EXPECT_EQ(failed.error().message(),
              "could not read the runbook secret db_pw from the OS keyring: failed to read secret "
              "from keyring: the Secret Service is not running");
    redaction::testing::reset();
}

}  // namespace
}  // namespace klv::runbooks
