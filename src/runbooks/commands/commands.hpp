#pragma once
// The runbook commands of the page. For now `runbook_validate_yaml`: the issues of a runbook text
// for the editor, and whether each step looks destructive. It reads nothing but its argument.

#include "app/dispatch/command_table.hpp"

namespace klv::runbook_commands {

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::runbook_commands
