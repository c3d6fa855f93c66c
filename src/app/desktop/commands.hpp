#pragma once
// The one list of the desktop application's subsystems: each puts its commands on the
// dispatcher's table and adds its reactions to the others' events here. A new subsystem is one
// line in each of the two functions.
//
// Module klv_desktop (src/app/desktop/): the one list of the desktop's subsystems
// (`desktop::register_all` for their commands, `desktop::register_reactions` for their reactions)
// and the window module `kelvantrim-desktop.so`: every window-module library whole, with its one
// entry `klv_desktop_main` (which first gives the process two shared allocator arenas with fixed
// thresholds: the three threads of every terminal session would otherwise each keep an arena of
// what closed sessions freed). It is a window module: it is linked into kelvantrim-desktop.so.
#include "app/dispatch/command_table.hpp"

namespace klv::desktop {

void register_all(dispatch::CommandTable& table);

// Adds every subsystem's reactions (app lock, settings saved), once per start; earlier ones are
// forgotten first.
void register_reactions();

}  // namespace klv::desktop
