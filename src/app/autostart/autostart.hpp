#pragma once
// Start at login: the XDG autostart entry ~/.config/autostart/Kelvantrim.desktop.
//
// Module klv_autostart (src/app/autostart/): start at login: the XDG autostart entry
// `~/.config/autostart/Kelvantrim.desktop` (`autostart::enable`/`disable`/`is_enabled`, its text
// with the Exec-line quoting of `desktop_entry`) and `autostart::set`, which writes it for this
// executable.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "os/desktop_entry.hpp"

namespace klv::autostart {

inline constexpr std::string_view kPackageName = "Kelvantrim";

// Where the entry lives; nothing when the home folder is unknown.
std::optional<std::filesystem::path> entry_path();

// One argument of an Exec line (the quoting every desktop entry of the application uses).
using desktop_entry::quote_exec_arg;

// The entry's text: the program, quoted, followed by `args` (plain words such as "--background").
// Fails for a path a desktop entry cannot hold (a line break, a control character, not UTF-8).
Result<std::string> entry_text(const std::filesystem::path& executable,
                               const std::vector<std::string>& args);

// Writes the entry (replacing it whole, never half-written), removes it (done when missing)
// and tells whether it exists.
Status enable(const std::filesystem::path& executable, const std::vector<std::string>& args);
Status disable();
Result<bool> is_enabled();

// Registers (true) or removes (false) the entry that starts this executable (/proc/self/exe)
// with --background; the message text on failure. Logs what it did.
std::expected<void, std::string> set(bool enable);

namespace testing {
// The executable written into the entry instead of /proc/self/exe; none restores it.
void set_executable(std::function<Result<std::string>()> executable);
}  // namespace testing

}  // namespace klv::autostart
