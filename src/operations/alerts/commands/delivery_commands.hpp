#pragma once
// The page's commands that set up alert delivery: the webhook addresses and the e-mail settings.
// Each reaches the OS keyring and so runs on a thread of its own.

#include "app/dispatch/command_table.hpp"

namespace klv::commands::alerts {

void register_delivery_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::alerts
