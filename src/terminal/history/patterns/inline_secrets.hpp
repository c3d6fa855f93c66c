#pragma once
// The one table of patterns that recognise a secret typed inline in a command line (password
// options, authorisation headers, credentials in URLs, token formats). The terminal history
// refuses lines they match; the audit log's text cleaning cuts a command where the first match
// begins. Low in the module order so that every subsystem that judges command lines can ask it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace klv::terminal_history {

// The number of patterns in the table.
inline constexpr std::size_t kInlineSecretPatternCount = 35;

// The patterns' source texts, in table order (for tests that hold a second engine to them).
std::string_view inline_secret_pattern(std::size_t index);

// True when any pattern matches anywhere in the text; the patterns are tried in table order and
// the first match decides.
bool looks_like_inline_secret(std::string_view text);

// The smallest byte offset at which any pattern's leftmost match starts, or none.
std::optional<std::size_t> first_inline_secret_offset(std::string_view text);

}  // namespace klv::terminal_history
