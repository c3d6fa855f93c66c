#pragma once
// Character-level helpers of the AI texts. Characters are Unicode scalar values of valid UTF-8
// (every text here is either the page's, a record's or a lossily decoded answer).

#include <cstddef>
#include <string>
#include <string_view>

namespace klv::ai_text {

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
bool has_control(std::string_view text);
// Every control character replaced by one blank; the length in characters stays.
std::string no_controls(std::string_view text);
// The number of characters.
std::size_t length(std::string_view text);
// The first `n` characters, or the whole text when it is shorter.
std::string_view first(std::string_view text, std::size_t n);

}  // namespace klv::ai_text
