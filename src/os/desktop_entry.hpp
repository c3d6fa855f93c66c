#pragma once
// Desktop entry files (the freedesktop.org Desktop Entry format): the Exec-line quoting of one
// argument, the text of an entry, the program a launcher should run, and the user's desktop
// folder. Pure text rules and file reads, shared by the start-at-login entry and the servers'
// desktop shortcuts.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klv::desktop_entry {

// One argument of an Exec line: in double quotes, with a backslash before '"', '$', '\' and '`',
// then every backslash doubled and every '%' doubled (the entry file's own escaping), so that a
// desktop reads back exactly `arg`.
std::string quote_exec_arg(std::string_view arg);

// "[Desktop Entry]" and one "key=value" line per pair, in order, each ended by a line feed.
// The values are written as given: the caller escapes them.
std::string entry_text(const std::vector<std::pair<std::string, std::string>>& keys);

// The program a launcher must run: an absolute APPIMAGE (the file stays valid across runs), else
// the executable, unless it lies inside a temporary AppImage mount (a folder ".mount_*"), which
// is gone after this run; then the message why.
std::expected<std::filesystem::path, std::string> launcher_target(
    const std::filesystem::path& executable, const std::optional<std::string>& appimage);

// The DESKTOP entry of the user's XDG user directories ($XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/.config/user-dirs.dirs): "$HOME/..." or an absolute path. Nothing when the file or the entry
// is missing; no folder is guessed.
std::optional<std::filesystem::path> user_desktop_dir();

}  // namespace klv::desktop_entry
