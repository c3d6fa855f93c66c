#include "app/window/commands.hpp"

#include "app/window/clipboard_commands.hpp"
#include "app/window/workspace_windows.hpp"

namespace klv::window {
void register_commands(dispatch::CommandTable& table) {
    commands::clipboard::register_commands(table);
    workspace_windows::register_commands(table);
}
}  // namespace klv::window
