#pragma once
// Small Unicode rules shared by the record checks: counting scalar values, control and white-space
// characters, trimming. Texts are UTF-8; a malformed byte counts as one U+FFFD.

#include <cstddef>
#include <string_view>

namespace klv::models::text {

// Calls fn(code_point) for every scalar value of `s`; stops early when fn returns false.
template <class F>
bool for_each_code_point(std::string_view s, F&& fn);

std::size_t char_count(std::string_view s);
// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}
// Unicode White_Space.
bool is_whitespace(char32_t c);
bool has_control(std::string_view s);
bool has_control_or_whitespace(std::string_view s);
// `s` without Unicode white space at both ends.
std::string_view trim(std::string_view s);

char32_t decode_one(std::string_view s, std::size_t& i);

template <class F>
bool for_each_code_point(std::string_view s, F&& fn) {
    std::size_t i = 0;
    while (i < s.size())
        if (!fn(decode_one(s, i))) return false;
    return true;
}

}  // namespace klv::models::text
