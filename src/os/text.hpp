#pragma once
// Small text helpers shared by the OS helpers.

#include <string>
#include <string_view>

namespace klv::text {

// The bytes as UTF-8 text: each malformed sequence (a maximal ill-formed subpart, as Unicode
// recommends) becomes U+FFFD; valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Decodes the scalar value of valid UTF-8 text at `i` and moves `i` past it.
char32_t next_scalar(std::string_view valid_utf8, std::size_t& i);

// White space in the Unicode sense (White_Space property).
bool is_unicode_space(char32_t c);

// True when the text holds nothing but Unicode white space (invalid bytes are not white space).
bool is_blank(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace klv::text
