#pragma once
// The one list of the desktop application's subsystems: each puts its commands on the
// dispatcher's table here.
#include "app/dispatch/command_table.hpp"

namespace klv::desktop {

void register_all(dispatch::CommandTable& table);

}  // namespace klv::desktop
