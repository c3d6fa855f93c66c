#pragma once
// The one table of patterns that recognise a secret typed inline in a command line (password
// options, authorisation headers, credentials in URLs, token formats). The terminal history
// refuses lines they match; the audit log's text cleaning cuts a command where the first match
// begins. Low in the module order so that every subsystem that judges command lines can ask it.
//
// Module klv_inline_secrets (src/terminal/history/patterns/): the one table of the 35 patterns that
// recognise a secret typed inline in a command line (`terminal_history::looks_like_inline_secret`,
// `first_inline_secret_offset`, `inline_secret_pattern`), matched with PCRE2 in UTF and
// Unicode-property mode; low so that the audit log's text cleaning, the terminal history and the AI
// features share it; the key-material rules (`looks_like_key_material`, `key_material_pattern`: a
// PEM private-key opening, and tokens of `kTokenPrefixes`, the prefixes both tables are built
// from); `looks_like_written_secret` (those two and a secret told in prose, for text about to leave
// the machine) and `looks_like_password_prompt` (a terminal's last line that asks for a password,
// for what an agent types next).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace klv::terminal_history {

// The number of patterns in the table.
inline constexpr std::size_t kInlineSecretPatternCount = 35;

// The published prefixes of the token kinds both tables know: GitHub (five), GitLab, Slack (five),
// then AWS access key ids and OpenAI-style API keys, whose rules also fix what follows them.
inline constexpr std::array<std::string_view, 13> kTokenPrefixes = {
    "ghp_",  "gho_",  "ghu_",  "ghs_",  "github_pat_", "glpat-", "xoxb-",
    "xoxp-", "xoxa-", "xoxr-", "xoxs-", "AKIA",        "sk-"};
// The prefixes whose tokens any letter or digit may follow (all but the last two).
inline constexpr std::size_t kFreeFormTokenPrefixes = 11;

// The patterns' source texts, in table order (for tests that hold a second engine to them).
std::string_view inline_secret_pattern(std::size_t index);

// True when any pattern matches anywhere in the text; the patterns are tried in table order and
// the first match decides.
bool looks_like_inline_secret(std::string_view text);

// The smallest byte offset at which any pattern's leftmost match starts, or none.
std::optional<std::size_t> first_inline_secret_offset(std::string_view text);

// True when the text holds anything that looks like key material, anywhere in it: the opening
// line of a PEM private-key block, or at a word boundary a token of a known kind (a free-form
// prefix followed by a letter or digit, AKIA and exactly 16 upper-case letters or digits, sk- and
// at least 20 letters or digits). Text others will read is judged by it.
bool looks_like_key_material(std::string_view text);

// True when prose seems to tell a secret: what the inline rule or the key-material rule finds,
// or a password, passphrase, token, secret or key named and then given ("the admin password is
// hunter2", "api key was 1234"). Text that is about to leave the machine is judged by it.
bool looks_like_written_secret(std::string_view text);

// True when a terminal's last line asks for a password or passphrase, so that what is typed next
// is not echoed and must be kept as a secret: the line, without surrounding white space, ends in
// "password:" or "passphrase:" (any case) or in such a word followed by " for" and a name and a
// colon ("[sudo] password for root:", "Enter passphrase for key '/k':"), and holds no shell
// prompt before it (no "$ ", "# " or "> " on the line), or is one of the other forms ssh and PAM
// print ("Verification code:", "PIN:").
bool looks_like_password_prompt(std::string_view line);

// The key-material rules' source texts, in order (for tests that hold a second engine to them).
inline constexpr std::size_t kKeyMaterialPatternCount = 4;
std::string_view key_material_pattern(std::size_t index);

}  // namespace klv::terminal_history
