#include "models/text_rules.hpp"

namespace klv::models::text {

char32_t decode_one(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    }
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for_each_code_point(s, [&](char32_t) { return ++n, true; });
    return n;
}

bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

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
