#pragma once
// The limits of the tools that act on a saved server without a terminal.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace klv::ai_control::tools {

// An output stream longer than this many characters keeps its head and tail only.
inline constexpr std::size_t kOutputChars = 20000;
inline constexpr std::size_t kHeadChars = 15000;
inline constexpr std::size_t kTailChars = 5000;
inline constexpr std::size_t kMaxCommandChars = 65536;
// A listing answers at most this many entries.
inline constexpr std::size_t kMaxListed = 1000;

// The text whole when it has at most 20000 characters; else its first 15000 and last 5000 with
// a line saying how many were left out between them.
std::string truncate_middle(std::string_view text);
// The byte offset of each character of the text, then the text's length.
std::vector<std::size_t> char_offsets(std::string_view text);

}  // namespace klv::ai_control::tools
