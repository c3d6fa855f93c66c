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

}  // namespace
}  // namespace klv::utf8
