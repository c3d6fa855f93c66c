// Long strings are scanned eight bytes at a time; whatever stops the scan (a quote, an escape, a
// control character, a multi-byte character, a bad byte) must be found wherever it falls.

#include <gtest/gtest.h>

#include "models/record.hpp"

namespace klv {
namespace {

TEST(RecordStringScan, StopsAtEveryByteThatEndsAPlainRun) {
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string head(at, 'a');
        const std::string tail(13, 'b');
        struct Case {
            std::string inner;                 // between the quotes, as written
            std::optional<std::string> value;  // none: refused
        };
        const Case cases[] = {
            {head + tail, head + tail},
            {head + "\\\"" + tail, head + "\"" + tail},
            {head + "\\\\" + tail, head + "\\" + tail},
            {head + "\\n" + tail, head + "\n" + tail},
            {head + "\xc3\xa9" + tail, head + "\xc3\xa9" + tail},
            {head + "\x1f" + tail, std::nullopt},
            {head + "\x7f" + tail, head + "\x7f" + tail},
            {head + "\xff" + tail, std::nullopt},
            {head + "\xc3" + tail, std::nullopt},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << at << " " << c.inner);
            auto got = records::read<std::string>(std::string_view("\"" + c.inner + "\""));
            ASSERT_EQ(got.has_value(), c.value.has_value());
            if (got) {
                EXPECT_EQ(*got, *c.value);
            }
        }
        // A quote ends the string: what follows is trailing text.
        EXPECT_FALSE(
            records::read<std::string>(std::string_view("\"" + head + "\"" + tail + "\"")));
    }
}

}  // namespace
}  // namespace klv
