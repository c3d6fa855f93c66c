#pragma once
// Typing into a terminal on an agent's behalf: the named keys and their bytes.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace klv::ai_control::tools {

// The key names an agent may press, in the order the refusal of an unknown one lists them.
inline constexpr std::array<std::string_view, 12> kKeyNames = {
    "enter", "tab",   "escape", "backspace", "up",     "down",
    "left",  "right", "ctrl_c", "ctrl_d",    "ctrl_z", "ctrl_l"};

// The bytes the key sends in the cursor-key mode; none for a name not in the table (names are
// matched exactly).
std::optional<std::string> key_bytes(std::string_view key, bool application_cursor);

// The longest text one call may type, in characters.
inline constexpr std::size_t kMaxInputChars = 16384;
// The tracked line stops growing beyond this many bytes.
inline constexpr std::size_t kMaxPendingBytes = 65535;
// The longest wait before the screen is read back, in milliseconds.
inline constexpr std::uint64_t kMaxWaitMs = 30000;

}  // namespace klv::ai_control::tools
