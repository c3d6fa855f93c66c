#pragma once
// Keeps stored command output to a bounded size: a long text keeps its head and its tail around
// one line that says how much was left out.

#include <cstddef>
#include <string>
#include <string_view>

#include "models/command_output.hpp"

namespace klv::operations {

// Texts up to this many bytes are kept whole.
inline constexpr std::size_t kMaxStoredOutput = 81920;
// What a longer text keeps of its beginning and of its end.
inline constexpr std::size_t kKeptHead = 65536;
inline constexpr std::size_t kKeptTail = 16384;

// The text itself when it is at most kMaxStoredOutput bytes; otherwise its first kKeptHead bytes
// (cut back to a character boundary), "\n[Kelvantrim: N bytes of output omitted]\n", and its last
// kKeptTail bytes (cut forward to a character boundary).
std::string bounded_output(std::string_view text);

// The output with both streams bounded; exit code and success as they were.
models::CommandOutput bounded_command_output(models::CommandOutput output);

}  // namespace klv::operations
