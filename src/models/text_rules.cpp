#include "models/text_rules.hpp"

#include "base/utf8.hpp"

namespace klv::models::text {

char32_t decode_one(std::string_view s, std::size_t& i) {
    std::size_t length = 0;
    const char32_t c = klv::utf8::decode_at(s, i, length);
    i += length;
    return c;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for_each_code_point(s, [&](char32_t) { return ++n, true; });
    return n;
}

bool is_whitespace(char32_t c) { return klv::utf8::is_white_space(c); }

bool has_control(std::string_view s) {
    return !for_each_code_point(s, [](char32_t c) { return !is_control(c); });
}

bool has_control_or_whitespace(std::string_view s) {
    return !for_each_code_point(s, [](char32_t c) { return !is_control(c) && !is_whitespace(c); });
}

std::string_view trim(std::string_view s) {
    // Leading.
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_whitespace(decode_one(s, next))) break;
        i = next;
    }
    s.remove_prefix(i);
    // Trailing: walk forward, remembering where the last non-space ended.
    std::size_t end = 0;
    std::size_t j = 0;
    while (j < s.size()) {
        char32_t c = decode_one(s, j);
        if (!is_whitespace(c)) end = j;
    }
    return s.substr(0, end);
}

}  // namespace klv::models::text
