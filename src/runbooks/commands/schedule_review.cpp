#include "runbooks/commands/schedule_review.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/try.hpp"
#include "models/environment.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/team_shared.hpp"
#include "runbooks/versions.hpp"
#include "store/linked_rows/linked_rows.hpp"

namespace klv::commands::schedules {
namespace {

int approval_level(policy::RunbookApproval level) {
    switch (level) {
        case policy::RunbookApproval::off:
            return runbook_approval::kLevelOff;
        case policy::RunbookApproval::production:
            return runbook_approval::kLevelProduction;
        case policy::RunbookApproval::all:
            return runbook_approval::kLevelAll;
    }
    return runbook_approval::kLevelAll;
}

}  // namespace

std::expected<Reviewed, DomainError> build_review(sqlite::Connection& c,
                                                  const policy::EffectivePolicy& policy,
                                                  const ScheduleInput& input,
                                                  local_time::Instant now) {
    auto next_runs = KLV_TRY(check_input(input, now));
    if (!team_shared::runbook_for_run(c, input.runbook_id))
        return std::unexpected(DomainError::validation("runbook_id", "the runbook does not exist"));
    auto version = runbook_versions::for_schedule(c, input.runbook_id, input.runbook_version_id);
    if (!version)
        return std::unexpected(
            DomainError::validation("runbook_version_id", version.error().display()));
    auto preview =
        KLV_TRY(klv::runbooks::preview_pinned(c, input.runbook_id, version->id, input.variables));
    if (!preview.valid)
        return std::unexpected(DomainError::validation(
            "variables", fmt::format("set every runbook variable: {}",
                                     fmt::join(preview.unresolved_variables, ", "))));
    Reviewed out;
    for (const auto& id : input.server_ids) {
        auto server = database::get_server(c, id);
        if (!server)
            return std::unexpected(
                DomainError::validation("server_ids", fmt::format("server {} does not exist", id)));
        KLV_TRY(policy::require_connect_under(policy, c, *server,
                                              {"protocols.ssh", "execution.runbooks"},
                                              policy::GrantCapability::Runbooks));
        out.targets.push_back(std::move(*server));
    }
    KLV_TRY(klv::runbooks::require_target_hosts(preview, out.targets));
    ScheduleReview& r = out.review;
    r.runbook_name = preview.spec.name;
    r.runbook_version_id = version->id;
    r.runbook_version = version->number;
    r.plan_hash = runbook_schedules::plan_hash(preview);
    r.next_runs = std::move(next_runs);
    r.on_failure = preview.spec.on_failure;
    r.confirmation_steps = runbook_schedules::confirmation_steps(preview);
    for (const auto& server : out.targets)
        if (environment::is_production(server.environment))
            r.production_targets.push_back({server.id, server.name});
    return out;
}

std::expected<policy::EffectivePolicy, DomainError> schedule_gate(sqlite::Connection& c) {
    auto effective = policy::current(c);
    KLV_TRY(effective.require("execution.runbooks"));
    KLV_TRY(effective.require("execution.scheduled_runbooks"));
    return effective;
}

std::expected<void, DomainError> require_approved_plan(
    sqlite::Connection& c, const policy::EffectivePolicy& policy, const std::string& runbook_id,
    const std::optional<std::string>& version_id, const std::map<std::string, std::string>& values,
    const std::vector<models::Server>& targets, const runbook_approval::ApprovalPurpose& purpose) {
    auto preview = KLV_TRY(klv::runbooks::preview_pinned(c, runbook_id, version_id, values));
    const auto plan =
        runbook_approval::ApprovalPlan::for_purpose(runbook_id, preview, targets, purpose);
    return runbook_approval::require(c, approval_level(policy.runbook_approval()), plan,
                                     runbook_approval::ApprovalUse::schedule);
}

}  // namespace klv::commands::schedules
