// The scanning state of the placeholder context pass and its small operations.

#include "terminal/shell_syntax/shell_context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klv::shell_context {
namespace {

Scan at(std::string_view text, std::size_t pos) {
    Scan s;
    s.text = text;
    s.pos = pos;
    return s;
}

// Every case puts pos at the end of the text before it.
TEST(ShellContextScan, CommandPosition) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"if ", true},
        {"echo a | ", true},
        {"echo a\n", true},
        {"echo ", false},
        {"FOO=1 ", true},
        {"2>/dev/null ", true},
        {"  \t", true},
        {"a && ", true},
        {"(", true},
        {"x; ", true},
        {"{ ", true},
        {"} ", true},
        {"then\t", true},
        {"! ", true},
        {"time ", true},
        {"command ", true},
        {"builtin ", true},
        {"sudo ", false},
        {"echo if ", true},
        {"echo a\tb ", false},
        {"cat <in ", true},
        {"elif ", true},
        {"done ", false},
    };
    for (const auto& [before, yes] : cases) {
        const std::string text = before + "word";
        EXPECT_EQ(at(text, before.size()).in_command_position(), yes) << '"' << before << '"';
    }
}

TEST(ShellContextScan, WordAtContinuationAndLineEnd) {
    EXPECT_TRUE(at("esac;", 0).word_at("esac"));
    EXPECT_FALSE(at("esacs", 0).word_at("esac"));
    EXPECT_TRUE(at("x esac", 2).word_at("esac"));
    EXPECT_TRUE(at("esac)", 0).word_at("esac"));
    EXPECT_FALSE(at("esa", 0).word_at("esac"));
    EXPECT_TRUE(at("[ -v x ]", 0).word_at("["));
    EXPECT_FALSE(at("[[ x ]]", 0).word_at("["));

    EXPECT_EQ(at("\\\r\nx", 0).continuation(), 3u);
    EXPECT_EQ(at("\\\nx", 0).continuation(), 2u);
    EXPECT_EQ(at("\\x", 0).continuation(), std::nullopt);
    EXPECT_EQ(at("\\", 0).continuation(), std::nullopt);
    EXPECT_EQ(at("\\\r", 0).continuation(), std::nullopt);
    EXPECT_EQ(at("a\\\n", 1).continuation(), 2u);

    const Scan s = at("one\ntwo\nlast", 0);
    EXPECT_EQ(s.line_end(0), 3u);
    EXPECT_EQ(s.line_end(3), 3u);
    EXPECT_EQ(s.line_end(4), 7u);
    EXPECT_EQ(s.line_end(9), 12u);
    EXPECT_EQ(s.line_end(12), 12u);
}

TEST(ShellContextScan, PushAndTakePlaceholder) {
    Scan s = at("echo {{a}} $({{b}})", 0);
    s.spans = {{5, 10}, {13, 18}};
    s.kinds.assign(2, 0xFF);
    s.word_flags = 3;
    s.take_placeholder(0);
    EXPECT_EQ(s.pos, 10u);
    EXPECT_EQ(s.next, 1u);
    EXPECT_EQ(s.word_flags, 0);
    s.pos = 11;
    s.push(Frame{0, '(', ')', 2, 0}, 2);
    EXPECT_EQ(s.pos, 13u);
    ASSERT_EQ(s.stack.size(), 1u);
    EXPECT_EQ(s.stack.back(), (Frame{0, '(', ')', 2, 0}));
    s.take_placeholder(4);
    EXPECT_EQ(s.kinds, (std::vector<std::uint8_t>{0, 4}));
    EXPECT_EQ(s.pos, 18u);
    s.push(Frame{}, 10);  // never beyond the text
    EXPECT_EQ(s.pos, s.text.size());
}

TEST(ShellContextText, EndsWordContinuationsAndNames) {
    for (char c : std::string_view("\t\n\f\r &();<>|"))
        EXPECT_TRUE(ends_word(c)) << int(c);
    for (char c : std::string_view("a{}[]$'\"\\=#!\v"))
        EXPECT_FALSE(ends_word(c)) << int(c);

    const std::pair<std::string, std::string> texts[] = {
        {"ab\\\ncd", "abcd"}, {"ab\\\r\ncd", "abcd"}, {"a\\b", "a\\b"}, {"a\rb", "a\rb"},
        {"end\\", "end\\"},   {"\\\\\n", "\\"},       {"\\\n\\\n", ""}, {"\\\r", "\\\r"},
    };
    for (const auto& [in, out] : texts)
        EXPECT_EQ(without_continuations(in), out) << in;

    const std::pair<std::string_view, bool> names[] = {
        {"_a1", true}, {"a", true},    {"A_B", true},  {"1a", false},
        {"", false},   {"a-b", false}, {"a b", false}, {"\xC3\xA9", false},
    };
    for (const auto& [n, yes] : names)
        EXPECT_EQ(is_name(n), yes) << n;
}

}  // namespace
}  // namespace klv::shell_context
