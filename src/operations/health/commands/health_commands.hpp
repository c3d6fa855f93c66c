#pragma once
// The page's health commands: collecting a server's health on demand, its recorded history and
// its disks' forecasts.

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"

namespace klv::commands::health {

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::commands::health
