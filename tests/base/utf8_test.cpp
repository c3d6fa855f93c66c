// Text for a terminal: what a stored name shows when the command line prints it.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace klv::utf8 {
namespace {

TEST(Utf8, VisibleControlsReplaceC0C1AndIllFormedBytes) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain Ünï 😀", "plain Ünï 😀"},
        {std::string("a\0b", 3), "a" + r + "b"},
        {"\x1b]0;title\x07", r + "]0;title" + r},
        {"tab\there\r\n", "tab" + r + "here" + r + r},
        {"del\x7f", "del" + r},
        // C1 as UTF-8 (U+0080-009F) is replaced, U+00A0 and later are kept.
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", r + r + r + "\xc2\xa0"},
        // Bytes that are not UTF-8 (a lone 0x9B would be CSI to an 8-bit terminal).
        {"x\x9b"
         "1m\xff",
         "x" + r + "1m" + r},
        {"\xe2\x82", r},
        {r, r},
    };
    for (const Case& c : cases)
        EXPECT_EQ(with_visible_controls(c.in), c.out) << c.in;
}

TEST(Utf8, IncompleteTailIsOnlyAWellFormedBeginningCutByTheEnd) {
    struct Case {
        std::string in;
        std::size_t tail;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\xE2\x82\xAC", 0},     // € whole
        {"a\xE2\x82", 2},         // € without its last byte
        {"a\xE2", 1},             //   and without its last two
        {"\xF0\x9F\x98", 3},      // 😀 without its last byte
        {"\xF0\x9F\x98\x80", 0},  // 😀 whole
        {"\xC3", 1},              // é begun
        {"\xE0\x80", 0},          // overlong: ill-formed, nothing to wait for
        {"\xED\xA0", 0},          // a surrogate
        {"\xF4\x90", 0},          // above U+10FFFF
        {"\xC0", 0},              // never a lead byte
        {"\xF5", 0},
        {"\x82\xAC", 0},          // continuations without their lead
        {"\xE2\x82\xAC\x80", 0},  // a continuation too many
        {"\xFF\xE2\x82", 2},      // what comes before does not matter
    };
    for (const Case& c : cases)
        EXPECT_EQ(incomplete_tail(c.in), c.tail) << testing::PrintToString(c.in);
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceFromTheEndsOnly) {
    struct Case {
        std::string in;
        std::string trimmed;
        std::string start;  // trim_start alone
    } cases[] = {
        {"", "", ""},
        {" \t\r\n", "", ""},
        {"  a b  ", "a b", "a b  "},
        // No-break space, ideographic space, line separator and NEL are white space.
        {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80"},
        {"\xE2\x80\xA8x\xC2\x85", "x", "x\xC2\x85"},
        // A zero-width space is not, and stays.
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        // Ill-formed bytes are no white space, even a cut-short ideographic space at the end.
        {" x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},
        {"\xFF ", "\xFF", "\xFF "},
        {"\x80\xA0 x", "\x80\xA0 x", "\x80\xA0 x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.in), c.trimmed) << testing::PrintToString(c.in);
        EXPECT_EQ(trim_start(c.in), c.start) << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace klv::utf8
