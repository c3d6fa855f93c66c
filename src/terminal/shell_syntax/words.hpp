#pragma once
// The word splitting that every command-line check shares: Unicode white space (from ICU), sets of
// ASCII separator bytes, and the clean-ups the checks apply to words (quotes removed, ASCII case
// folded, path components). Pure functions; invalid UTF-8 is read as U+FFFD characters.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace klv::shell_syntax {

// A set of ASCII bytes, built at compile time from the characters it holds.
class ByteSet {
  public:
    constexpr explicit ByteSet(std::string_view chars) {
        for (char c : chars)
            bits_[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool has(char c) const { return bits_[static_cast<unsigned char>(c)]; }

  private:
    std::array<bool, 256> bits_{};
};

// White space in the Unicode sense (the White_Space property); ICU answers beyond ASCII.
bool is_non_ascii_white_space(char32_t c);
inline bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return is_non_ascii_white_space(c);
}

// The character at `i` of possibly invalid UTF-8, with the number of bytes it covers in `length`.
char32_t non_ascii_char_at(std::string_view text, std::size_t i, std::size_t& length);
inline char32_t char_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        length = 1;
        return b;
    }
    return non_ascii_char_at(text, i, length);
}

// The length of the white-space character at `i`, or 0 when the character there is not one.
std::size_t non_ascii_white_space_at(std::string_view text, std::size_t i);
inline std::size_t white_space_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    return non_ascii_white_space_at(text, i);
}

// The text without any single quote, double quote or backslash.
std::string without_quotes(std::string_view text);
// The text after the last "/", or the whole text when it has none. Inline: every word of every
// command check passes through it.
inline std::string_view last_component(std::string_view word) {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Calls `f(word)` for every non-empty run of `text` that holds neither white space nor a byte of
// `separators`, in order.
template <class F>
void for_each_word(std::string_view text, const ByteSet& separators, F&& f) {
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t len = 1;
        bool cut = separators.has(text[i]);
        if (!cut) {
            len = white_space_at(text, i);
            cut = len != 0;
            if (!cut) {
                char_at(text, i, len);
            }
        }
        if (cut) {
            if (i > start) f(text.substr(start, i - start));
            start = i + len;
        }
        i += len;
    }
    if (n > start) f(text.substr(start));
}

}  // namespace klv::shell_syntax
