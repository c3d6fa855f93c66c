#pragma once
// The approver's decision as the requester's device reads it: three strings, sealed from the
// approver's account key to the requester's. The bytes come from another device, so the reader is
// strict: each member exactly once, no other member, nothing after the value.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/record.hpp"

namespace klv::runbook_approval {

struct SignedDecision {
    std::string approval_id;
    std::string plan_hash;
    std::string decision;  // "approve" or "deny"

    bool operator==(const SignedDecision&) const = default;
};

inline constexpr std::string_view kApprove = "approve";
inline constexpr std::string_view kDeny = "deny";

// Compact JSON, members in declaration order.
std::string to_bytes(const SignedDecision& decision);
// The object form or the array of exactly three strings.
Result<SignedDecision> read_decision(std::string_view bytes);

}  // namespace klv::runbook_approval

template <>
struct klv::records::Schema<klv::runbook_approval::SignedDecision> {
    using R = klv::runbook_approval::SignedDecision;
    static constexpr std::string_view name = "SignedDecision";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{field("approval_id", &R::approval_id, kRequired),
                                              field("plan_hash", &R::plan_hash, kRequired),
                                              field("decision", &R::decision, kRequired)};
};
