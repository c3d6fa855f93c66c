#pragma once
// The approval gate: before a runbook run that organisation policy wants approved, the device
// looks in its cache of approvals (the table runbook_approvals, filled by the approval commands)
// for an approved decision of this exact plan hash, asked for by the signed-in user and decided by
// the approver that user chose. It never asks the account service, and it judges by the terms
// this device kept: an approval lasts until the earlier of the cached expiry and the bound kept
// when the device first saw it, and it lets one run start (a schedule's runs use it without
// starting one). The run that starts under an approval is bound to it, so that its later steps
// and rollbacks may finish after it lapses.
//
// Module klv_runbook_execution (src/runbooks/execution/): carrying out runbook steps:
// `runbook_runner::run_step` (`step_runner.hpp`); the approval plan (`approval_plan.hpp`); the
// approval gate (`approval_gate.hpp`); the account-service call of the approval and phone-notice
// routes (`account_call.hpp`); the approver's decision as the requester reads it
// (`approval_decision.hpp`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "runbooks/execution/approval_plan.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::runbook_approval {

// The use a caller is about to make of an approval.
enum class ApprovalUse : std::uint8_t { start = 0, continue_ = 1, rollback = 2, schedule = 3 };

// The policy levels: off, production targets only, every run.
inline constexpr int kLevelOff = 0;
inline constexpr int kLevelProduction = 1;
inline constexpr int kLevelAll = 2;

// The continuation window of a run bound to an approval.
inline constexpr std::chrono::hours kRunWindow{12};
// The longest an approval lasts on this device, counted from when the device first saw it,
// whatever expiry the account service names.
inline constexpr std::chrono::hours kLongestApproval{24};

struct CachedApproval {
    std::string id;
    std::string plan_hash;
    std::string status;
    std::string requester_user_id;
    std::optional<std::string> decided_by;
    time::Clock::time_point expires_at{};
    std::optional<time::Clock::time_point> run_started_at;
    // The approver the requester chose; a refresh that does not know it keeps the stored one.
    std::optional<std::string> approver_user_id;
    // The latest expiry this device accepts, kept by remember(): the earliest expiry any reply
    // named, and never more than kLongestApproval after the approval was first seen. None on a
    // record from a reply; read from the row by the gate.
    std::optional<time::Clock::time_point> expiry_bound;

    bool operator==(const CachedApproval&) const = default;
};

// The refusal: "Blocked by your organization's policy: " + reason, with the plan hash.
DomainError approval_required(std::string_view plan_hash, std::string_view reason);

// Nothing when the run may go on; the caller holds the database lock.
std::expected<void, DomainError> require(sqlite::Connection& c, int level, const ApprovalPlan& plan,
                                         ApprovalUse use,
                                         const clock::Clock& clock = clock::system());

// Inserts the row or refreshes it by id; the run binding is never written here, and a record
// without a chosen approver keeps the stored one. The expiry bound is set when the row is first
// written (the reply's expiry, at most kLongestApproval ahead) and later only lowered to a
// shorter expiry a reply names.
Status remember(sqlite::Connection& c, const CachedApproval& approval,
                const clock::Clock& clock = clock::system());

}  // namespace klv::runbook_approval

namespace klv::commands::approvals {

// One approval object of the account service as a cache row, or nothing when it lacks a member
// the row needs. An approval whose decision did not verify is kept as "unverified".
std::optional<runbook_approval::CachedApproval> cached(const nlohmann::json& approval,
                                                       bool verified);

}  // namespace klv::commands::approvals
