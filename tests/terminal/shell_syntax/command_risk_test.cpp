// The shell command analysis: segments, redirection targets and every predicate, as tables.

#include "terminal/shell_syntax/command_risk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace klv::command_risk {
namespace {

using Strings = std::vector<std::string>;

Strings lowered_words(std::string_view line) {
    Strings out;
    for (const auto& s : segments(line))
        out.insert(out.end(), s.lowered.begin(), s.lowered.end());
    return out;
}

TEST(CommandRiskSegments, CutsCleansAndMarksPipes) {
    struct Case {
        std::string line;
        std::vector<std::pair<Strings, bool>> expected;  // typed words, piped
    };
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"cat setup | sudo -u root bash",
         {{{"cat", "setup"}, false}, {{"sudo", "-u", "root", "bash"}, true}}},
        {"a && b", {{{"a"}, false}, {{"b"}, false}}},
        {"a || b", {{{"a"}, false}, {{"b"}, false}}},
        {"a; b & c\nd\re",
         {{{"a"}, false}, {{"b"}, false}, {{"c"}, false}, {{"d"}, false}, {{"e"}, false}}},
        {"a | b | c", {{{"a"}, false}, {{"b"}, true}, {{"c"}, true}}},
        // Quotes and backslashes go first, so a quoted separator still cuts.
        {"echo 'a;b' \"c|d\"", {{{"echo", "a"}, false}, {{"b", "c"}, false}, {{"d"}, true}}},
        {"ec\\ho \"x y\"", {{{"echo", "x", "y"}, false}}},
        {"(cd /x){a}`b`<in>out\tz", {{{"cd", "/x", "a", "b", "in", "out", "z"}, false}}},
        {"echo $HOME $$x $ $", {{{"echo", "HOME", "x", "", ""}, false}}},
        // Any Unicode white space splits words (here U+00A0 and U+3000).
        {"rm\xC2\xA0-rf\xE3\x80\x80/", {{{"rm", "-rf", "/"}, false}}},
        {"| a", {{{"a"}, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto segs = segments(c.line);
        ASSERT_EQ(segs.size(), c.expected.size());
        for (std::size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].words, c.expected[i].first);
            EXPECT_EQ(segs[i].piped, c.expected[i].second);
        }
    }
    const auto upper = segments("RM -RF /Tmp");
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper[0].words, (Strings{"RM", "-RF", "/Tmp"}));
    EXPECT_EQ(upper[0].lowered, (Strings{"rm", "-rf", "/tmp"}));
}

// A buffer filled line after line holds exactly each line's segments: nothing of a longer line
// before (more segments, more or longer words, a pipe) is left over.
TEST(CommandRiskSegments, ReusedBufferGivesEachLinesSegments) {
    const std::string lines[] = {
        "a | b c d e f | g; h i j k l m n o p q r s t u v w x y z",
        "x",
        "A_very_long_word_that_is_not_short | Y",
        "c; d",
        "",
        "ls -la; cat 'f' | sh",
        "one",
    };
    SegmentBuffer buffer;
    for (const auto& line : lines) {
        segments_into(line, buffer);
        const auto expected = segments(line);
        const auto got = buffer.view();
        EXPECT_EQ(std::vector<Segment>(got.begin(), got.end()), expected) << line;
    }
}

TEST(CommandRiskRedirects, TargetsOfOutputRedirections) {
    const std::pair<std::string, Strings> cases[] = {
        {"echo hi >> /etc/motd 2>&1", {"/etc/motd"}},
        {"cmd > /dev/sda", {"/dev/sda"}},
        {"cmd >| 'my file'x", {"my"}},
        {"cmd >\"a b\"", {"a"}},
        {"cmd >'/tmp/x'y;z", {"/tmp/xy"}},
        {"cmd >", {""}},
        {"cmd > ;", {""}},
        {"cmd >>> x", {"", "x"}},
        {"a>b>c", {"b", "c"}},
        {"cmd 2>&1 >&2", {}},
        {"cmd &>all.log", {"all.log"}},
        {"cmd >\xC2\xA0spaced", {"spaced"}},
        {"no redirect", {}},
    };
    for (const auto& [line, targets] : cases)
        EXPECT_EQ(redirect_targets(line), targets) << line;
}

