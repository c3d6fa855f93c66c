// The plain text of a recording: the line model's moves and erasures, the sequences that leave no
// trace, the width rules, events that are not output, masking across events and the bound.
#include "recording/plain_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/redaction/redaction.hpp"

namespace klv::session_recording {
namespace {

ParsedRecording output(std::vector<std::string> data, std::uint16_t width = 80) {
    ParsedRecording p;
    p.header.version = 2;
    p.header.width = width;
    p.header.height = 24;
    double t = 0;
    for (auto& d : data)
        p.events.push_back({t += 0.5, "o", std::move(d)});
    return p;
}

TEST(PlainText, TheLineModel) {
    redaction::testing::reset();
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::string text;
        std::uint16_t width = 80;
    };
    const Case cases[] = {
        {"a carriage return overwrites", {"abc\rX\n"}, "Xbc\n"},
        {"left by three", {"abcdef\x1b[3DX"}, "abcXef\n"},
        {"erase the whole line, then write at column 4", {"abcd\x1b[2KY"}, "    Y\n"},
        {"a tab to the next multiple of eight", {"ab\tc\n"}, "ab      c\n"},
        {"a tab at column 8", {"abcdefgh\tc"}, "abcdefgh        c\n"},
        {"erase to the left", {"abc\r\x1b[2C\x1b[1K"}, "  c\n"},
        {"erase to the right", {"abc\r\x1b[C\x1b[K"}, "a\n"},
        {"erase to the right with 0", {"abc\r\x1b[C\x1b[0K"}, "a\n"},
        {"an unknown erase does nothing", {"abc\r\x1b[C\x1b[5K"}, "abc\n"},
        {"modes, titles and colours leave no trace",
         {"\x1b[?25l\x1b]0;title\x07\x1b[31mred\x1b[0m\x1b]2;t\x1b\\!\x1b(B\x1b"
          "7"},
         "red!\n"},
        {"0C and C move one", {"a\x1b[0Cb\x1b[Cc"}, "a b c\n"},
        {"a count beyond 64 bits moves one", {"a\x1b[99999999999999999999999Cb"}, "a b\n"},
        {"a plus sign, a private mark and parameters after ;",
         {"a\x1b[+2C\x1b[?1;9Cb"},
         "a   b\n"},
        {"right stops at the last column",
         {"a\x1b[200Cb"},
         std::string(79, ' ').replace(0, 1, "a") + "b\n"},
        {"column moves", {"abcdef\x1b[3GX\x1b[999GY"}, "abXdef" + std::string(73, ' ') + "Y\n"},
        {"left stops at 0", {"ab\x1b[9DX\b\bY"}, "Yb\n"},
        {"a width of 0 is 4096", {"a\x1b[5000Cb"}, "a" + std::string(4094, ' ') + "b\n", 0},
        {"a width of 5000 is 4096", {"a\x1b[5000Cb"}, "a" + std::string(4094, ' ') + "b\n", 5000},
        {"lines are not wrapped", {std::string(100, 'w')}, std::string(100, 'w') + "\n", 10},
        {"trailing spaces go, a line of spaces is empty", {"a  \t\n   \nb"}, "a\n\nb\n"},
        {"controls are dropped",
         {"a\x01\x7f\xc2\x85"
          "b\r\n"},
         "ab\n"},
        {"a sequence split across events", {"ab\x1b[", "1DX"}, "aX\n"},
        {"a long parameter text is bounded", {"a\x1b[" + std::string(100, '1') + "Cb"}, "a b\n"},
        {"nothing at all", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plain_text(output(c.events, c.width)), c.text);
    }
}

TEST(PlainText, OnlyOutputCountsAndSecretsSplitAcrossEventsAreMasked) {
    redaction::testing::reset();
    redaction::register_secret("zq7-secret-42");
    auto p = output({"pw zq7-sec", "ret-42\r\n"});
    p.events.insert(p.events.begin() + 1, Event{0.7, "i", "typed"});
    p.events.insert(p.events.begin() + 1, Event{0.6, "r", "100x30"});
    p.events.push_back({3.0, "m", "continued in the next part"});
    EXPECT_EQ(plain_text(p), "pw " + std::string(redaction::kMask) + "\n");
    redaction::testing::reset();
}

TEST(PlainText, TheBoundEndsTheTextWithTheTruncationLine) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::size_t limit;
        std::string text;
    };
    const Case cases[] = {
        {"within", {"abc\ndef\n"}, 8, "abc\ndef\n"},
        {"a line that does not fit", {"abc\ndefg\n"}, 8, "abc\n[output truncated]\n"},
        {"a character past the bound stops the rest",
         {"abc\nde", "fghij\nmore\n"},
         6,
         "abc\n[output truncated]\n"},
        {"a tab stops as soon as it passes", {"a\tb"}, 4, "[output truncated]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plain_text(output(c.events), c.limit), c.text);
    }
}

}  // namespace
}  // namespace klv::session_recording
