#pragma once
// What a schedule will do, worked out before it is saved: the runbook and the version it is
// bound to, the exact plan with its hash, the next runs, the steps that would stop for a person
// and the production targets; and the two gates every schedule command shares, the policy's and
// the approval of the exact plan.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "models/server.hpp"
#include "policy/effective.hpp"
#include "runbooks/commands/schedule_input.hpp"
#include "runbooks/execution/approval_plan.hpp"
#include "runbooks/plan_hash.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::commands::schedules {

struct GuardedTarget {
    std::string id;
    std::string name;

    bool operator==(const GuardedTarget&) const = default;
};

struct ScheduleReview {
    std::string runbook_name;
    std::string runbook_version_id;
    std::uint32_t runbook_version = 0;
    std::string plan_hash;
    std::vector<std::string> next_runs;
    std::optional<models::OnFailure> on_failure;
    std::vector<runbook_schedules::GuardedStep> confirmation_steps;
    std::vector<GuardedTarget> production_targets;

    bool operator==(const ScheduleReview&) const = default;
};

struct Reviewed {
    ScheduleReview review;
    std::vector<models::Server> targets;  // in the input's order
};

// The caller holds the database lock. Changes nothing.
std::expected<Reviewed, DomainError> build_review(sqlite::Connection& c,
                                                  const policy::EffectivePolicy& policy,
                                                  const ScheduleInput& input,
                                                  local_time::Instant now);

// The policy, once it allows runbooks and scheduled runbooks.
std::expected<policy::EffectivePolicy, DomainError> schedule_gate(sqlite::Connection& c);

// The approval the policy asks for this exact plan, for unattended runs.
std::expected<void, DomainError> require_approved_plan(
    sqlite::Connection& c, const policy::EffectivePolicy& policy, const std::string& runbook_id,
    const std::optional<std::string>& version_id, const std::map<std::string, std::string>& values,
    const std::vector<models::Server>& targets, const runbook_approval::ApprovalPurpose& purpose);

}  // namespace klv::commands::schedules

template <>
struct klv::records::Schema<klv::commands::schedules::GuardedTarget> {
    using R = klv::commands::schedules::GuardedTarget;
    static constexpr std::string_view name = "GuardedTarget";
    static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name)};
};

template <>
struct klv::records::Schema<klv::commands::schedules::ScheduleReview> {
    using R = klv::commands::schedules::ScheduleReview;
    static constexpr std::string_view name = "ScheduleReview";
    static constexpr auto fields = std::tuple{field("runbook_name", &R::runbook_name),
                                              field("runbook_version_id", &R::runbook_version_id),
                                              field("runbook_version", &R::runbook_version),
                                              field("plan_hash", &R::plan_hash),
                                              field("next_runs", &R::next_runs),
                                              field("on_failure", &R::on_failure),
                                              field("confirmation_steps", &R::confirmation_steps),
                                              field("production_targets", &R::production_targets)};
};
