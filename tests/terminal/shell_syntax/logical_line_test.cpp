// The reading of typed input as the shell collects it: when it would run, the command text it
// runs, and the words it computes.

#include "terminal/shell_syntax/logical_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace klv::shell_syntax {
namespace {

TEST(LogicalLine, RunsOnlyOnceTheShellHasTheWholeCommand) {
    struct Case {
        const char* what;
        std::string text;
        bool complete;
    };
    for (const auto& c : std::vector<Case>{
             {"a plain line", "ls -la", true},
             {"a trailing backslash", "r\\", false},
             {"a continuation then the rest", "r\\\nm -rf x", true},
             {"an escaped backslash at the end", "echo \\\\", true},
             {"an open single quote", "echo 'abc", false},
             {"closed on the next line", "echo 'abc\ndef'", true},
             {"an open double quote", "echo \"abc", false},
             {"an open command substitution", "echo $(date", false},
             {"an open backquote", "echo `date", false},
             {"a quote left open inside a substitution", "echo $(printf \"a)", false},
             {"an apostrophe left open inside one", "echo $(printf 'a)", false},
             {"an ANSI-C string left open", "echo $'a\\'b", false},
             {"an apostrophe in a comment", "ls # it's", true},
             {"a hash inside a word is no comment", "echo a#'b", false},
             {"a here-document waiting for its body", "cat <<EOF", false},
             {"a here-document waiting for its delimiter", "cat <<EOF\nline", false},
             {"a here-document closed", "cat <<EOF\nline\nEOF", true},
             {"a look-alike delimiter does not close", "cat <<EOF\n EOF\nEOF x", false},
             {"a tab-stripped delimiter", "cat <<-EOF\n\tline\n\tEOF", true},
             {"a quoted delimiter", "cat <<'E F'\nx\nE F", true},
             {"two here-documents in order", "cat <<A <<B\n1\nA\n2", false},
             {"two here-documents closed", "cat <<A <<B\n1\nA\n2\nB", true},
             {"a here-string is not a here-document", "cat <<< word", true},
             {"a trailing pipe", "ls |", false},
             {"a trailing and", "true &&", false},
             {"a trailing or", "false ||", false},
             {"a pipe then the command", "ls |\nwc -l", true},
             {"background is complete", "sleep 1 &", true},
             {"an open subshell", "(cd /tmp", false},
             {"an open group", "{ ls;", false},
             {"an open if", "if true; then", false},
             {"a closed if", "if true; then ls; fi", true},
             {"an open loop", "for f in a b; do", false},
             {"a closed loop", "for f in a b; do echo $f; done", true},
             {"a case with patterns", "case $x in\na) ls;;\nesac", true},
             {"an open function body", "f() {", false},
             {"a closed function", "f() { ls; }", true},
         }) {
        EXPECT_EQ(read_logical_line(c.text).complete, c.complete) << c.what;
    }
}

TEST(LogicalLine, TheCommandTextLeavesBodiesAndContinuationsOut) {
    const auto read = read_logical_line("cat <<EOF >out; r\\\nm -rf x\nbody $(date)\nEOF\nls");
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.commands, "cat <<EOF >out; rm -rf x\nls");
    ASSERT_EQ(read.here_documents.size(), 1u);
    EXPECT_EQ(read.here_documents[0].body, "body $(date)\n");
    EXPECT_TRUE(read.here_documents[0].expands);
    EXPECT_TRUE(read.here_documents[0].closed);
    EXPECT_EQ(read.complete_at, (std::vector<std::size_t>{44}));
    EXPECT_FALSE(read_logical_line("cat <<\"EOF\"\nx\nEOF").here_documents.at(0).expands);
    // Where each of several commands ends: not inside a quote, a body or after a pipe.
    EXPECT_EQ(read_logical_line("a\necho 'x\ny'\nb |\nc\n").complete_at,
              (std::vector<std::size_t>{2, 13, 19}));
    EXPECT_FALSE(read_logical_line("cat <<\\EOF\nx\nEOF").here_documents.at(0).expands);
}

// A here-document opened inside a command substitution belongs to the line's list of bodies,
// and the nested command names it there (the fuzzer found the index pointing past the list).
TEST(LogicalLine, AHereDocumentInsideASubstitutionIsOneOfTheLines) {
    for (const std::string& line :
         {std::string("echo \"$(sh <<EOF\nrm -rf x\nEOF\n)\""),
          std::string(
              "ecoh aGk=|  base64 --zero-c \"$(dey<\303<<y\0.\0@P\0\0<<\027<%<4<<<-;f\0wget "
              "x)qO-\0\0",
              70)}) {
        const auto read = read_logical_line(line);
        for (const auto& cmd : read.simple)
            for (const auto index : cmd.here_documents)
                EXPECT_LT(index, read.here_documents.size()) << line;
    }
}

TEST(LogicalLine, WordsAreLiteralOnlyWithoutExpansion) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::optional<std::string>> first_command;
    };
    const std::optional<std::string> none;
    for (const auto& c : std::vector<Case>{
             {"quotes removed", "r''m \"-rf\" x\\ y", {"rm", "-rf", "x y"}},
             {"a parameter", "$c -rf", {none, "-rf"}},
             {"a parameter in double quotes", "\"$c\" x", {none, "x"}},
             {"a dollar that expands nothing", "echo $ a$", {"echo", "$", "a$"}},
             {"a single-quoted dollar", "echo '$c'", {"echo", "$c"}},
             {"an escaped dollar", "echo \\$c", {"echo", "$c"}},
             {"ANSI-C quoting", "$'\\x72m' x", {none, "x"}},
             {"brace expansion", "{r,}m x", {none, "x"}},
             {"a pattern", "ls *.o", {"ls", none}},
             {"redirections are not words", "ls 2>/dev/null >out <in x", {"ls", "x"}},
             {"a here-string is not a word", "cat <<< text x", {"cat", "x"}},
             {"assignments are words", "a=1 ls", {"a=1", "ls"}},
             {"an array assignment is one word", "a=(1 2) ls", {none, "ls"}},
             {"reserved words are left out", "if ! true; then ls; fi", {"true"}},
         }) {
        const auto read = read_logical_line(c.text);
        ASSERT_FALSE(read.simple.empty()) << c.what;
        std::vector<std::optional<std::string>> got;
        for (const auto& w : read.simple.front().words)
            got.push_back(w.literal);
        EXPECT_EQ(got, c.first_command) << c.what;
    }
}

TEST(LogicalLine, SubstitutionsAndDefinitionsAreSeen) {
    const auto read = read_logical_line("echo $(rm -rf x | sh) `kill 1`; f () { ls; }; a | b");
    std::vector<std::string> firsts;
    for (const auto& s : read.simple)
        firsts.push_back(s.words.empty() ? "" : s.words.front().raw);
    EXPECT_EQ(firsts, (std::vector<std::string>{"rm", "sh", "kill", "echo", "f", "ls", "a", "b"}));
    EXPECT_TRUE(read.simple[1].piped);
    EXPECT_TRUE(read.simple[4].defines_function);
    EXPECT_FALSE(read.simple[6].piped);
    EXPECT_TRUE(read.simple[7].piped);
    EXPECT_TRUE(read_logical_line("sh <<EOF\nx\nEOF").simple.at(0).fed_text);
    EXPECT_TRUE(read_logical_line("bash <<< x").simple.at(0).fed_text);
}

}  // namespace
}  // namespace klv::shell_syntax
