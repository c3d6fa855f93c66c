#pragma once
// The runbook commands of the page: `runbook_validate_yaml` (the issues of a runbook text for the
// editor, and whether each step looks destructive; it reads nothing but its argument) and
// `runbooks_list` (the stored runbooks, built-in first, then by name).
//
// Module klv_runbook_commands (src/runbooks/commands/): the runbook commands of the page
// (`runbook_commands::register_commands`, which also names `account::account_email` as
// the versions' author source): `runbook_validate_yaml`, `runbooks_list`, `runbook_preview_yaml`,
// `runbook_preview_saved`, `runbook_step_condition`, `runbook_secret_save`, the schedule commands
// (`schedules.hpp`, `schedule_input.hpp`, `schedule_review.hpp`), the library (`library.hpp`), run
// records (`runs.hpp`), import and export (`import_export.hpp`), and `runbook_execute_saved_step`
// (`saved_step.hpp`).

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"

namespace klv::runbook_commands {

// The schedule commands take their one now from `clock`.
void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::runbook_commands
