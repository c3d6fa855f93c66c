#pragma once
// The one-letter escapes of a JSON string, shared by the readers that decode JSON text by hand.

#include <optional>

namespace klv::json_escape {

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

}  // namespace klv::json_escape
