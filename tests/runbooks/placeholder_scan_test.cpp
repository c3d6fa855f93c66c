// The shell context of placeholders in command templates, one table per family of contexts.

#include "runbooks/placeholder_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/placeholder_spans.hpp"

namespace klv::runbooks {
namespace {

using C = PlaceholderContext;

struct Case {
    std::string templ;
    std::vector<C> expected;  // one per "{{...}}" in the template
};

void expect_contexts(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto spans = test::runbook_spans(c.templ);
        ASSERT_EQ(spans.size(), c.expected.size()) << c.templ;
        EXPECT_EQ(placeholder_contexts(c.templ, spans), c.expected) << c.templ;
    }
}

TEST(PlaceholderContexts, BareWordsAndQuoting) {
    expect_contexts({
        {"echo {{x}}", {C::Bare}},
        {"echo a{{x}}b", {C::Bare}},
        {"{{x}} arg", {C::Bare}},
        {"echo {{a}} {{b}}{{c}}", {C::Bare, C::Bare, C::Bare}},
        {"echo \"{{x}}\"", {C::Quoted}},
        {"echo '{{x}}'", {C::Quoted}},
        {"echo $'{{x}}'", {C::Quoted}},
        {"echo `{{x}}`", {C::Quoted}},
        {"echo \\{{x}}", {C::Quoted}},
        {"echo \"a\\\"{{x}}\"", {C::Quoted}},
        {"echo $'\\'{{x}}'", {C::Quoted}},
        {"echo `\\`{{x}}`", {C::Quoted}},
        {"echo 'a' {{x}} \"b\"{{y}}", {C::Bare, C::Bare}},
        {"echo \"$(printf {{x}})\"", {C::Quoted}},
        {"echo $(printf {{x}})", {C::Bare}},
        {"echo $(printf \"{{x}}\") {{y}}", {C::Quoted, C::Bare}},
        {"echo \"unclosed {{x}}", {C::Quoted}},
        {"echo ${{x}}", {C::AfterDollar}},
        {"echo \"$\"{{x}}", {C::Bare}},
        {"echo $$ {{x}}", {C::Bare}},
        {"echo $\\\n{{x}}", {C::AfterDollar}},
        {"echo ab\\\n{{x}}", {C::Bare}},
        {"echo \\\n{{x}}", {C::Bare}},
    });
}

TEST(PlaceholderContexts, EvaluatedText) {
    expect_contexts({
        {"echo $(( {{n}} + 1 ))", {C::Evaluated}},
        {"(( {{n}} > 2 ))", {C::Evaluated}},
        {"(( {{n}} > 2 )) && echo {{x}}", {C::Evaluated, C::Bare}},
        {"echo $((\n{{n}} + 1))", {C::Evaluated}},
        {"echo $((\n1 + 1)) {{x}}", {C::Bare}},
        {"echo ${v:-{{x}}}", {C::Evaluated}},
        {"echo \"${v:-{{x}}}\"", {C::Evaluated}},
        {"echo ${v:-\"{{x}}\"}", {C::Quoted}},
        {"echo ${a[${b}]:-{{x}}} {{y}}", {C::Evaluated, C::Bare}},
        {"echo $[ {{n}} * 2 ]", {C::Evaluated}},
        {"arr[{{i}}]=1", {C::Evaluated}},
        {"echo ${arr[{{i}}]}", {C::Evaluated}},
        {"arr=([{{i}}]=x)", {C::Evaluated}},
        {"arr=({{a}} {{b}})", {C::Bare, C::Bare}},
        {"echo [{{x}}]", {C::Bare}},
        {"[[ {{a}} -eq 3 ]]", {C::Evaluated}},
        {"[[ -v {{name}} ]]", {C::Evaluated}},
        {"[[ {{a}} -lt 3 ]] && echo {{b}}", {C::Evaluated, C::Bare}},
        {"[[ {{a}} == x ]]", {C::Bare}},
        {"[ -v {{name}} ]", {C::Evaluated}},
        {"test -R {{name}}", {C::Evaluated}},
        {"[ -v x ] ; echo {{y}}", {C::Bare}},
        {"[ {{a}} = x ]", {C::Bare}},
        // A value can become "-v" itself, and the next word's value is then evaluated.
        {"[ {{a}} {{b}} ]", {C::Evaluated, C::Evaluated}},
        {"test {{a}} {{b}}", {C::Evaluated, C::Evaluated}},
        {"[ {{a}} = {{b}} ]", {C::Bare, C::Bare}},
        {"echo test -v {{x}}", {C::Bare}},
        {"if test \"-v\" {{x}}; then :; fi", {C::Evaluated}},
    });
}

TEST(PlaceholderContexts, CommentsAndHereDocuments) {
    expect_contexts({
        {"echo hi # {{x}}", {C::Unquotable}},
        {"echo a#{{x}}", {C::Bare}},
        {"# {{x}}\necho {{y}}", {C::Unquotable, C::Bare}},
        {"echo $# {{x}}", {C::Bare}},
        {"cat <<EOF\n{{x}}\nEOF\necho {{y}}", {C::Unquotable, C::Bare}},
        {"cat <<-EOF\n\t{{x}}\n\tEOF\necho {{y}}", {C::Unquotable, C::Bare}},
        {"cat <<EOF\n{{x}}\n\tEOF\necho {{y}}", {C::Unquotable, C::Unquotable}},
        {"cat <<'EOF'\n{{x}}\nEOF\n{{y}}", {C::Unquotable, C::Bare}},
        {"cat <<\"E F\"\n{{x}}\nE F\n{{y}}", {C::Unquotable, C::Bare}},
        {"cat <<EOF\r\n{{x}}\r\nEOF\r\n{{y}}", {C::Unquotable, C::Bare}},
        {"cat <<$D\n{{x}}\nD\n$D\necho {{y}}", {C::Unquotable, C::Unquotable}},
        {"cat <<{{d}}\nx\n{{y}}", {C::Unquotable, C::Unquotable}},
        {"cat <<\"{{d}}\"\nx\n{{y}}", {C::Quoted, C::Unquotable}},
        {"cat <<A <<B\n{{x}}\nA\n{{y}}\nB\n{{z}}", {C::Unquotable, C::Unquotable, C::Bare}},
        {"cat <<EOF {{x}}\nbody\nEOF", {C::Bare}},
        {"cat <<<{{x}}", {C::Bare}},
        {"cat <<EOF\nno end {{x}}", {C::Unquotable}},
    });
}

TEST(PlaceholderContexts, AmbiguousQuotingAndCase) {
    expect_contexts({
        {"echo 'abc\\' {{x}} {{y}}", {C::AmbiguousQuoting, C::AmbiguousQuoting}},
        {"echo {{x}} 'abc\\' {{y}}", {C::Bare, C::AmbiguousQuoting}},
        {"echo 'abc\\\\' {{x}}", {C::Bare}},
        {"echo \"${v:-'a'}\" {{x}}", {C::AmbiguousQuoting}},
        {"echo {{x}} \"${v:-'a'}\"", {C::Bare}},
        {"echo ${v:-'a'} {{x}}", {C::Bare}},
        {"$(case $v in a) echo {{x}};; esac)", {C::Bare}},
        {"$(case $v in a) echo x;; esac) {{y}}", {C::Bare}},
        {"(echo a) {{x}}", {C::Bare}},
        {"echo $(echo a){{x}}", {C::Bare}},
    });
}

TEST(PlaceholderContexts, UnreachedSpansAreQuoted) {
    // A span the pass never reaches (the text ends inside an open single quote before it is
    // found) and spans given past the end of the text are refused, never Bare.
    const std::string templ = "echo {{a}}";
    const std::vector<shell_context::Span> spans = {{5, 10}, {40, 45}};
    EXPECT_EQ(placeholder_contexts(templ, spans), (std::vector<C>{C::Bare, C::Quoted}));
    EXPECT_TRUE(placeholder_contexts("", {}).empty());
}

}  // namespace
}  // namespace klv::runbooks
