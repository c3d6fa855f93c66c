#include "terminal/shell_syntax/words.hpp"

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace klv::shell_syntax {

bool is_non_ascii_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

char32_t non_ascii_char_at(std::string_view text, std::size_t i, std::size_t& length) {
    return utf8::decode_at(text, i, length);
}

std::size_t non_ascii_white_space_at(std::string_view text, std::size_t i) {
    std::size_t len = 0;
    const char32_t c = utf8::decode_at(text, i, len);
    return is_non_ascii_white_space(c) ? len : 0;
}

std::string without_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\'' && c != '"' && c != '\\') out.push_back(c);
    return out;
}

}  // namespace klv::shell_syntax
