#include "runbooks/execution/approval_gate.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "account/document.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "policy/catalog/rfc3339.hpp"

namespace klv::runbook_approval {
namespace {

using TimePoint = time::Clock::time_point;

constexpr std::string_view kPolicyKey = "execution.runbook_approval";

std::string stored_time(TimePoint t) {
    return time::format_rfc3339(t, time::Fraction::kAuto, time::Offset::kPlusZero);
}

// A user id as compared: the canonical form of a UUID, any other text as it is.
std::string user_key(std::string_view id) {
    if (auto canonical = uuid::canonical(id)) return std::move(*canonical);
    return std::string(id);
}

bool same_user(std::string_view a, std::string_view b) {
    return user_key(a) == user_key(b);
}

TimePoint plus_window(TimePoint t) {
    const auto window = std::chrono::duration_cast<TimePoint::duration>(kRunWindow);
    if (t > TimePoint::max() - window) return TimePoint::max();
    return t + window;
}

// The expiry the gate judges by: the service's, never later than the bound kept here.
TimePoint expiry_of(const CachedApproval& row) {
    return row.expiry_bound ? std::min(row.expires_at, *row.expiry_bound) : row.expires_at;
}

// An approval lets one run start: a start on one already bound to a run is a second run.
bool used(const CachedApproval& row) {
    return row.run_started_at.has_value();
}

bool time_allows(const CachedApproval& row, ApprovalUse use, TimePoint now) {
    const TimePoint expires = expiry_of(row);
    switch (use) {
        case ApprovalUse::start:
            return now < expires && !used(row);
        case ApprovalUse::continue_:
            if (now < expires) return true;
            return row.run_started_at && *row.run_started_at < expires &&
                   now < plus_window(*row.run_started_at);
        case ApprovalUse::rollback:
            return row.run_started_at.has_value();
        case ApprovalUse::schedule:
            return true;
    }
    return false;
}

Result<std::vector<CachedApproval>> rows_of(sqlite::Connection& c, const std::string& hash) {
    auto q = KLV_TRY(c.prepare(
        "SELECT id, plan_hash, status, requester_user_id, decided_by, expires_at, run_started_at, "
        "approver_user_id, expiry_bound FROM runbook_approvals WHERE plan_hash = ?1"));
    KLV_TRY(q.bind(1, hash));
    std::vector<CachedApproval> rows;
    while (KLV_TRY(q.step())) {
        CachedApproval row;
        row.id = q.column_text(0);
        row.plan_hash = q.column_text(1);
        row.status = q.column_text(2);
        row.requester_user_id = q.column_text(3);
        row.decided_by = q.column_optional_text(4);
        row.expires_at = rfc3339::parse(q.column_view(5)).value_or(TimePoint::min());
        if (auto started = q.column_optional_text(6)) row.run_started_at = rfc3339::parse(*started);
        row.approver_user_id = q.column_optional_text(7);
        // A bound that does not read bounds the approval to nothing.
        if (auto bound = q.column_optional_text(8))
            row.expiry_bound = rfc3339::parse(*bound).value_or(TimePoint::min());
        rows.push_back(std::move(row));
    }
    return rows;
}

// The status a refusal reads from: an approval decided by someone who is neither the requester
// nor the approver the requester chose is no valid decision.
std::string_view judged_status(const CachedApproval& row, ApprovalUse use, TimePoint now) {
    if (row.status == "approved" && row.decided_by &&
        !same_user(*row.decided_by, row.requester_user_id) &&
        !(row.approver_user_id && same_user(*row.decided_by, *row.approver_user_id)))
        return "unverified";
    if (row.status == "approved" && use == ApprovalUse::start && used(row) && now < expiry_of(row))
        return "used";
    return row.status;
}

}  // namespace

DomainError approval_required(std::string_view plan_hash, std::string_view reason) {
    return DomainError::sync(
        "policy.denied",
        std::string("Blocked by your organization's policy: ") + std::string(reason), false,
        {{"policy", std::string(kPolicyKey)}, {"plan_hash", std::string(plan_hash)}});
}

std::expected<void, DomainError> require(sqlite::Connection& c, int level, const ApprovalPlan& plan,
                                         ApprovalUse use, const clock::Clock& clock) {
    if (level == kLevelOff) return {};
    if (level == kLevelProduction && !plan.targets_production()) return {};
    const std::string hash = plan.hash();
    if (use == ApprovalUse::schedule && plan.purpose.kind == ApprovalPurpose::Kind::interactive)
        return std::unexpected(
            approval_required(hash, "only a plan approved for a schedule may run unattended"));

    auto rows = rows_of(c, hash);
    if (!rows) return std::unexpected(DomainError::internal(rows.error()));
    const auto account = account::sync_account(c);
    const TimePoint now = clock.wall_now();

    if (account) {
        for (const auto& row : *rows) {
            if (row.plan_hash != hash || !same_user(row.requester_user_id, account->user_id))
                continue;
            if (row.status != "approved" || !row.decided_by ||
                same_user(*row.decided_by, account->user_id))
                continue;
            if (!row.approver_user_id || !same_user(*row.decided_by, *row.approver_user_id))
                continue;
            if (!time_allows(row, use, now)) continue;
            if (use == ApprovalUse::start) {
                auto bind = [&]() -> Status {
                    auto q = KLV_TRY(c.prepare(
                        "UPDATE runbook_approvals SET run_started_at = ?2 WHERE id = ?1"));
                    KLV_TRY(q.bind(1, row.id));
                    KLV_TRY(q.bind(2, stored_time(now)));
                    KLV_TRY(q.step());
                    return {};
                }();
                if (!bind) return std::unexpected(DomainError::internal(bind.error()));
            }
            return {};
        }
    }

    constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
        {"unverified",
         "the approval for this exact plan does not carry a valid signature from the approver; "
         "ask for a new one"},
        {"used", "the approval for this exact plan was used for a run already; request a new one"},
        {"approved", "the approval for this exact plan has expired; request a new one"},
        {"pending", "the approval request for this exact plan is still pending"},
        {"denied", "the approval request for this exact plan was denied"},
    };
    std::string_view reason =
        "this run needs a second person's approval of this exact plan; request one first";
    if (account) {
        for (const auto& [status, text] : kReasons) {
            const bool any = std::any_of(rows->begin(), rows->end(), [&](const CachedApproval& r) {
                return r.plan_hash == hash && same_user(r.requester_user_id, account->user_id) &&
                       judged_status(r, use, now) == status;
            });
            if (any) {
                reason = text;
                break;
            }
        }
    }
    return std::unexpected(approval_required(hash, reason));
}

