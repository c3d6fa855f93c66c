// The input encoder against the output decoder (every character the decoder gives must come back
// the same through encoding and decoding) and against the rules the encoders add to the indexes.

#include "os/input_encoder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os/output_decoder.hpp"

namespace klv {
namespace {

using Enc = OutputDecoder::Encoding;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string to_hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string encode(Enc e, std::string_view utf8) {
    std::string out;
    encode_input(e, utf8, out);
    return out;
}

std::string decode(Enc e, std::string_view input) {
    OutputDecoder d(e);
    std::string out = d.decode_with(input, false);
    return out + d.decode_with({}, true);
}

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Every byte sequence of one or two bytes that the decoder reads as exactly one character.
std::vector<std::string> decodable_codes(Enc e) {
    std::vector<std::string> codes;
    for (int b = 0x80; b < 0x100; ++b) {
        std::string one = bytes({b});
        std::string text = decode(e, one);
        if (!text.empty() && text != kFffd) codes.push_back(one);
    }
    if (e == Enc::shift_jis || e == Enc::gbk || e == Enc::euc_kr) {
        for (int lead = 0x81; lead < 0xFF; ++lead) {
            for (int trail = 0x40; trail < 0xFF; ++trail) {
                std::string two = bytes({lead, trail});
                std::string text = decode(e, two);
                std::size_t len = 0;
                if (text.empty() || text.starts_with(kFffd)) continue;
                utf8::decode_at(text, 0, len);
                if (len == text.size()) codes.push_back(two);
            }
        }
    }
    return codes;
}

// What the encoder gives instead of the character itself, for characters the decoder reads but
// the standard's encoder leaves out; nothing where the character must come back.
std::optional<std::string> expected_instead(Enc e, std::string_view text) {
    std::size_t len = 0;
    const char32_t cp = utf8::decode_at(text, 0, len);
    if (e == Enc::shift_jis && cp >= 0xE000 && cp <= 0xF8FF) return "?";  // user-defined rows
    if (e == Enc::gbk && cp == 0xE5E5) return "?";
    return std::nullopt;
}

TEST(InputEncoder, EveryDecodedCharacterEncodesBackToItself) {
    for (Enc e : {Enc::iso_8859_1, Enc::windows_1252, Enc::koi8_r, Enc::windows_1256,
                  Enc::shift_jis, Enc::gbk, Enc::euc_kr}) {
        const auto codes = decodable_codes(e);
        // The tables must have been built at all, else this test would pass empty.
        EXPECT_GT(codes.size(), e == Enc::shift_jis ? 7000u
                                : e == Enc::euc_kr  ? 17000u
                                                    : 120u)
            << OutputDecoder::spelling(e);
        int failures = 0;
        for (const auto& code : codes) {
            const std::string text = decode(e, code);
            const std::string encoded = encode(e, text);
            const auto instead = expected_instead(e, text);
            const std::string want = instead ? *instead : text;
            const std::string got = instead ? encoded : decode(e, encoded);
            // A character with several codes takes its first one, which comes before in byte
            // order; Shift_JIS skips the NEC copies of IBM's characters (lead bytes 0xED, 0xEE).
            const bool nec_copy = e == Enc::shift_jis && (code[0] == '\xED' || code[0] == '\xEE');
            const bool code_ok =
                instead || encoded == code || nec_copy || to_hex(encoded) < to_hex(code);
            if ((got != want || !code_ok) && ++failures <= 5)
                ADD_FAILURE() << OutputDecoder::spelling(e) << " " << to_hex(code) << " reads as "
                              << to_hex(text) << ", encodes as " << to_hex(encoded);
        }
        EXPECT_EQ(failures, 0) << OutputDecoder::spelling(e);
    }
}

TEST(InputEncoder, KnownEncodings) {
    struct Case {
        Enc encoding;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {Enc::iso_8859_1, "\xC3\xA9", bytes({0xE9})},                  // é
        {Enc::iso_8859_1, "\xC2\x80\xC3\xBF", bytes({0x80, 0xFF})},    // U+0080, ÿ
        {Enc::iso_8859_1, "\xE2\x82\xAC", "?"},                        // €
        {Enc::iso_8859_1, "\xC4\x80", "?"},                            // U+0100
        {Enc::windows_1252, "\xE2\x82\xAC", bytes({0x80})},            // €
        {Enc::windows_1252, "\xC5\xB8", bytes({0x9F})},                // Ÿ
        {Enc::windows_1252, "\xC2\x81", bytes({0x81})},                // undefined byte kept as C1
        {Enc::windows_1252, "\xC3\xA9", bytes({0xE9})},                // é
        {Enc::windows_1252, "\xD0\xB0", "?"},                          // Cyrillic а
        {Enc::windows_1252, "\xC2\x80", "?"},                          // U+0080 is 0x80's € here
        {Enc::koi8_r, "\xD0\xB0\xD0\xAA", bytes({0xC1, 0xFF})},        // аЪ
        {Enc::koi8_r, "\xC3\xA9", "?"},                                // é
        {Enc::windows_1256, "\xD9\xBE\xDB\x92", bytes({0x81, 0xFF})},  // پے
        {Enc::shift_jis, "\xE3\x81\x82", bytes({0x82, 0xA0})},         // あ
        {Enc::shift_jis, "\xC2\x80", bytes({0x80})},                   // U+0080
        {Enc::shift_jis, "\xC2\xA5", bytes({0x5C})},                   // ¥
        {Enc::shift_jis, "\xE2\x80\xBE", bytes({0x7E})},               // ‾
        {Enc::shift_jis, "\xEF\xBD\xA1", bytes({0xA1})},               // half-width ｡
        {Enc::shift_jis, "\xEF\xBE\x9F", bytes({0xDF})},               // half-width ﾟ
        {Enc::shift_jis, "\xE2\x88\x92", bytes({0x81, 0x7C})},  // − takes the code of － U+FF0D
        {Enc::shift_jis, "\xEF\xBC\x8D", bytes({0x81, 0x7C})},  // －
        {Enc::shift_jis, "\xE2\x89\x92", bytes({0x81, 0xE0})},  // ≒: the first of its codes
        {Enc::shift_jis, "\xE2\x85\xB0", bytes({0xFA, 0x40})},  // ⅰ: IBM, not NEC's 0xEEEF
        {Enc::shift_jis, "\xEE\x80\x80", "?"},                  // U+E000
        {Enc::gbk, "\xE2\x82\xAC", bytes({0x80})},              // €
        {Enc::gbk, "\xE4\xB8\xAD", bytes({0xD6, 0xD0})},        // 中
        {Enc::gbk, "\xE3\x80\x80", bytes({0xA1, 0xA1})},        // ideographic space
        {Enc::gbk, "\xEF\xB8\x90", bytes({0xA6, 0xD9})},        // U+FE10
        {Enc::gbk, "\xE9\xBE\xB4", bytes({0xFE, 0x59})},        // U+9FB4
        {Enc::gbk, "\xEE\x97\xA5", "?"},                        // U+E5E5
        {Enc::gbk, "\xC2\x80", "?"},                            // only a four-byte code
        {Enc::gbk, "\xF0\x9F\x98\x80", "?"},                    // outside the BMP
        {Enc::euc_kr, "\xEA\xB0\x80", bytes({0xB0, 0xA1})},     // 가
        {Enc::euc_kr, "\xEA\xB0\x82", bytes({0x81, 0x41})},     // unified Hangul
        {Enc::euc_kr, "\xE2\x82\xAC", bytes({0xA2, 0xE6})},     // €
        {Enc::euc_kr, "\xEE\x80\x80", "?"},                     // U+E000
        // ASCII passes unchanged, controls included.
        {Enc::shift_jis, "ls -la\r\x1B[A\x7F", "ls -la\r\x1B[A\x7F"},
        {Enc::gbk, "\\~", "\\~"},
        // Each ill-formed part of the typed text is one U+FFFD, which no encoding has.
        {Enc::windows_1252,
         "a\xFF"
         "b",
         "a?b"},
        {Enc::windows_1252,
         "a\xE2\x82"
         "b",
         "a?b"},
        {Enc::shift_jis,
         "\xF0\x9F\x98"
         "x",
         "?x"},
        {Enc::euc_kr, "\xC0\xAF", "??"},
        {Enc::iso_8859_1, "\xEF\xBF\xBD", "?"},
        {Enc::koi8_r, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(encode(c.encoding, c.text)), to_hex(c.expected))
            << OutputDecoder::spelling(c.encoding) << " " << to_hex(c.text);
}

TEST(InputEncoder, Utf8PassesEveryByteUnchanged) {
    std::string all;
    for (int b = 0; b < 0x100; ++b)
        all.push_back(static_cast<char>(b));
    for (const std::string& input : {all, bytes({0xFF, 0xC3, 'a', 0xE2, 0x82}), std::string()})
        EXPECT_EQ(to_hex(encode(Enc::utf_8, input)), to_hex(input));
}

// A string type whose allocator is not std::allocator, as the wiping buffers of typed input are.
template <class T>
struct OtherAllocator : std::allocator<T> {
    using value_type = T;
    OtherAllocator() = default;
    template <class U>
    OtherAllocator(const OtherAllocator<U>&) {}
    template <class U>
    struct rebind {
        using other = OtherAllocator<U>;
    };
};

TEST(InputEncoder, AppendsToWhatTheBufferHolds) {
    std::basic_string<char, std::char_traits<char>, OtherAllocator<char>> out("x:");
    encode_input(Enc::windows_1252, "\xE2\x82\xAC!", out);
    encode_input(Enc::utf_8, "\xE2\x82\xAC", out);
    EXPECT_EQ(to_hex(std::string_view(out.data(), out.size())), to_hex("x:\x80!\xE2\x82\xAC"));
}

}  // namespace
}  // namespace klv
