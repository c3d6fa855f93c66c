// The grant lifecycle routes of the fake account service (see enable_access_grants in the header).

#include <chrono>
#include <expected>

#include "base/time.hpp"
#include "support/fake_account_access_store.hpp"

namespace klv::test {

using access_routes::bump;
using access_routes::refusal;
using access_routes::reply;
using access_routes::segments;

namespace {

std::string query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}
bool is_mode(const nlohmann::json& v) {
    return v == "lock" || v == "delete";
}
// The grant back in `status` with its last failure cleared, as a new version.
void resume(nlohmann::json& record, std::string_view status) {
    record["status"] = status;
    record["error_code"] = nullptr;
    record["failed_op"] = nullptr;
    bump(record);
}

}  // namespace

void FakeAccountService::enable_access_grants() {
    enable_server_access();
    auto guarded = [this](auto body) { return AccessStore::guarded(*this, std::move(body)); };
    auto view = [this](const AccessStore::Grant& g, const std::string& device) {
        return access_->view(g, device);
    };
    auto grant_of = [this](const std::string& org, const std::string& id) {
        return access_->grant_of(org, id);
    };
    // The grant the path names, when the caller administers its organisation; else the refusal.
    auto admin_grant =
        [this](const RecordedRequest& r,
               const std::string& user) -> std::expected<AccessStore::Grant*, ScriptedReply> {
        const auto parts = segments(r.path);
        if (!org_admin(parts[0], user)) return std::unexpected(refusal(403, "forbidden"));
        auto* g = access_->grant_of(parts[0], parts[3]);
        if (!g) return std::unexpected(refusal(404, "grant_not_found"));
        return g;
    };
    // Puts every grant the filter picks (and not yet taken away) into "revoking"; their number.
    auto revoke_where = [this](const std::string& org, const std::string& mode, auto pick) {
        std::size_t n = 0;
        for (auto& [id, g] : access_->grants) {
            if (g.org != org || g.record["status"] == "revoked" || !pick(g.record)) continue;
            g.record["revoke_mode"] = mode;
            resume(g.record, "revoking");
            ++n;
        }
        return n;
    };

    on("POST", "/v1/orgs/[^/]+/access/grants",
       guarded([this, view](const RecordedRequest& r, const std::string& user,
                            const std::string& device) {
           const auto org = segments(r.path)[0];
           if (!org_admin(org, user)) return refusal(403, "forbidden");
           const auto body = nlohmann::json::parse(r.body, nullptr, false);
           if (!body.is_object() || !body["id"].is_string() || !body["user_id"].is_string() ||
               !body["server_ref"].is_string() || !body["capabilities"].is_array())
               return refusal(400, "invalid_request");
           const std::string id = body["id"];
           if (access_->grants.contains(id)) return refusal(409, "grant_exists");
           const std::string member = body["user_id"];
           if (!org_has_member(org, member)) return refusal(404, "member_not_found");
           auto key = access_->announced.find({org, member});
           nlohmann::json record = {
               {"id", id},
               {"user_id", member},
               {"server_ref", body["server_ref"]},
               {"linux_level", body.value("linux_level", "")},
               {"account_mode", body.value("account_mode", "")},
               {"capabilities", body["capabilities"]},
               {"key_verified", body.value("key_verified", false)},
               {"jit", body.value("jit", false)},
               {"status", "pending"},
               {"version", 1},
               {"revoke_mode", nullptr},
               {"expires_at", nullptr},
               {"error_code", nullptr},
               {"failed_op", nullptr},
               {"installed_key_fingerprint", nullptr},
               {"member_key_fingerprint",
                key == access_->announced.end() ? nlohmann::json() : nlohmann::json(key->second)}};
           // Without an announced key the grant takes the one the member announces later.
           if (key == access_->announced.end()) record.erase("member_key_fingerprint");
           access_->order.push_back(id);
           auto& g = access_->grants[id] = {org, std::move(record), std::nullopt};
           return reply(201, {{"grant", view(g, device)}});
       }));
    on("PATCH", "/v1/orgs/[^/]+/access/grants/[^/]+",
       guarded([view, admin_grant](const RecordedRequest& r, const std::string& user,
                                   const std::string& device) {
           const auto found = admin_grant(r, user);
           if (!found) return found.error();
           auto* g = *found;
           const auto body = nlohmann::json::parse(r.body, nullptr, false);
           if (!body.is_object() || !body["capabilities"].is_array())
               return refusal(400, "invalid_request");
           g->record["capabilities"] = body["capabilities"];
           bump(g->record);
           return reply(200, {{"grant", view(*g, device)}});
       }));
    on("POST", "/v1/orgs/[^/]+/access/grants/revoke-all",
       guarded([this, revoke_where](const RecordedRequest& r, const std::string& user,
                                    const std::string&) {
           const auto org = segments(r.path)[0];
           if (!org_admin(org, user)) return refusal(403, "forbidden");
           const auto n = revoke_where(org, "lock", [](const nlohmann::json&) { return true; });
           return reply(200, {{"revoked", n}});
       }));
    on("POST", "/v1/orgs/[^/]+/access/grants/[^/]+/(revoke|retry)",
       guarded([view, admin_grant](const RecordedRequest& r, const std::string& user,
                                   const std::string& device) {
           const auto found = admin_grant(r, user);
           if (!found) return found.error();
           auto* g = *found;
           if (r.path.ends_with("/retry")) {
               if (g->record["error_code"].is_null()) return refusal(409, "grant_not_failed");
               resume(g->record, g->record["failed_op"] == "revoke" ? "revoking" : "pending");
               return reply(200, {{"grant", view(*g, device)}});
           }
           const auto body = nlohmann::json::parse(r.body, nullptr, false);
           if (!body.is_object() || !is_mode(body["mode"]) || !body["version"].is_number_unsigned())
               return refusal(400, "invalid_request");
           if (body["version"] != g->record["version"]) return refusal(409, "grant_version");
           g->record["status"] = "revoking";
           g->record["revoke_mode"] = body["mode"];
           bump(g->record);
           return reply(200, {{"grant", view(*g, device)}});
       }));
    on("DELETE", "/v1/orgs/[^/]+/members/[^/]+",
       guarded([this, revoke_where](const RecordedRequest& r, const std::string& user,
                                    const std::string&) {
           const auto parts = segments(r.path);
           const auto& org = parts[0];
           if (!org_admin(org, user)) return refusal(403, "forbidden");
           const auto mode = query_value(r.target, "revoke_mode");
           if (!is_mode(mode)) return refusal(400, "invalid_request");
           const auto& member = parts[2];
           if (!org_has_member(org, member)) return refusal(404, "member_not_found");
           const auto n = revoke_where(
               org, mode, [&](const nlohmann::json& g) { return g["user_id"] == member; });
           remove_member_locked(org, member);
           return reply(200, {{"revoked", n}});
       }));
    on("GET", "/v1/orgs/[^/]+/members",
       guarded([this](const RecordedRequest& r, const std::string& user, const std::string&) {
           const auto org = segments(r.path)[0];
           if (!org_has_member(org, user)) return refusal(403, "forbidden");
           return reply(200, {{"members", org_member_rows(org)}});
       }));
    on("GET", "/v1/orgs/[^/]+/access/member-keys",
       guarded([this](const RecordedRequest& r, const std::string& user, const std::string&) {
           const auto org = segments(r.path)[0];
           if (!org_has_member(org, user)) return refusal(403, "forbidden");
           nlohmann::json keys = nlohmann::json::array();
           for (const auto& m : org_member_rows(org)) {
               auto it = access_->announced.find({org, m["user_id"]});
               if (it == access_->announced.end()) continue;
               keys.push_back({{"user_id", m["user_id"]},
                               {"email", m["email"]},
                               {"fingerprint", it->second},
                               {"published_at", access_->announced_at[it->first]}});
           }
           return reply(200, {{"member_keys", keys}});
       }));
    on("POST", "/v1/orgs/[^/]+/access/requests",
       guarded(
           [this, grant_of](const RecordedRequest& r, const std::string& user, const std::string&) {
               const auto org = segments(r.path)[0];
               if (!org_has_member(org, user)) return refusal(403, "forbidden");
               const auto body = nlohmann::json::parse(r.body, nullptr, false);
               if (!body.is_object() || !body["id"].is_string() || !body["grant_id"].is_string() ||
                   !body["duration_minutes"].is_number_unsigned())
                   return refusal(400, "invalid_request");
               if (access_->refuse_next_request) {
                   auto refused = std::move(*access_->refuse_next_request);
                   access_->refuse_next_request.reset();
                   return refused;
               }
               auto* g = grant_of(org, body["grant_id"]);
               if (!g || g->record["user_id"] != user) return refusal(404, "grant_not_found");
               nlohmann::json record = {{"id", body["id"]},
                                        {"grant_id", body["grant_id"]},
                                        {"user_id", user},
                                        {"status", "pending"},
                                        {"duration_minutes", body["duration_minutes"]},
                                        {"requested_at", time::store_now()}};
               access_->requests.push_back({org, record});
               return reply(201, {{"request",
                                   {{"id", record["id"]},
                                    {"grant_id", record["grant_id"]},
                                    {"status", "pending"},
                                    {"duration_minutes", record["duration_minutes"]}}}});
           }));
    on("GET", "/v1/orgs/[^/]+/access/requests",
       guarded([this](const RecordedRequest& r, const std::string& user, const std::string&) {
           const auto org = segments(r.path)[0];
           if (!org_admin(org, user)) return refusal(403, "forbidden");
           nlohmann::json list = nlohmann::json::array();
           for (const auto& q : access_->requests)
               if (q.org == org) list.push_back(q.record);
           return reply(200, {{"requests", list}});
       }));
    on("POST", "/v1/orgs/[^/]+/access/requests/[^/]+/decide",
       guarded([this, view, grant_of](const RecordedRequest& r, const std::string& user,
                                      const std::string& device) {
           const auto parts = segments(r.path);
           const auto& org = parts[0];
           if (!org_admin(org, user)) return refusal(403, "forbidden");
           AccessStore::Request* q = nullptr;
           for (auto& each : access_->requests)
               if (each.org == org && each.record["id"] == parts[3]) q = &each;
           if (!q) return refusal(404, "request_not_found");
           const auto body = nlohmann::json::parse(r.body, nullptr, false);
           if (!body.is_object() || (body["decision"] != "approve" && body["decision"] != "deny"))
               return refusal(400, "invalid_request");
           if (q->record["status"] != "pending") return refusal(409, "request_decided");
           const bool approve = body["decision"] == "approve";
           q->record["status"] = approve ? "approved" : "denied";
           if (!approve) return reply(200, {{"request", q->record}});
           auto* g = grant_of(org, q->record["grant_id"]);
           if (!g) return refusal(404, "grant_not_found");
           const auto minutes = q->record["duration_minutes"].get<std::uint64_t>();
           g->record["expires_at"] =
               time::format_rfc3339(time::Clock::now() + std::chrono::minutes(minutes),
                                    time::Fraction::kNone, time::Offset::kPlusZero);
           resume(g->record, "pending");
           return reply(200, {{"request", q->record}, {"grant", view(*g, device)}});
       }));
}

void FakeAccountService::refuse_next_request(int status, std::string code,
                                             std::optional<std::uint32_t> max_hours) {
    nlohmann::json error = {{"code", code}, {"message", code}};
    if (max_hours) error["max_hours"] = *max_hours;
    std::lock_guard lock(mutex_);
    if (!access_) throw std::logic_error("enable_access_grants first");
    access_->refuse_next_request = reply(status, {{"error", error}});
}

std::vector<nlohmann::json> FakeAccountService::access_requests(const std::string& org) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    if (!access_) return out;
    for (const auto& q : access_->requests)
        if (q.org == org) out.push_back(q.record);
    return out;
}

}  // namespace klv::test
