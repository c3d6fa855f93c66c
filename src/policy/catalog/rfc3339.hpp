#pragma once
// Reading RFC 3339 date-times ("2024-05-01T12:00:00.5+02:00", "...Z") as instants.

#include <chrono>
#include <optional>
#include <string_view>

namespace klv::rfc3339 {

// The instant of a full RFC 3339 date and time with an offset; nothing for any other text, nor
// for an instant outside the system clock's range.
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);

}  // namespace klv::rfc3339