TEST(CommandRiskNames, ProgramInterpreterWrapper) {
    EXPECT_EQ(program("/usr/bin/rm"), "rm");
    EXPECT_EQ(program("rm"), "rm");
    EXPECT_EQ(program("dir/"), "");

    const std::pair<std::string_view, std::string_view> interpreters[] = {
        {"sh", "sh"},
        {"bash", "bash"},
        {"python3", "python"},
        {"python3.11", "python"},
        {"perl5.36", "perl"},
        {"lua5.4", "lua"},
        {"pwsh.exe", "pwsh"},
        {"node", "node"},
        {"nodejs", "nodejs"},
        {"php", "php"},
        {"su", "su"},
        {"powershell", "powershell"},
        {"python3.exe", "python"},
    };
    for (const auto& [name, row] : interpreters) {
        const Interpreter* i = interpreter(name);
        ASSERT_NE(i, nullptr) << name;
        EXPECT_EQ(i->name, row) << name;
    }
    for (std::string_view name :
         {"pythonista", "python3a", "PERL5.36", "sudo", "shx", "bash-", "", "ba"})
        EXPECT_EQ(interpreter(name), nullptr) << name;
    EXPECT_EQ(interpreter("pwsh")->inline_letters, "ce");
    EXPECT_EQ(interpreter("php")->inline_letters, "r");
    EXPECT_EQ(interpreter("ruby")->inline_letters, "e");

    for (std::string_view name :
         {"sudo", "doas", "env", "nice", "time", "exec", "nohup", "command"})
        EXPECT_NE(wrapper(name), nullptr) << name;
    for (std::string_view name : {"SUDO", "sudo2", "/usr/bin/sudo", "bash"})
        EXPECT_EQ(wrapper(name), nullptr) << name;
}

TEST(CommandRiskWords, AfterHasWordAndOptionClusters) {
    const Strings words{"sudo", "/bin/rm", "-rf", "x", "rm", "y"};
    auto rest = after(words, "rm");
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(Strings(rest->begin(), rest->end()), (Strings{"-rf", "x", "rm", "y"}));
    EXPECT_FALSE(after(words, "ls").has_value());
    EXPECT_TRUE(after(Strings{"rm"}, "rm")->empty());

    constexpr std::string_view names[] = {"curl", "wget"};
    EXPECT_TRUE(has_word(Strings{"/usr/bin/wget", "x"}, names));
    EXPECT_FALSE(has_word(Strings{"wgetx"}, names));

    const std::pair<std::string_view, bool> clusters[] = {
        {"-r", true},    {"-rf", true},  {"-Rf", true},   {"-", false}, {"--", false},
        {"--rf", false}, {"-r1", false}, {"-r-f", false}, {"r", false}, {"", false},
    };
    for (const auto& [w, ok] : clusters)
        EXPECT_EQ(is_short_options(w), ok) << w;

    EXPECT_TRUE(has_short_option(Strings{"ls", "-la"}, "a"));
    EXPECT_FALSE(has_short_option(Strings{"ls", "-la"}, "A"));  // exact comparison
    EXPECT_FALSE(has_short_option(Strings{"ls", "--all"}, "a"));
}

TEST(CommandRiskWords, RecursiveOption) {
    const std::pair<std::string, bool> cases[] = {
        {"rm -fr /", true},     {"rm --recursive x", true}, {"RM -RF x", true},
        {"rm -f x", false},     {"rm -- -r", false},        {"ls -r; echo", false},
        {"sudo rm x -r", true}, {"rm -f -- x -r", false},   {"/bin/rm -R x", true},
        {"echo rm -r", true},  // "after" does not care where the word stands
    };
    for (const auto& [line, recursive] : cases)
        EXPECT_EQ(option_after(lowered_words(line), "rm"), recursive) << line;
    EXPECT_FALSE(option_after(lowered_words("ls -r"), "rm"));
}

