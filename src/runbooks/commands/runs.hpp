#pragma once
// The run history of the page: the one record the page hands in when an interactive run ends
// (its start time and end state checked, its outputs masked, audited and counted), the newest
// runs of every kind, and the schedules with their runbook's current version made sure of.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "models/step_result.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::runbooks {

inline constexpr std::string_view kStartedAtMessage =
    "the run's start time must be an RFC 3339 time";
inline constexpr std::string_view kStatusMessage =
    "the run status must be success, failure, rolled_back, rollback_failed, cancelled or stopped";

struct RunRecordInput {
    std::string runbook_id;
    std::string server_id;
    std::string started_at;
    std::string status;
    std::vector<models::StepResult> results;
};

// The new run's id.
std::expected<std::string, DomainError> runbook_record_run(
    AppState& state, const RunRecordInput& input, std::chrono::system_clock::time_point now);

void register_run_commands(dispatch::CommandTable& table, clock::Clock& clock);

}  // namespace klv::commands::runbooks
