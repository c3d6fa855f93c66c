#pragma once
// The one list of the desktop application's subsystems: each puts its commands on the
// dispatcher's table and adds its reactions to the others' events here. A new subsystem is one
// line in each of the two functions.
#include "app/dispatch/command_table.hpp"

namespace klv::desktop {

void register_all(dispatch::CommandTable& table);

// Adds every subsystem's reactions (app lock, settings saved), once per start; earlier ones are
// forgotten first.
void register_reactions();

}  // namespace klv::desktop