TEST(CommandRiskWords, ProgramTextAndDecoding) {
    const std::pair<std::string, bool> inline_cases[] = {
        {"bash -c x", true},        {"sh -xc x", true},
        {"python3 -c x", true},     {"perl -e x", true},
        {"ruby -e x", true},        {"php -r x", true},
        {"pwsh -e x", true},        {"powershell -c x", true},
        {"node --eval x", true},    {"pwsh -encodedcommand x", true},
        {"bash --command x", true}, {"perl -c x", false},
        {"bash script.sh", false},  {"php -c x", false},
        {"echo -c bash", false},    {"sudo -c x bash", false},
        {"env python -- -c", true}, {"SH -C x", true},
    };
    for (const auto& [line, yes] : inline_cases)
        EXPECT_EQ(gives_program_text(lowered_words(line)), yes) << line;

    const std::pair<std::string, bool> decode_cases[] = {
        {"base64 -d", true}, {"base64 --decode", true}, {"xxd -r -p", true},
        {"xxd -pr", true},   {"base64", false},         {"base64 -w0", false},
        {"xxd -p", false},   {"BASE64 -D", true},       {"echo -d base64", false},
    };
    for (const auto& [line, yes] : decode_cases)
        EXPECT_EQ(decodes(lowered_words(line)), yes) << line;
}

TEST(CommandRiskWords, RealProgramPastWrappers) {
    const std::pair<std::string, bool> cases[] = {
        {"sudo -u root bash", true},
        {"sudo -i", true},
        {"sudo --login", true},
        {"sudo -s -- ls", true},
        {"FOO=1 python3 -", true},
        {"env -S bash", true},
        {"env -u X sh", true},
        {"env -uX ls", false},
        {"sudo -uroot perl", true},
        {"sudo --user root cat", false},
        {"sudo --user=root sh", true},
        {"sudo -- -x", false},
        {"nice -n 5 tee x", false},
        {"nohup ruby", true},
        {"cat", false},
        {"doas -u bob sh", true},
        {"doas -s", true},
        {"sudo -u su", false},  // su given as an option value does not count
        {"exec -a name zsh", true},
        {"time -f %e node", true},
        {"command -v sh", true},  // command has no options of its own to skip
        {"/usr/bin/env python3.11", true},
        {"sudo X=1 bash", true},
    };
    for (const auto& [line, yes] : cases) {
        const auto segs = segments(line);
        ASSERT_EQ(segs.size(), 1u) << line;
        EXPECT_EQ(runs_piped_text(segs[0]), yes) << line;
    }
    EXPECT_TRUE(runs_piped_text(segments("cat setup | sudo -u root bash")[1]));
}

TEST(CommandRiskWords, ProcessSubstitution) {
    const std::pair<std::string, bool> cases[] = {
        {"bash <(curl -s x)", true}, {"source <(x)", true}, {". <(x)", true},
        {"diff <(a) <(b)", false},   {"bash x", false},     {"cat < (x) | sh", false},
    };
    for (const auto& [line, yes] : cases)
        EXPECT_EQ(runs_process_substitution(lowered_words(line), line), yes) << line;
}

TEST(CommandRiskPaths, SystemPaths) {
    const std::pair<std::string_view, bool> cases[] = {
        {"/", true},
        {"//", true},
        {"/etc/", true},
        {"/etc", true},
        {"/usr/local/bin", true},
        {"/root", true},
        {"/lib64/x", true},
        {"/var/tmp", true},
        {"/tmp/x", false},
        {"/var/tmp/x", false},
        {"/dev/fd/3", false},
        {"/proc/self/fd/1", false},
        {"/etcetera", false},
        {"/tmp", false},
        {"/home/u", false},
        {"etc", false},
        {"~/x", false},
        {"/var/tmp/", true},
        {"/usr", true},
    };
    for (const auto& [path, yes] : cases)
        EXPECT_EQ(is_system_path(path), yes) << path;
}

TEST(CommandRiskForkBomb, SelfPipingFunctions) {
    const std::pair<std::string, bool> cases[] = {
        {":(){ :|:& };:", true},       {"bomb(){ bomb | bomb & }; bomb", true},
        {"x; f () { f|f& }", true},    {"f(){ echo hi; }", false},
        {"f(){ f|g& }", false},        {"()", false},
        {"(){ |& }", false},           {"a()", false},
        {"echo ; :(){ :|:&};:", true}, {"f\xC2\xA0()\xC2\xA0{ f | f & }", true},
    };
    for (const auto& [line, yes] : cases)
        EXPECT_EQ(is_fork_bomb(line), yes) << line;
}

}  // namespace
}  // namespace klv::command_risk