Status remember(sqlite::Connection& c, const CachedApproval& approval, const clock::Clock& clock) {
    const TimePoint now = clock.wall_now();
    // The bound: the kept one lowered to this reply's expiry, or for a row seen for the first
    // time (or kept before bounds were) the reply's expiry at most kLongestApproval from now.
    TimePoint bound = approval.expires_at;
    {
        auto kept = KLV_TRY(c.prepare("SELECT expiry_bound FROM runbook_approvals WHERE id = ?1"));
        KLV_TRY(kept.bind(1, approval.id));
        std::optional<TimePoint> stored;
        if (KLV_TRY(kept.step()))
            if (auto text = kept.column_optional_text(0))
                stored = rfc3339::parse(*text).value_or(TimePoint{});
        const auto longest = std::chrono::duration_cast<TimePoint::duration>(kLongestApproval);
        const TimePoint ceiling =
            stored ? *stored
                   : (now > TimePoint::max() - longest ? TimePoint::max() : now + longest);
        bound = std::min(bound, ceiling);
    }
    auto q = KLV_TRY(c.prepare(
        "INSERT INTO runbook_approvals (id, plan_hash, status, requester_user_id, decided_by, "
        "expires_at, updated_at, approver_user_id, expiry_bound) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9) "
        "ON CONFLICT(id) DO UPDATE SET plan_hash = excluded.plan_hash, status = excluded.status, "
        "requester_user_id = excluded.requester_user_id, decided_by = excluded.decided_by, "
        "expires_at = excluded.expires_at, updated_at = excluded.updated_at, "
        "approver_user_id = COALESCE(excluded.approver_user_id, approver_user_id), "
        "expiry_bound = excluded.expiry_bound"));
    KLV_TRY(q.bind(1, approval.id));
    KLV_TRY(q.bind(2, approval.plan_hash));
    KLV_TRY(q.bind(3, approval.status));
    KLV_TRY(q.bind(4, approval.requester_user_id));
    KLV_TRY(q.bind(5, approval.decided_by));
    KLV_TRY(q.bind(6, stored_time(approval.expires_at)));
    KLV_TRY(q.bind(7, stored_time(now)));
    KLV_TRY(q.bind(8, approval.approver_user_id));
    KLV_TRY(q.bind(9, stored_time(bound)));
    KLV_TRY(q.step());
    return {};
}

}  // namespace klv::runbook_approval

namespace klv::commands::approvals {

std::optional<runbook_approval::CachedApproval> cached(const nlohmann::json& approval,
                                                       bool verified) {
    if (!approval.is_object()) return std::nullopt;
    const auto text = [&](std::string_view key) -> const std::string* {
        const auto it = approval.find(key);
        return it != approval.end() && it->is_string() ? &it->get_ref<const std::string&>()
                                                       : nullptr;
    };
    const auto* expires = text("expires_at");
    if (!expires) return std::nullopt;
    const auto expires_at = rfc3339::parse(*expires);
    if (!expires_at) return std::nullopt;
    const auto* status = text("status");
    const auto* id = text("id");
    const auto* plan_hash = text("plan_hash");
    if (!status || !id || !plan_hash) return std::nullopt;
    const auto user_of = [&](std::string_view key) -> const std::string* {
        const auto it = approval.find(key);
        if (it == approval.end() || !it->is_object()) return nullptr;
        const auto user = it->find("user_id");
        return user != it->end() && user->is_string() ? &user->get_ref<const std::string&>()
                                                      : nullptr;
    };
    const auto* requester = user_of("requester");
    if (!requester) return std::nullopt;
    runbook_approval::CachedApproval row;
    row.id = *id;
    row.plan_hash = *plan_hash;
    row.status = *status == "approved" && !verified ? "unverified" : *status;
    row.requester_user_id = *requester;
    if (const auto* decider = user_of("decided_by")) row.decided_by = *decider;
    row.expires_at = *expires_at;
    return row;
}

}  // namespace klv::commands::approvals
