#pragma once
// The runbook commands of the page: `runbook_validate_yaml` (the issues of a runbook text for the
// editor, and whether each step looks destructive; it reads nothing but its argument) and
// `runbooks_list` (the stored runbooks, built-in first, then by name).

#include "app/dispatch/command_table.hpp"

namespace klv::runbook_commands {

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::runbook_commands
