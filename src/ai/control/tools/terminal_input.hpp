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

// How the agent's input is named wherever it would show while the terminal asks for a password.
inline constexpr std::string_view kPasswordInput = "input at a password prompt";

// Whether the session's terminal shows a password prompt on its last line (the terminal does not
// echo what is typed there); false for a session not registered.
bool at_password_prompt(std::string_view session_id);

}  // namespace klv::ai_control::tools
