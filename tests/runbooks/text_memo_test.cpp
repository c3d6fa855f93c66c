// The memo previews keep their per-step answers in: an answer is worked out once per text, and
// the memo stays within its bounds however many texts pass through it.
#include "runbooks/text_memo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klv::runbooks {
namespace {

TEST(RunbookTextMemo, AnswersEachTextOnceAndStaysWithinItsBounds) {
    TextMemo<std::string> memo(3, 16);
    int worked = 0;
    auto upper = [&](std::string_view key) {
        ++worked;
        std::string out(key);
        for (char& c : out)
            c = static_cast<char>(c - 'a' + 'A');
        return out;
    };
    EXPECT_EQ(memo.get("ab", upper), "AB");
    EXPECT_EQ(memo.get("ab", upper), "AB");
    EXPECT_EQ(memo.get("abc", upper), "ABC");
    EXPECT_EQ(worked, 2);
    // A text longer than the byte bound is answered and not kept.
    EXPECT_EQ(memo.get(std::string(17, 'a'), upper), std::string(17, 'A'));
    EXPECT_EQ(memo.size(), 2u);
    // The third text fills it; the fourth empties it first.
    EXPECT_EQ(memo.get("cd", upper), "CD");
    EXPECT_EQ(memo.size(), 3u);
    EXPECT_EQ(memo.get("ef", upper), "EF");
    EXPECT_EQ(memo.size(), 1u);
    worked = 0;
    EXPECT_EQ(memo.get("ab", upper), "AB");
    EXPECT_EQ(memo.get("ef", upper), "EF");
    EXPECT_EQ(worked, 1);
    // The byte bound alone empties it too: 2 + 14 bytes fit, one more does not.
    TextMemo<std::string> bytes(100, 16);
    (void)bytes.get("ab", upper);
    (void)bytes.get(std::string(14, 'b'), upper);
    EXPECT_EQ(bytes.size(), 2u);
    (void)bytes.get("c", upper);
    EXPECT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes.find("c"), std::optional<std::string>("C"));
    EXPECT_FALSE(bytes.find("ab"));
}

}  // namespace
}  // namespace klv::runbooks
