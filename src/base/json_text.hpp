#pragma once
// Pieces of JSON text shared by the readers that decode it by hand (the record layer and the
// recordings' event lines).

#include <algorithm>
#include <optional>
#include <string_view>

namespace klv::json_text {

// The character that a backslash and `letter` stand for ("n" for a line feed), or none for "u"
// (four hex digits follow, which the reader decodes) and for a letter JSON does not define.
constexpr std::optional<char> short_escape(char letter) {
    switch (letter) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return std::nullopt;
    }
}

// Whether a decimal literal that std::from_chars found out of range is too large (rather than
// too close to zero): its decimal exponent, from the digits before the point and the exponent
// part, is positive.
inline bool literal_overflows(std::string_view literal) {
    std::size_t i = literal.starts_with('-') ? 1 : 0;
    long long e10 = 0;
    bool nonzero = false;
    for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
        nonzero = nonzero || literal[i] != '0';
        if (nonzero) ++e10;
    }
    if (i < literal.size() && literal[i] == '.') {
        for (++i; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
            if (nonzero) break;
            if (literal[i] != '0')
                nonzero = true;
            else
                --e10;
        }
        while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9')
            ++i;
    }
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        bool negative = i < literal.size() && literal[i] == '-';
        if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
        long long exp = 0;
        for (; i < literal.size(); ++i)
            exp = std::min(exp * 10 + (literal[i] - '0'), 1000000000LL);
        e10 += negative ? -exp : exp;
    }
    return nonzero && e10 > 0;
}

}  // namespace klv::json_text
