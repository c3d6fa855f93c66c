#pragma once
// The page's health-check commands: health_check_save, health_check_delete, health_checks_list
// and health_check_run.

#include <expected>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "operations/health/checks/health_checks.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::health {

// Runs one stored check now and records its result; the alerts it raises are handed off.
std::expected<health_checks::CheckResult, DomainError> run_check_now(AppState& state,
                                                                     dispatch::AppHandle app,
                                                                     std::string_view id);

void register_check_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::health
