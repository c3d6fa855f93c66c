#pragma once
// The commands of the process explorer and the services view: process_list, process_signal,
// services_inventory and service_action. Each opens the server through connect_server and runs
// one script through the SSH launcher; results are stamped on the clock they were registered with.

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"

namespace klv::commands::hosts {

inline constexpr std::string_view kProductionMessage =
    "signalling a process on a production server needs explicit production confirmation";

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::commands::hosts
