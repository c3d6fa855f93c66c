// The runbook approval routes of the fake account service (see enable_approvals in the header).
#include <algorithm>
#include <chrono>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "support/fake_account_service.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/payload.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::test {

struct FakeAccountService::ApprovalStore {
    std::map<std::string, std::optional<std::string>> keys;  // user id -> public key
    std::map<std::string, nlohmann::json> items;             // id -> the request as stored
    std::map<std::string, std::string> sealed;               // id -> the approver's sealed copy
    std::vector<std::string> order;
    std::optional<std::string> expires_at;
    bool approve_at_once = false;
};

namespace {

ScriptedReply reply(int status, const nlohmann::json& body) {
    return ScriptedReply{.status = status, .body = body.dump()};
}
ScriptedReply refusal(int status, std::string_view code) {
    return reply(status, {{"error", {{"code", code}, {"message", std::string(code)}}}});
}

// "/v1/orgs/{org}/runbook-approvals[/{id}[/decision]]" split into the organisation and the id.
std::pair<std::string, std::string> org_and_id(std::string_view path) {
    constexpr std::string_view head = "/v1/orgs/";
    path.remove_prefix(head.size());
    const std::string org(path.substr(0, path.find('/')));
    path.remove_prefix(org.size());
    constexpr std::string_view mid = "/runbook-approvals/";
    std::string id;
    if (path.starts_with(mid)) {
        path.remove_prefix(mid.size());
        id = std::string(path.substr(0, path.find('/')));
    }
    return {org, id};
}

std::string query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return "";
}

std::string day_ahead() {
    return time::format_rfc3339(time::Clock::now() + std::chrono::hours(24), time::Fraction::kNone,
                                time::Offset::kZ);
}

}  // namespace

