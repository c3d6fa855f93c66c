#include "runbooks/commands/schedule_input.hpp"

#include <fmt/format.h>

#include <set>

#include "base/try.hpp"
#include "runbooks/commands/schedules.hpp"
#include "runbooks/cron/cron.hpp"
#include "runbooks/variables.hpp"
#include "store/domain_error/known_secret.hpp"

namespace klv::commands::schedules {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::optional<InputError> first_problem(const ScheduleInput& input) {
    const auto start = input.runbook_id.find_first_not_of(kBlanks);
    if (start == std::string::npos) return InputError::make("runbook_id", "choose a runbook");
    if (input.server_ids.empty() || input.server_ids.size() > kMaxTargets)
        return InputError::make("server_ids", "choose 1 to 50 target servers");
    std::set<std::string_view> seen;
    for (const auto& id : input.server_ids)
        if (!seen.insert(id).second)
            return InputError::make("server_ids", "a target is listed twice");
    if (input.variables.size() > kMaxVariables)
        return InputError::make(
            "variables", fmt::format("a schedule may set at most {} variables", kMaxVariables));
    if (input.rolling)
        if (auto refused = input.rolling->validate()) return InputError::make("rolling", *refused);
    for (const auto& [name, value] : input.variables) {
        if (!klv::runbooks::valid_variable_name(name))
            return InputError::make("variables",
                                    "variable names use letters, numbers and underscore");
        if (value.size() > kMaxVariableBytes)
            return InputError::make("variables", fmt::format("variable {} is longer than {} bytes",
                                                             name, kMaxVariableBytes));
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, DomainError> check_input(const ScheduleInput& input,
                                                                 local_time::Instant now,
                                                                 const local_time::Zone& zone) {
    if (auto problem = first_problem(input)) return std::unexpected(problem->to_domain());
    for (const auto& [name, value] : input.variables)
        KLV_TRY(reject_known_secret("variables", value));
    auto runs = runbook_schedules::preview_runs(input.cron, now, zone);
    if (!runs) return std::unexpected(cron_error(runs.error()));
    return std::move(*runs);
}

}  // namespace klv::commands::schedules
