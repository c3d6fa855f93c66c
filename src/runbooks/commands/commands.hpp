#pragma once
// The runbook commands of the page: `runbook_validate_yaml` (the issues of a runbook text for the
// editor, and whether each step looks destructive; it reads nothing but its argument) and
// `runbooks_list` (the stored runbooks, built-in first, then by name).

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"

namespace klv::runbook_commands {

// The schedule commands take their one now from `clock`.
void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::runbook_commands
