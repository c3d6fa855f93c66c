#pragma once
// `terminal_command_notify`: the desktop notice the page asks for when a command in a terminal it
// is not showing finishes (a bell, an OSC 9 or 777 text, quiet after output). Both texts come
// from the server, so each loses its control characters and every known secret before it is cut
// to its first 200 characters: a cut first could split a secret and show its beginning.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"

namespace klv::commands::pty {

inline constexpr std::size_t kNoticeChars = 200;

// The text as a notice shows it: C0 and C1 controls and DEL removed, known secrets masked, then
// at most kNoticeChars Unicode scalar values.
std::string notice_text(std::string_view text);

// True only when the notice was shown: false when desktop notices are off in the settings, the
// settings cannot be read, or the notification service is absent or refuses it. Never an error.
bool notify_command(AppState& state, std::string_view title, std::string_view body);

void register_command_notice(dispatch::CommandTable& table);

}  // namespace klv::commands::pty
