#pragma once
// The one list of the desktop application's subsystems: one `dispatch::Install` each
// (app/dispatch/installer.hpp), in the order the start-up sequence starts them. Each puts its
// commands on the dispatcher's table, adds its reactions to the others' events and, through its
// `start`, its managed state, hooks, stop steps and workers. A new subsystem is one line here.
//
// Module klv_desktop (src/app/desktop/): the one list of the desktop's subsystems
// (`desktop::installs`, and from it `desktop::register_all` for their commands and
// `desktop::register_reactions` for their reactions)
// and the window module `kelvantrim-desktop.so`: every window-module library whole, with its one
// entry `klv_desktop_main` (which first gives the process two shared allocator arenas with fixed
// thresholds: the three threads of every terminal session would otherwise each keep an arena of
// what closed sessions freed). It is a window module: it is linked into kelvantrim-desktop.so.
#include <span>

#include "app/dispatch/command_table.hpp"
#include "app/dispatch/installer.hpp"

namespace klv::desktop {

// Every subsystem's install, in start-up order.
std::span<const dispatch::Install> installs();

void register_all(dispatch::CommandTable& table);

// Adds every subsystem's reactions (app lock, settings saved), once per start; earlier ones are
// forgotten first.
void register_reactions();

}  // namespace klv::desktop
