#pragma once
// The input and output rates a terminal device holds, read with TCGETS2 by a program of its own
// (stty of this Debian release shows a rate set through BOTHER as "speed 0 baud").

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace klv::test {

// Opens `path` (as root, past TIOCEXCL) and reads its rates; nothing when that fails.
std::optional<std::pair<std::uint32_t, std::uint32_t>> line_speeds(const std::string& path);

}  // namespace klv::test