void FakeAccountService::enable_approvals() {
    // Every handler runs under the mutex with the caller's user id, or answers 401.
    auto guarded = [this](auto body) {
        return [this, body](const RecordedRequest& r) -> ScriptedReply {
            std::lock_guard lock(mutex_);
            auto holder = holder_of(r);
            if (!holder) return refusal(401, "unauthorized");
            return body(r, holder->first, *approvals_);
        };
    };
    // The organisation id of an account, in lower case; empty without one.
    auto org_of = [this](const std::string& user) -> std::string {
        for (const auto& a : accounts_)
            if (a.user_id == user && a.extra_claims.contains("organization") &&
                a.extra_claims["organization"].is_object() &&
                a.extra_claims["organization"].value("id", nlohmann::json()).is_string())
                return ascii::to_lower(a.extra_claims["organization"]["id"].get<std::string>());
        return "";
    };
    auto person = [this](const std::string& user, const ApprovalStore& s) {
        nlohmann::json p = {{"user_id", user}, {"public_key", nullptr}};
        for (const auto& a : accounts_)
            if (a.user_id == user && !a.email.empty()) p["email"] = a.email;
        if (auto k = s.keys.find(user); k != s.keys.end() && k->second)
            p["public_key"] = *k->second;
        return p;
    };
    // The request as the service answers it: the requester with the key set for them now.
    auto shown = [person](const nlohmann::json& item, const ApprovalStore& s) {
        nlohmann::json out = item;
        out["requester"] = person(item["requester"]["user_id"].get<std::string>(), s);
        out["approver"] = person(item["approver_user_id"].get<std::string>(), s);
        out.erase("approver_user_id");
        return out;
    };
    auto involved = [](const nlohmann::json& item, const std::string& user) {
        return item["requester"]["user_id"] == user || item["approver_user_id"] == user;
    };
    std::vector<Route> routes;
    auto add = [&](std::string method, std::string pattern, Handler handler) {
        routes.push_back({std::move(method), std::regex(pattern), std::move(handler)});
    };
    add("GET", "/v1/orgs/[^/]+/runbook-approvals/approvers",
        guarded([this, org_of, person](const RecordedRequest& r, const std::string& caller,
                                       ApprovalStore& s) {
            const std::string org = ascii::to_lower(org_and_id(r.path).first);
            const std::string team = ascii::to_lower(query_value(r.target, "team"));
            nlohmann::json list = nlohmann::json::array();
            for (const auto& a : accounts_) {
                if (a.user_id == caller || org_of(a.user_id) != org) continue;
                if (!team.empty()) {
                    const auto& o = a.extra_claims["organization"];
                    const auto t = o.contains("team") && o["team"].is_object()
                                       ? o["team"].value("id", std::string())
                                       : std::string();
                    if (ascii::to_lower(t) != team) continue;
                }
                list.push_back(person(a.user_id, s));
            }
            return reply(200, {{"approvers", list}});
        }));
    add("POST", "/v1/orgs/[^/]+/runbook-approvals",
        guarded([shown](const RecordedRequest& r, const std::string& caller, ApprovalStore& s) {
            const auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body["sealed_payloads"].is_object() ||
                body["sealed_payloads"].size() != 1 ||
                !body["sealed_payloads"].begin().value().is_string() ||
                !body["plan_hash"].is_string())
                return refusal(400, "invalid_request");
            const std::string approver = body["sealed_payloads"].begin().key();
            const std::string id = uuid_v4();
            nlohmann::json item = {
                {"id", id},
                {"status", s.approve_at_once ? "approved" : "pending"},
                {"plan_hash", body["plan_hash"]},
                {"runbook_name", body.value("runbook_name", nlohmann::json())},
                {"runbook_ref", body.value("runbook_ref", nlohmann::json())},
                {"team_id", body.value("team_id", nlohmann::json())},
                {"created_at",
                 time::format_rfc3339(time::Clock::now(), time::Fraction::kNone, time::Offset::kZ)},
                {"expires_at", s.expires_at.value_or(day_ahead())},
                {"requester", {{"user_id", caller}}},
                {"approver_user_id", approver},
                {"decided_by", nullptr}};
            if (s.approve_at_once) item["decided_by"] = {{"user_id", approver}};
            s.sealed[id] = body["sealed_payloads"].begin().value().get<std::string>();
            s.items[id] = item;
            s.order.push_back(id);
            return reply(200, {{"approval", shown(item, s)}});
        }));
    add("GET", "/v1/orgs/[^/]+/runbook-approvals",
        guarded(
            [shown, involved](const RecordedRequest&, const std::string& caller, ApprovalStore& s) {
                nlohmann::json list = nlohmann::json::array();
                for (const auto& id : s.order)
                    if (involved(s.items[id], caller)) list.push_back(shown(s.items[id], s));
                return reply(200, {{"approvals", list}});
            }));
    add("GET", "/v1/orgs/[^/]+/runbook-approvals/[^/]+",
        guarded([shown, involved](const RecordedRequest& r, const std::string& caller,
                                  ApprovalStore& s) {
            const std::string id = org_and_id(r.path).second;
            auto it = s.items.find(id);
            if (it == s.items.end() || !involved(it->second, caller))
                return refusal(404, "not_found");
            nlohmann::json out = shown(it->second, s);
            if (it->second["approver_user_id"] == caller) out["sealed_payload"] = s.sealed[id];
            return reply(200, {{"approval", out}});
        }));
    add("POST", "/v1/orgs/[^/]+/runbook-approvals/[^/]+/decision",
        guarded(
            [shown, person](const RecordedRequest& r, const std::string& caller, ApprovalStore& s) {
                const std::string id = org_and_id(r.path).second;
                auto it = s.items.find(id);
                if (it == s.items.end() || it->second["approver_user_id"] != caller)
                    return refusal(403, "not_approver");
                if (it->second["status"] != "pending") return refusal(409, "already_decided");
                const auto body = nlohmann::json::parse(r.body, nullptr, false);
                if (!body.is_object() || !body["decision_signature"].is_string() ||
                    (body["decision"] != "approve" && body["decision"] != "deny"))
                    return refusal(400, "invalid_request");
                auto& item = it->second;
                item["status"] = body["decision"] == "approve" ? "approved" : "denied";
                item["decided_by"] = person(caller, s);
                item["decision_signature"] = body["decision_signature"];
                return reply(200, {{"approval", shown(item, s)}});
            }));
    std::lock_guard lock(mutex_);
    if (!approvals_) approvals_ = std::make_shared<ApprovalStore>();
    // Before the handlers registered so far, so that a test's own handler of a wider pattern
    // does not take these.
    routes_.insert(routes_.begin(), routes.begin(), routes.end());
}

