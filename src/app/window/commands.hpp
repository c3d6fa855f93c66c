#pragma once
// Every command of this module: clipboard and detached workspace windows. The
// clipboard and window commands need the shell's App registered in the StateRegistry:
//   registry.manage(std::shared_ptr<shell::App>(app.get(), [](shell::App*) {}));
#include "app/dispatch/command_table.hpp"

namespace klv::window {
void register_commands(dispatch::CommandTable& table);
}
