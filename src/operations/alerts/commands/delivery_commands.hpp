#pragma once
// The page's commands that set up alert delivery: the webhook addresses and the e-mail settings.
// Each reaches the OS keyring and so runs on a thread of its own.

#include "app/dispatch/command_table.hpp"

namespace klv::commands::alerts {

void register_delivery_commands(dispatch::CommandTable& table);

// Delivery as the `delivery` stage of every hand-off of fired alerts: the open alerts of a batch
// go to every channel in a task of their own, and a failure is one WARN line worded from the
// batch's raiser.
void register_delivery_reactions();

}  // namespace klv::commands::alerts
