#pragma once
// The schedule commands of the page: `runbook_schedule_preview_cron` (the next five run times of
// a cron text in this computer's zone; it reads nothing but the clock), `runbook_schedule_review`,
// `runbook_schedule_save`, `runbook_schedule_set_enabled` and `runbook_schedule_delete`, each with
// one now from the clock they are registered with; and the one form every cron refusal takes.
// Saving and switching a schedule on or off wake the scheduler once the lock is released.

#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::schedules {

// A refusal of the cron reader as a validation error on the field "cron", its text unchanged.
DomainError cron_error(std::string_view message);

void register_commands(dispatch::CommandTable& table, clock::Clock& clock);

}  // namespace klv::commands::schedules
