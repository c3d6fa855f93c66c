#pragma once
// UUID text forms. Ids from outside are compared, stored and put into paths only in the canonical
// form, so that two spellings of one id never count as two ids or reach two routes.

#include <optional>
#include <string>
#include <string_view>

namespace klv::uuid {

// The lower-case hyphenated form (8-4-4-4-12) of a UUID written hyphenated, as 32 plain hex
// digits, in braces or as a "urn:uuid:" URN (either case); none for anything else, surrounding
// white space included.
std::optional<std::string> canonical(std::string_view text);

// Whether `text` is already the canonical form.
bool is_canonical(std::string_view text);

}  // namespace klv::uuid
