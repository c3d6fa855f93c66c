#pragma once
// UTF-8 decoding for the few places where the store turns bytes (paths, stored names) into text.

#include <cstddef>
#include <string>
#include <string_view>

namespace klv::database::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence at `i` and sets `length` to the bytes it used. A malformed, overlong or
// truncated sequence, or a surrogate, gives the replacement character for one byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length);

// The text with every malformed sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace klv::database::utf8
