#pragma once
// The runbook commands of the page: `runbook_validate_yaml` (the issues of a runbook text for the
// editor, and whether each step looks destructive; it reads nothing but its argument) and
// `runbooks_list` (the stored runbooks, built-in first, then by name).
//
// Module klv_runbook_commands (src/runbooks/commands/): the runbook commands of the page
// (`runbook_commands::register_commands`, which also names `commercial_client::account_email` as
// the versions' author source): `runbook_validate_yaml`, `runbooks_list`, `runbook_preview_yaml`,
// `runbook_preview_saved`, `runbook_step_condition`, `runbook_secret_save`, the schedule commands
// (`schedules.hpp`: `commands::schedules::cron_error`, `runbook_schedule_preview_cron`,
// `runbook_schedule_review`, `runbook_schedule_save`, `runbook_schedule_set_enabled`,
// `runbook_schedule_delete`, `runbook_schedule_run_now` (the claim first, `prepare` under the lock,
// a refusal recorded as a "denied" run with trigger "run_now" and returned, then `spawn_worker`
// with the registered `AppHost`), each with one now from the clock given to `register_commands`,
// waking the scheduler after a save or switch; `schedule_input.hpp`: `ScheduleInput` with its
// defaults, `InputError`, `check_input`; `schedule_review.hpp`: `ScheduleReview`, `GuardedTarget`,
// `build_review`, `schedule_gate`, `require_approved_plan` for unattended use), the library
// (`library.hpp`: `commands::runbooks::refuse_shared_id`, `runbook_save`, which refuses a built-in
// id since seeding would undo the edit, `runbook_get`, `runbooks_shared_list`, `runbook_spec`,
// `runbook_version_restore`, `runbook_versions_list`; a save or restore writes the row and version,
// switches off overtaken schedules and marks sync under one lock), run records (`runs.hpp`:
// `runbook_record_run`, which refuses a start time that is not RFC 3339 and a status that is no end
// state, stores times in UTC whole seconds and counts the outcome through `runbook_telemetry`,
// `runbook_runs_list`, `runbook_schedules_list`), import and export (`import_export.hpp`:
// `commands::experience::checked_runbook_path`, `runbook_import_yaml`, which sizes the one
// descriptor it reads and reads at most one byte past 256 KiB, `runbook_export_yaml` through
// `write_private_file`; both on the waiting lane), and `runbook_execute_saved_step`
// (`saved_step.hpp`: `commands::experience::runbook_execute_saved_step` with `approval_kind` and
// `executable_step`; a step whose command holds a runbook secret runs with
// `Delivery::standard_input`).

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"

namespace klv::runbook_commands {

// The schedule commands take their one now from `clock`.
void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::runbook_commands
