// The approver's side (opening a request, deciding it) and the requester's refresh, which
// verifies each decision before the gate may rely on it.
#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/base64.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "runbooks/approvals/approvals.hpp"
#include "runbooks/execution/account_call.hpp"
#include "runbooks/execution/approval_decision.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "team/store/pins.hpp"
#include "vault_crypto/payload.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::commands::approvals {

namespace {

constexpr std::string_view kNotForYou = "this request was not sent to you";
constexpr std::string_view kCannotOpen = "this request could not be opened; ask for a new one";

std::unexpected<DomainError> refuse(std::string_view message) {
    return std::unexpected(DomainError::validation(std::string(kField), message));
}

const std::string* text_of(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The user id and reported key of a member object such as `requester`.
std::pair<std::string, std::optional<std::string>> person(const nlohmann::json& approval,
                                                          std::string_view key) {
    if (!approval.is_object() || !approval.contains(key)) return {"", std::nullopt};
    const auto& who = approval[std::string(key)];
    const auto* user = text_of(who, "user_id");
    const auto* public_key = text_of(who, "public_key");
    return {user ? *user : "", public_key ? std::optional<std::string>(*public_key) : std::nullopt};
}

std::expected<std::string, DomainError> approval_id_of(std::string_view text) {
    auto id = uuid::canonical(text);
    if (!id) return std::unexpected(DomainError::validation("approval_id", "invalid approval id"));
    return *id;
}

std::string approval_path(const Context& ctx, std::string_view id) {
    return fmt::format("/v1/orgs/{}/runbook-approvals/{}", query_component(ctx.organization.id),
                       id);
}

nlohmann::json approval_member(const nlohmann::json& reply) {
    if (reply.is_object() && reply.contains("approval")) return reply["approval"];
    return nullptr;
}

std::string hex_sha256(vault_crypto::ByteView bytes) {
    const auto digest = vault_crypto::sha256(bytes);
    std::string out;
    out.reserve(64);
    for (auto b : digest)
        out += fmt::format("{:02x}", b);
    return out;
}

bool lower_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool same_id(std::string_view a, std::string_view b) {
    const auto ca = uuid::canonical(a);
    const auto cb = uuid::canonical(b);
    if (ca && cb) return *ca == *cb;
    return a == b;
}

std::expected<void, DomainError> check_runbook_ref(const nlohmann::json& approval,
                                                   std::string_view runbook_id) {
    const auto* ref = text_of(approval, "runbook_ref");
    if (!ref || lower_equal(*ref, runbook_id)) return {};
    return refuse(
        "this request names a shared runbook other than the one in its plan; ask for a new one");
}

namespace {

std::expected<OpenedApproval, DomainError> open_approval(AppState& state, std::string_view text) {
    const auto id = KLV_TRY(approval_id_of(text));
    const auto ctx = KLV_TRY(context(state));
    const auto reply = KLV_TRY(call_as("GET", kField, approval_path(ctx, id), std::nullopt));
    nlohmann::json approval = approval_member(reply);
    const auto* sealed_text = text_of(approval, "sealed_payload");
    if (!sealed_text) return refuse(kNotForYou);
    const auto sealed = base64::decode(*sealed_text, true);
    if (!sealed) return refuse(kNotForYou);
    const auto* hash_text = text_of(approval, "plan_hash");
    const std::string plan_hash = hash_text ? *hash_text : "";
    const auto [requester, requester_key] = person(approval, "requester");
    team_store::PinnedKey sender{};
    {
        auto db = state.db.lock();
        sender = KLV_TRY(trusted_key(*db, requester, requester_key));
    }
    const auto pair = KLV_TRY(account_key(state, ctx.user_id));
    const vault_crypto::payload::PayloadContext payload_context{"runbook-approval", plan_hash,
                                                                ctx.user_id, requester};
    auto opened = vault_crypto::payload::open_payload(pair, vault_crypto::KeyView(sender),
                                                      payload_context, *sealed);
    if (!opened) return refuse(kCannotOpen);
    if (hex_sha256(*opened) != plan_hash) return refuse(kCannotOpen);
    auto plan = runbook_approval::read_plan(
        std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
    if (!plan) return refuse(kCannotOpen);
    KLV_TRY(check_runbook_ref(approval, plan->runbook_id));
    return OpenedApproval{std::move(approval), std::move(*plan)};
}

}  // namespace

std::expected<OpenedApproval, DomainError> runbook_approval_open(AppState& state,
                                                                 std::string_view approval_id) {
    KLV_TRY(require_unlocked(state));
    return open_approval(state, approval_id);
}

std::expected<nlohmann::json, DomainError> decision_body(
    sqlite::Connection& c, const vault_crypto::keys::AccountKeyPair& pair,
    std::string_view own_user_id, const nlohmann::json& approval, std::string_view approval_id,
    bool approve, std::string_view plan_hash) {
    const auto [requester, requester_key] = person(approval, "requester");
    const auto recipient = KLV_TRY(trusted_key(c, requester, requester_key));
    const std::string word(approve ? runbook_approval::kApprove : runbook_approval::kDeny);
    const std::string bytes =
        runbook_approval::to_bytes({std::string(approval_id), std::string(plan_hash), word});
    // The seal is authenticated from the approver's key to the requester's: the requester could
    // have made the same bytes, but only the requester's own device checks it, before its own
    // gate, so a seal that only the two of them can make is proof enough there.
    const vault_crypto::payload::PayloadContext payload_context{
        "runbook-decision", std::string(approval_id), requester, std::string(own_user_id)};
    auto sealed = vault_crypto::payload::seal_payload(
        pair, vault_crypto::KeyView(recipient), payload_context, vault_crypto::bytes_of(bytes));
    if (!sealed) return refuse("the decision could not be signed");
    nlohmann::json body = nlohmann::json::object();
    body["decision"] = word;
    body["decision_signature"] = base64::encode(sealed->data(), sealed->size(), true);
    body["plan_hash"] = std::string(plan_hash);
    return body;
}

namespace {

std::expected<nlohmann::json, DomainError> decide(AppState& state, const std::string& id,
                                                  bool approve, std::string_view plan_hash) {
    const auto ctx = KLV_TRY(context(state));
    const std::string path = approval_path(ctx, id);
    const auto fetched = KLV_TRY(call_as("GET", kField, path, std::nullopt));
    const auto pair = KLV_TRY(account_key(state, ctx.user_id));
    nlohmann::json body;
    {
        auto db = state.db.lock();
        body = KLV_TRY(decision_body(*db, pair, ctx.user_id, approval_member(fetched), id, approve,
                                     plan_hash));
    }
    const auto reply = KLV_TRY(call_as("POST", kField, path + "/decision", body));
    return approval_member(reply);
}

}  // namespace

std::expected<nlohmann::json, DomainError> runbook_approval_decide(AppState& state,
                                                                   std::string_view approval_id,
                                                                   bool approve,
                                                                   std::string_view plan_hash) {
    KLV_TRY(require_unlocked(state));
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kRunbookApprovalDecide)
                     .with_target(approval_id)
                     .with_detail(approve ? "approved" : "denied");
    auto decided = [&]() -> std::expected<nlohmann::json, DomainError> {
        const auto id = KLV_TRY(approval_id_of(approval_id));
        return decide(state, id, approve, plan_hash);
    }();
    return audit_log::observe(std::move(event), std::move(decided));
}

namespace {

// The approver this device asked for the request, as its cache row keeps it.
std::optional<std::string> chosen_approver(sqlite::Connection& c, const std::string& id) {
    auto q = c.prepare("SELECT approver_user_id FROM runbook_approvals WHERE id = ?1");
    if (!q || !q->bind(1, id)) return std::nullopt;
    auto row = q->step();
    if (!row || !*row) return std::nullopt;
    return q->column_optional_text(0);
}

// Whether an own item's "approved" is a decision this device can prove: made by the approver
// it asked, with the key pinned for that person when it asked. The service's word alone, or a
// person it names and this device never chose, proves nothing.
bool verified(AppState& state, const nlohmann::json& item,
              const std::optional<vault_crypto::keys::AccountKeyPair>& pair,
              std::string_view user_id) {
    const auto* status = text_of(item, "status");
    if (!status || *status != "approved") return false;
    const auto* signature = text_of(item, "decision_signature");
    if (!signature) return false;
    const auto sealed = base64::decode(*signature, true);
    if (!sealed) return false;
    const auto* id = text_of(item, "id");
    const auto* plan_hash = text_of(item, "plan_hash");
    const auto* decider =
        item.contains("decided_by") ? text_of(item["decided_by"], "user_id") : nullptr;
    if (!id || !plan_hash || !pair || !decider) return false;
    std::optional<team_store::PinnedKey> approver_key;
    {
        auto db = state.db.lock();
        const auto chosen = chosen_approver(*db, *id);
        if (!chosen || !same_id(*decider, *chosen)) return false;
        auto pinned = team_store::pinned_key(*db, *chosen);
        if (!pinned || !*pinned) return false;
        approver_key = **pinned;
    }
    const std::string context_id = uuid::canonical(*id).value_or(*id);
    const vault_crypto::payload::PayloadContext payload_context{"runbook-decision", context_id,
                                                                std::string(user_id), *decider};
    auto opened = vault_crypto::payload::open_payload(*pair, vault_crypto::KeyView(*approver_key),
                                                      payload_context, *sealed);
    if (!opened) return false;
    auto record = runbook_approval::read_decision(
        std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
    if (!record) return false;
    return same_id(record->approval_id, *id) && record->plan_hash == *plan_hash &&
           record->decision == runbook_approval::kApprove;
}

}  // namespace

std::expected<nlohmann::json, DomainError> refresh(AppState& state,
                                                   const account::Organization& org,
                                                   std::string_view user_id) {
    auto reply = KLV_TRY(call_as(
        "GET", kField, fmt::format("/v1/orgs/{}/runbook-approvals", query_component(org.id)),
        std::nullopt));
    nlohmann::json list = nlohmann::json::array();
    // Moved, not copied: a list near the reply limit is a large tree.
    if (reply.is_object() && reply.contains("approvals") && reply["approvals"].is_array())
        list = std::move(reply["approvals"]);
    std::vector<nlohmann::json*> own;
    bool any_approved = false;
    for (auto& item : list) {
        const auto [requester, key] = person(item, "requester");
        if (!item.is_object() || !text_of(item["requester"], "user_id") || requester != user_id)
            continue;
        own.push_back(&item);
        if (const auto* s = text_of(item, "status"); s && *s == "approved") any_approved = true;
    }
    std::optional<vault_crypto::keys::AccountKeyPair> pair;
    if (any_approved) {
        // A device without its account key caches every approved item as unverified.
        if (auto loaded = account_key(state, user_id)) pair = std::move(*loaded);
    }
    std::vector<runbook_approval::CachedApproval> rows;
    for (auto* item : own) {
        const bool proved = verified(state, *item, pair, user_id);
        if (auto row = cached(*item, proved)) rows.push_back(std::move(*row));
        // The page shows what the gate will do: an "approved" this device cannot prove is not
        // shown as approved.
        if (const auto* s = text_of(*item, "status"); s && *s == "approved" && !proved)
            (*item)["status"] = "unverified";
    }
    auto db = state.db.lock();
    for (const auto& row : rows)
        if (auto stored = runbook_approval::remember(*db, row); !stored)
            return std::unexpected(DomainError::internal(stored.error()));
    return list;
}

std::expected<nlohmann::json, DomainError> runbook_approvals_list(AppState& state) {
    KLV_TRY(require_unlocked(state));
    const auto ctx = KLV_TRY(context(state));
    return refresh(state, ctx.organization, ctx.user_id);
}

nlohmann::ordered_json to_json(const ApprovalStatus& s) {
    nlohmann::ordered_json j;
    j["required"] = s.required;
    j["plan_hash"] = s.plan_hash;
    j["plan"] = nlohmann::ordered_json::parse(s.plan.to_bytes());
    j["approval"] = nlohmann::ordered_json::parse(s.approval.dump());
    j["runbook_ref"] = s.runbook_ref ? nlohmann::ordered_json(*s.runbook_ref) : nullptr;
    return j;
}

std::expected<ApprovalStatus, DomainError> runbook_approval_status(AppState& state,
                                                                   const PlanArgs& args) {
    KLV_TRY(require_unlocked(state));
    auto built = KLV_TRY(build_plan(state, args.runbook_id, args.server_ids,
                                    args.variables.value_or(klv::runbooks::Values{}), args.purpose,
                                    args.runbook_version_id));
    ApprovalStatus out{built.required, built.plan.hash(), std::move(built.plan), nullptr,
                       std::nullopt};
    if (!out.required) return out;
    const auto ctx = KLV_TRY(context(state));
    out.runbook_ref = KLV_TRY(shared_runbook_ref(state, ctx.organization.id, args.runbook_id));
    const auto list = KLV_TRY(refresh(state, ctx.organization, ctx.user_id));
    for (const auto& item : list) {
        const auto* hash = text_of(item, "plan_hash");
        const auto [requester, key] = person(item, "requester");
        if (hash && *hash == out.plan_hash && item.contains("requester") &&
            text_of(item["requester"], "user_id") && requester == ctx.user_id) {
            out.approval = item;
            break;
        }
    }
    return out;
}

}  // namespace klv::commands::approvals
