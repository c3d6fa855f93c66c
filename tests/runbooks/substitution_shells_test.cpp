// Rendered commands run by real shells: every hostile value that substitution lets through comes
// back from printf exactly as given, as one argument, under bash, dash, zsh, mksh, busybox sh,
// fish and tcsh, which do not all read quoting the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/shell.hpp"
#include "runbooks/substitution.hpp"
#include "runbooks/variables.hpp"
#include "support/hostile_words.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::runbooks {
namespace {
namespace fs = std::filesystem;

struct Shell {
    std::string name;
    std::vector<std::string> argv;  // the script follows
};

std::vector<Shell> all_shells() {
    std::vector<Shell> out;
    for (const char* s : {"bash", "dash", "zsh", "mksh", "fish", "tcsh"})
        if (auto p = platform::find_in_path(s)) out.push_back({s, {p->string(), "-c"}});
    if (auto p = platform::find_in_path("busybox"))
        out.push_back({"busybox", {p->string(), "sh", "-c"}});
    return out;
}

// The values split by the NUL bytes printf wrote after each.
std::vector<std::string> arguments(const std::string& out) {
    std::vector<std::string> args;
    std::size_t from = 0;
    for (auto nul = out.find('\0'); nul != std::string::npos; nul = out.find('\0', from)) {
        args.push_back(out.substr(from, nul - from));
        from = nul + 1;
    }
    if (from != out.size()) args.push_back("<unterminated>" + out.substr(from));
    return args;
}

TEST(SubstitutionShells, EveryShellGetsBackExactlyTheValues) {
    const auto shells = all_shells();
    ASSERT_EQ(shells.size(), 7u) << "bash, dash, zsh, mksh, busybox, fish and tcsh are needed";
    const auto printf_path = platform::find_in_path("printf");
    ASSERT_TRUE(printf_path);
    const std::string printf_word = printf_path->string() + " '%s\\0' ";

    test::TempDir dir;
    const std::string marker = (dir / "ran").string();
    std::vector<std::string> hostile = test::hostile_shell_words(marker);
    hostile.insert(hostile.end(),
                   {"a b", "-n", "~", "~/x", "*", "$(id)", "`id`", ";", "\"", "'", "\\\\",
                    std::string(4096, 'k'), std::string(2048, '\'') + std::string(2048, '\\'),
                    "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC"});
    // What the snippet form takes: one shell word of a few safe characters, still with a leading
    // dash, a tilde and the characters some shells give a meaning.
    const std::vector<std::string> snippet_values = {"-n",    "~",    "~root",
                                                     "a=b",   "%s%d", "user@host:/path",
                                                     "x,y+z", "--",   std::string(4096, '~')};

    struct Form {
        std::string templ;  // "{{v}}" or "{{?v}}" placeholders
        bool snippet;
        const std::vector<std::string>* values;
        int copies;  // of the value in the output
    };
    const Form forms[] = {
        {"{{v}}", false, &hostile, 1},
        {"{{ v }} a{{v}}b", false, &hostile, 2},
        {"{{?v}}", true, &snippet_values, 1},
        {"{{?v:fallback}} x{{?v}}", true, &snippet_values, 2},
    };
    for (const auto& form : forms) {
        for (const auto& value : *form.values) {
            SCOPED_TRACE(value.substr(0, 40));
            auto rendered = substitute_with(printf_word + form.templ, {{"v", value}}, form.snippet);
            if (runbook_variables::has_control(value)) {
                // A tab or a line break never reaches a shell.
                ASSERT_FALSE(rendered);
                EXPECT_EQ(rendered.error().context().at("field"), "variables");
                continue;
            }
            ASSERT_TRUE(rendered) << rendered.error().message();
            ASSERT_TRUE(rendered->unresolved.empty());
            std::vector<std::string> want;
            if (form.copies == 1) {
                want = {value};
            } else {
                want = {value, (form.snippet ? "x" : "a") + value + (form.snippet ? "" : "b")};
            }
            for (const auto& shell : shells) {
                auto argv = shell.argv;
                argv.push_back(rendered->command);
                const auto r = test::run_process(argv, {.env = {{"HOME", dir.path().string()}}});
                EXPECT_EQ(r.exit_code, 0) << shell.name << ": " << r.err;
                EXPECT_EQ(arguments(r.out), want)
                    << shell.name << ": " << rendered->command.substr(0, 200);
            }
        }
    }
    // With no value the snippet default is the word.
    auto fallback = substitute_with(printf_word + "{{?v:-n}}", {}, true);
    ASSERT_TRUE(fallback);
    for (const auto& shell : shells) {
        auto argv = shell.argv;
        argv.push_back(fallback->command);
        EXPECT_EQ(arguments(test::run_process(argv).out), std::vector<std::string>{"-n"})
            << shell.name;
    }
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace klv::runbooks