void FakeAccountService::set_public_key(const std::string& user_id,
                                        std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    if (!approvals_) approvals_ = std::make_shared<ApprovalStore>();
    approvals_->keys[user_id] = std::move(key);
}

void FakeAccountService::set_approval_expiry(std::optional<std::string> expires_at) {
    std::lock_guard lock(mutex_);
    if (!approvals_) approvals_ = std::make_shared<ApprovalStore>();
    approvals_->expires_at = std::move(expires_at);
}

void FakeAccountService::approve_at_once(bool on) {
    std::lock_guard lock(mutex_);
    if (!approvals_) approvals_ = std::make_shared<ApprovalStore>();
    approvals_->approve_at_once = on;
}

bool FakeAccountService::patch_approval(const std::string& id, const nlohmann::json& patch) {
    std::lock_guard lock(mutex_);
    if (!approvals_ || !approvals_->items.contains(id)) return false;
    approvals_->items[id].merge_patch(patch);
    return true;
}

nlohmann::json FakeAccountService::approval(const std::string& id) const {
    std::lock_guard lock(mutex_);
    if (!approvals_) return nullptr;
    auto it = approvals_->items.find(id);
    return it == approvals_->items.end() ? nlohmann::json() : it->second;
}

std::vector<std::string> FakeAccountService::approval_ids() const {
    std::lock_guard lock(mutex_);
    return approvals_ ? approvals_->order : std::vector<std::string>{};
}

std::string FakeAccountService::forge_decision(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!approvals_ || !approvals_->items.contains(id))
        throw std::runtime_error("no approval request " + id);
    auto& item = approvals_->items[id];
    const std::string requester = item["requester"]["user_id"];
    const auto requester_key = approvals_->keys[requester];
    if (!requester_key) throw std::runtime_error("the requester has no public key");
    auto recipient = base64::decode(*requester_key, true);
    if (!recipient || recipient->size() != vault_crypto::kKeyLen)
        throw std::runtime_error("the requester's public key is not a key");
    auto secret = vault_crypto::random_bytes<vault_crypto::kKeyLen>();
    if (!secret) throw std::runtime_error("no randomness");
    const auto invented = vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
    const std::string user = uuid_v4();
    // The decision as the requester's reader takes it, members in its order.
    nlohmann::ordered_json record;
    record["approval_id"] = id;
    record["plan_hash"] = item["plan_hash"];
    record["decision"] = "approve";
    const std::string bytes = record.dump();
    auto sealed = vault_crypto::payload::seal_payload(
        invented, vault_crypto::KeyView(recipient->data(), vault_crypto::kKeyLen),
        {"runbook-decision", id, requester, user}, vault_crypto::bytes_of(bytes));
    if (!sealed) throw std::runtime_error("the forged decision could not be sealed");
    item["status"] = "approved";
    item["decided_by"] = {{"user_id", user},
                          {"public_key", base64::encode(invented.public_key.data(),
                                                        invented.public_key.size(), true)},
                          {"email", "someone@example.invalid"}};
    item["decision_signature"] = base64::encode(sealed->data(), sealed->size(), true);
    return user;
}

}  // namespace klv::test
