#pragma once
// The runbook library of the page: saving an edited runbook (never a built-in or an
// organisation's one), one runbook and its parsed body, the runbooks an organisation shares, and
// the version history with its restore. A save or restore writes the row and its version,
// switches off the schedules it overtakes and marks the runbook for sync, under one lock.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::runbooks {

inline constexpr std::string_view kSharedRunbookMessage =
    "This runbook belongs to your organization: it is changed in Rizavuv Ovuzaz > Organization "
    "by those allowed to. Duplicate it to edit a copy.";
inline constexpr std::string_view kBuiltinRunbookMessage =
    "Built-in runbooks are updated with Kelvantrim; duplicate one to edit it.";

// Refuses the id of a runbook an organisation shares (validation on "runbook"); none passes.
std::expected<void, DomainError> refuse_shared_id(sqlite::Connection& c,
                                                  const std::optional<std::string>& runbook_id);

struct SaveInput {
    std::optional<std::string> id;
    std::string name;
    std::string description;
    std::string content_yaml;
};

std::expected<std::string, DomainError> runbook_save(AppState& state, const SaveInput& input,
                                                     std::chrono::system_clock::time_point now);
std::expected<std::string, DomainError> runbook_version_restore(
    AppState& state, const std::string& runbook_id, const std::string& version_id,
    std::chrono::system_clock::time_point now);

void register_commands(dispatch::CommandTable& table, clock::Clock& clock);

}  // namespace klv::commands::runbooks
