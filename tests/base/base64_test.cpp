// Standard Base64 as the app lock's verifier and the host-key fingerprints use it.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"

namespace klv {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, RoundTripsTheRfcVectorsWithAndWithoutPadding) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        SCOPED_TRACE(plain);
        const auto* data = reinterpret_cast<const std::uint8_t*>(plain.data());
        EXPECT_EQ(base64::encode(data, plain.size(), true), coded);
        std::string unpadded = coded;
        while (!unpadded.empty() && unpadded.back() == '=')
            unpadded.pop_back();
        EXPECT_EQ(base64::encode(data, plain.size(), false), unpadded);
        EXPECT_EQ(text_of(base64::decode(coded, true).value()), plain);
        EXPECT_EQ(text_of(base64::decode(unpadded, false).value()), plain);
    }
}

TEST(Base64, RefusesWhatHasNoSingleSpelling) {
    for (const auto& [text, padded] : {std::pair<std::string, bool>{"Zh==", true},  // low bits set
                                       {"Zm9=", true},
                                       {"Zg=", true},  // padding short
                                       {"Zg", true},
                                       {"Z", false},
                                       {"Zm-v", true},  // not the standard alphabet
                                       {"Zm9v\n", true}}) {
        EXPECT_FALSE(base64::decode(text, padded).has_value()) << text;
    }
}

}  // namespace
}  // namespace klv

namespace klv {
namespace {

// The decoder takes whole groups of four together; a bad character anywhere in a group, or in
// the tail, must still refuse the text.
TEST(Base64, BadCharacterAnywhereIsRefused) {
    const std::string good = "QUJDREVGR0hJSktMTU5PUA";  // "ABCDEFGHIJKLMNOP", unpadded
    ASSERT_TRUE(base64::decode(good, false));
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (char bad : {'=', '-', '_', '\n', '\0', '\x80'}) {
            std::string text = good;
            text[i] = bad;
            EXPECT_FALSE(base64::decode(text, false)) << i << " " << int(bad);
        }
    }
    EXPECT_EQ(base64::decode(good, false).value(),
              std::vector<std::uint8_t>({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
                                         'M', 'N', 'O', 'P'}));
}

}  // namespace
}  // namespace klv
