#pragma once
// The rules a runbook variable's value must meet for its declared kind, the names of variables
// and of runbook secrets, and what a runbook secret may hold. Pure: nothing here reads the
// keyring, the database or the network.
//
// Patterns are RE2 expressions: RE2 refuses backreferences and look-around, bounds the compiled
// program (kPatternMemory) and matches in linear time, so an author's pattern cannot make the
// check of a value a user types run away.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/runbook.hpp"

namespace re2 {
class RE2;
}

namespace klv::runbook_variables {

inline constexpr std::int64_t kPatternMemory = 1024 * 1024;

// The compiled pattern, anchored so that it must match a whole value; or the compiler's message
// for the pattern as written.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_pattern(
    std::string_view pattern);

// Nothing when the value is acceptable for the variable `spec` declares, else the message of the
// first rule that fails; `name` appears only in messages.
std::optional<std::string> check_value(std::string_view name, const models::VariableSpec& spec,
                                       std::string_view value);

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-".
bool valid_secret_name(std::string_view name);

// Nothing when the value may be stored and used as a runbook secret.
std::optional<std::string> check_secret(std::string_view value);

// The number of Unicode characters of the text (an ill-formed byte counts as one).
std::size_t code_points(std::string_view text);

// True for a code point below U+0020 or from U+007F to U+009F.
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}
// True when the text holds such a code point.
bool has_control(std::string_view text);

}  // namespace klv::runbook_variables

namespace klv::runbooks {

// At least one character, each an ASCII letter, digit or "_" (a digit may come first).
bool valid_variable_name(std::string_view name);

}  // namespace klv::runbooks
