#pragma once
// UTF-8 for text that arrives as bytes (process arguments, environment values, paths, peer
// replies, stored names). Invalid input is replaced the way the WHATWG decoder does it: each
// maximal ill-formed subpart becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace klv::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

bool is_valid(std::string_view bytes);
// The length of the well-formed sequence at `i`, or 0 when the bytes there are ill-formed.
std::size_t sequence_length(std::string_view bytes, std::size_t i);

// The bytes as text with every maximal ill-formed subpart replaced by U+FFFD; valid text comes
// back unchanged.
std::string to_lossy(std::string_view bytes);

// The bytes as text for a terminal: lossy as to_lossy, and every C0 or C1 control character
// (U+0000-001F, U+007F-009F), which a terminal would obey, shown as U+FFFD.
std::string with_visible_controls(std::string_view bytes);

// Decodes the character at `i` of possibly invalid text and sets `length` to the bytes it covers;
// an ill-formed subpart gives kReplacement with its length.
char32_t decode_at(std::string_view bytes, std::size_t i, std::size_t& length);

// Decodes the scalar value of valid UTF-8 text at `i` and moves `i` past it.
char32_t next_scalar(std::string_view valid_utf8, std::size_t& i);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t cp);

// White space in the Unicode sense (the White_Space property).
bool is_white_space(char32_t c);
// True when the bytes are valid text made of nothing but Unicode white space (also when empty).
bool is_blank(std::string_view bytes);
// The length of the white-space character at byte `i` of `s` (0 when it is none); invalid
// bytes are not white space.
std::size_t white_space_at(std::string_view s, std::size_t i);
// `s` without Unicode white space at the front, the end or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// The number of bytes (0 to 3) at the end of `bytes` that begin a well-formed sequence which the
// end cut short: what a reader of a stream in chunks keeps back for the next chunk.
std::size_t incomplete_tail(std::string_view bytes);

// The length of the longest prefix of valid `text` that has at most `max_bytes` bytes and ends on
// a character boundary.
std::size_t boundary_at_or_before(std::string_view text, std::size_t max_bytes);

}  // namespace klv::utf8
