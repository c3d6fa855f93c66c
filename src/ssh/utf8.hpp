#pragma once
// UTF-8 checks for text that arrives as bytes (process arguments, environment values, peer
// replies): whether it is valid, and the text with every invalid sequence replaced.

#include <string>
#include <string_view>

namespace klv::ssh::utf8 {

bool is_valid(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD, as the WHATWG decoder does.
std::string to_lossy(std::string_view bytes);

// The length of the longest prefix of `text` (valid UTF-8) that has at most `max_bytes` bytes and
// ends on a character boundary.
std::size_t boundary_at_or_before(std::string_view text, std::size_t max_bytes);

}  // namespace klv::ssh::utf8
