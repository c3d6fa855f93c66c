// Placeholders that the context pass lets through, rendered as one quoted word and run by real
// shells: every hostile value must arrive as exactly the one intended argument, and nothing in it
// may run. A pair of refused contexts shows what the refusal prevents.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "os/shell.hpp"
#include "runbooks/placeholder_scan.hpp"
#include "support/hostile_words.hpp"
#include "support/placeholder_spans.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::runbooks {
namespace {
namespace fs = std::filesystem;

// Each placeholder of the template replaced by the next of `values` (the last one repeats),
// quoted for any shell.
std::string render(std::string_view templ, const std::vector<std::string_view>& values) {
    std::string out;
    std::size_t from = 0;
    std::size_t i = 0;
    for (const auto& [start, end] : test::runbook_spans(templ)) {
        out.append(templ.substr(from, start - from));
        out.append(shell::quote_for_any_shell(values[std::min(i++, values.size() - 1)]));
        from = end;
    }
    out.append(templ.substr(from));
    return out;
}
std::string render(std::string_view templ, std::string_view value) {
    return render(templ, std::vector<std::string_view>{value});
}

// Each "@" of `pattern` stands for the value.
std::string expected_output(std::string_view pattern, std::string_view value) {
    std::string out;
    for (char c : pattern) {
        if (c == '@')
            out.append(value);
        else
            out.push_back(c);
    }
    return out;
}

std::vector<std::vector<std::string>> shells() {
    std::vector<std::vector<std::string>> out;
    for (const char* s : {"bash", "dash", "zsh", "mksh"})
        if (auto p = platform::find_in_path(s)) out.push_back({p->string(), "-c"});
    if (auto p = platform::find_in_path("busybox")) out.push_back({p->string(), "sh", "-c"});
    return out;
}

TEST(PlaceholderShells, BareContextsPassHostileValuesAsOneArgument) {
    test::TempDir dir;
    const std::string marker = (dir / "ran").string();
    struct Context {
        std::string templ;
        std::string output;  // what the shell prints, "@" standing for the value
    };
    const Context contexts[] = {
        {"printf '<%s>' {{x}}", "<@>"},
        {"printf '<%s>' a{{x}}b", "<a@b>"},
        {"printf '<%s>' \"$\"{{x}}", "<$@>"},
        {"printf '<%s>' \\\n{{x}}", "<@>"},
        {"printf '<%s>' {{x}} # a comment", "<@>"},
        {"out=$(printf '<%s>' {{x}}); printf %s \"$out\"", "<@>"},
        {"(printf '<%s>' {{x}})", "<@>"},
        {"printf '<%s>' {{x}} | cat", "<@>"},
        {"if true; then printf '<%s>' {{x}}; fi", "<@>"},
        {"case a in a) printf '<%s>' {{x}};; esac", "<@>"},
        {"f() { printf '<%s>' \"$@\"; }; f {{x}}", "<@>"},
        {"for a in {{x}}; do printf '<%s>' \"$a\"; done", "<@>"},
        {"v={{x}}; printf '<%s>' \"$v\"", "<@>"},
        {"cat <<EOF\nhead\nEOF\nprintf '<%s>' {{x}}", "head\n<@>"},
        {"[ {{x}} = {{x}} ] && printf '<%s>' {{x}}", "<@>"},
    };
    // Beyond the common hostile words: what a placeholder could break out of.
    std::vector<std::string> values = test::hostile_shell_words(marker);
    values.insert(values.end(),
                  {"a b", "-v", "a=b", "}}{{x}}", "EOF", ") esac ;;", "<(touch " + marker + ")"});
    const auto all = shells();
    ASSERT_GE(all.size(), 3u) << "bash, dash and one of zsh, mksh, busybox are needed";
    for (const auto& c : contexts) {
        const auto spans = test::runbook_spans(c.templ);
        for (auto kind : placeholder_contexts(c.templ, spans))
            ASSERT_EQ(kind, PlaceholderContext::Bare) << c.templ;
        for (const auto& value : values) {
            const std::string script = render(c.templ, value);
            for (auto argv : all) {
                argv.push_back(script);
                const auto r = test::run_process(argv);
                EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << script << "\n" << r.err;
                EXPECT_EQ(r.out, expected_output(c.output, value)) << argv[0] << ": " << script;
            }
        }
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST(PlaceholderShells, RefusedContextsWouldRunTheValue) {
    test::TempDir dir;
    const std::string marker = (dir / "ran").string();
    const std::string value = "$(touch " + marker + ")";
    const std::pair<std::string, PlaceholderContext> cases[] = {
        {"printf '<%s>' \"{{x}}\"", PlaceholderContext::Quoted},
        {"cat <<EOF\n{{x}}\nEOF", PlaceholderContext::Unquotable},
    };
    const auto bash = platform::find_in_path("bash");
    ASSERT_TRUE(bash.has_value());
    for (const auto& [templ, context] : cases) {
        const auto spans = test::runbook_spans(templ);
        EXPECT_EQ(placeholder_contexts(templ, spans), std::vector<PlaceholderContext>{context});
        fs::remove(marker);
        test::run_process({bash->string(), "-c", render(templ, value)});
        EXPECT_TRUE(fs::exists(marker)) << "quoting protects the value in: " << templ;
    }

    // A value may be the test's own "-v" operator: then the next value is evaluated, quoted or
    // not, so two placeholders in a row in a test are refused.
    const std::string templ = "[ {{a}} {{b}} ]";
    const auto spans = test::runbook_spans(templ);
    EXPECT_EQ(placeholder_contexts(templ, spans),
              (std::vector<PlaceholderContext>{PlaceholderContext::Evaluated,
                                               PlaceholderContext::Evaluated}));
    fs::remove(marker);
    const std::string subscript = "x[" + value + "]";
    test::run_process({bash->string(), "-c", render(templ, {"-v", subscript})});
    EXPECT_TRUE(fs::exists(marker)) << "quoting protects the value in: " << templ;
}

}  // namespace
}  // namespace klv::runbooks
