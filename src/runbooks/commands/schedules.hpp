#pragma once
// The schedule commands of the page. For now: `runbook_schedule_preview_cron`, the next five run
// times of a cron text in this computer's zone (it reads nothing but the clock and changes
// nothing), and the one form every cron refusal takes.

#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::schedules {

// A refusal of the cron reader as a validation error on the field "cron", its text unchanged.
DomainError cron_error(std::string_view message);

void register_commands(dispatch::CommandTable& table, clock::Clock& clock);

}  // namespace klv::commands::schedules
