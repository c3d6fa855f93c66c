#pragma once
// The one place that puts every module's commands on the dispatcher's table.
#include "app/dispatch/command_table.hpp"

namespace klv::app {

void register_all_commands(dispatch::CommandTable& table);

}  // namespace klv::app
