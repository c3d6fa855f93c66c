#pragma once
// The user's folders as the XDG base directory rules define them.

#include <filesystem>
#include <optional>

namespace klv::dirs {

// $HOME, else the home folder of the passwd entry; nothing when neither is known.
std::optional<std::filesystem::path> home();
// XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> data_home();
// XDG_STATE_HOME when it is set, not empty and begins with "/", else ~/.local/state.
std::optional<std::filesystem::path> state_home();
// The application's data folder: data_home()/app.kelvantrim.desktop.
std::optional<std::filesystem::path> app_data();
// The system temporary directory (TMPDIR, else /tmp).
std::filesystem::path temp();

}  // namespace klv::dirs
