// The server access routes of the fake account service (see enable_server_access in the header).

#include "support/fake_account_access_store.hpp"

#include "base/time.hpp"

namespace klv::test {

using access_routes::bump;
using access_routes::refusal;
using access_routes::reply;
using access_routes::segments;

void FakeAccountService::enable_server_access() {
    {
        std::lock_guard lock(mutex_);
        if (access_) return;
        access_ = std::make_shared<AccessStore>();
    }
    auto guarded = [this](auto body) { return AccessStore::guarded(*this, std::move(body)); };
    auto view = [this](const AccessStore::Grant& g, const std::string& device) {
        auto v = access_->view(g, device);
        // A grant saved before the member announced a key takes the key announced since.
        if (!v.contains("member_key_fingerprint") && !v["published_key_fingerprint"].is_null())
            v["member_key_fingerprint"] = v["published_key_fingerprint"];
        return v;
    };
    on("GET", "/v1/orgs/[^/]+/access/grants",
       guarded([this, view](const RecordedRequest& r, const std::string& user,
                            const std::string& device) {
           const auto org = segments(r.path)[0];
           if (!org_admin(org, user)) return refusal(403, "forbidden");
           std::string status;
           if (const auto q = r.target.find("status="); q != std::string::npos)
               status = r.target.substr(q + 7, r.target.find('&', q) - q - 7);
           std::string member;
           if (const auto q = r.target.find("user="); q != std::string::npos)
               member = r.target.substr(q + 5, r.target.find('&', q) - q - 5);
           nlohmann::json list = nlohmann::json::array();
           for (const auto& id : access_->order) {
               const auto& g = access_->grants.at(id);
               if (g.org == org && (status.empty() || g.record["status"] == status) &&
                   (member.empty() || g.record["user_id"] == member))
                   list.push_back(view(g, device));
           }
           return reply(200, {{"grants", list}});
       }));
    on("POST", "/v1/orgs/[^/]+/access/grants/[^/]+/(lease|result)",
       guarded([this, view](const RecordedRequest& r, const std::string& user,
                            const std::string& device) {
           const auto parts = segments(r.path);
           const auto& org = parts[0];
           if (!org_admin(org, user)) return refusal(403, "forbidden");
           auto* found = access_->grant_of(org, parts[3]);
           if (!found) return refusal(404, "grant_not_found");
           auto& g = *found;
           const auto body = nlohmann::json::parse(r.body, nullptr, false);
           if (!body.is_object() || !body["version"].is_number_unsigned())
               return refusal(400, "invalid_request");
           if (body["version"] != g.record["version"]) return refusal(409, "grant_version");
           if (parts[4] == "lease") {
               if (g.lease_device && *g.lease_device != device) return refusal(409, "grant_leased");
               if (body.value("op", "") == "provision" &&
                   !access_->announced.contains({org, g.record.value("user_id", "")}))
                   return refusal(409, "member_key_missing");
               g.lease_device = device;
           } else {
               if (g.lease_device != device) return refusal(409, "grant_not_leased");
               const bool ok = body.value("outcome", "") == "ok";
               const std::string op = body.value("op", "");
               if (ok) {
                   g.record["status"] = op == "revoke" ? "revoked" : "provisioned";
                   g.record["error_code"] = nullptr;
                   g.record["failed_op"] = nullptr;
                   if (op == "provision")
                       g.record["installed_key_fingerprint"] =
                           body.value("installed_key_fingerprint", "");
               } else {
                   g.record["error_code"] = body.value("error_code", "");
                   g.record["failed_op"] = op;
               }
               g.lease_device.reset();
           }
           bump(g.record);
           return reply(200, {{"grant", view(g, device)}});
       }));
    on("PUT", "/v1/orgs/[^/]+/access/my-key",
       guarded([this](const RecordedRequest& r, const std::string& user, const std::string&) {
           const auto body = nlohmann::json::parse(r.body, nullptr, false);
           if (!body.is_object() || !body["fingerprint"].is_string())
               return refusal(400, "invalid_request");
           const auto org = segments(r.path)[0];
           auto before = access_->announced.find({org, user});
           // A replaced key: the member's provisioned grants wait for an administrator's device
           // to install it, as the service asks for.
           if (before != access_->announced.end() && before->second != body["fingerprint"])
               for (auto& [id, g] : access_->grants)
                   if (g.org == org && g.record.value("user_id", "") == user &&
                       g.record["status"] == "provisioned") {
                       g.record["status"] = "pending";
                       if (g.record.contains("member_key_fingerprint"))
                           g.record["member_key_fingerprint"] = body["fingerprint"];
                       g.record["version"] = g.record["version"].get<std::uint64_t>() + 1;
                   }
           access_->announced[{org, user}] = body["fingerprint"];
           access_->announced_at[{org, user}] = time::store_now();
           return reply(200, nlohmann::json::object());
       }));
}

void FakeAccountService::add_grant(const std::string& org, nlohmann::json grant) {
    std::lock_guard lock(mutex_);
    if (!access_) throw std::logic_error("enable_server_access first");
    nlohmann::json record = {
        {"status", "pending"},   {"version", 1},           {"capabilities", {"terminal"}},
        {"jit", false},          {"revoke_mode", nullptr}, {"expires_at", nullptr},
        {"error_code", nullptr}, {"failed_op", nullptr},   {"installed_key_fingerprint", nullptr}};
    for (auto& [k, v] : grant.items())
        record[k] = v;
    const std::string id = record["id"];
    if (!access_->grants.contains(id)) access_->order.push_back(id);
    access_->grants[id] = {org, std::move(record), std::nullopt};
}

void FakeAccountService::revoke_grant(const std::string& id, const std::string& mode) {
    std::lock_guard lock(mutex_);
    auto& g = access_->grants.at(id);
    g.record["status"] = "revoking";
    g.record["revoke_mode"] = mode;
    bump(g.record);
}

void FakeAccountService::set_grant_field(const std::string& id, const std::string& key,
                                         nlohmann::json value) {
    std::lock_guard lock(mutex_);
    access_->grants.at(id).record[key] = std::move(value);
}

std::optional<nlohmann::json> FakeAccountService::access_grant_claims(
    const std::string& user) const {
    std::lock_guard lock(mutex_);
    if (!access_) return std::nullopt;
    nlohmann::json grants = nlohmann::json::array();
    for (const auto& id : access_->order) {
        const auto& g = access_->grants.at(id);
        if (g.record.value("user_id", "") != user || g.record["status"] == "revoked") continue;
        grants.push_back({{"id", id},
                          {"org_id", g.org},
                          {"server_ref", g.record.value("server_ref", "")},
                          {"linux_level", g.record.value("linux_level", "user")},
                          {"capabilities", g.record.value("capabilities", nlohmann::json::array())},
                          {"status", g.record.value("status", "pending")},
                          {"expires_at", g.record["expires_at"]}});
    }
    return nlohmann::json{{"version", "1"}, {"grants", grants}};
}

nlohmann::json FakeAccountService::grant(const std::string& id) const {
    std::lock_guard lock(mutex_);
    if (!access_) return nullptr;
    auto it = access_->grants.find(id);
    return it == access_->grants.end() ? nlohmann::json() : it->second.record;
}

std::optional<std::string> FakeAccountService::announced_key(const std::string& org,
                                                             const std::string& user) const {
    std::lock_guard lock(mutex_);
    if (!access_) return std::nullopt;
    auto it = access_->announced.find({org, user});
    if (it == access_->announced.end()) return std::nullopt;
    return it->second;
}

}  // namespace klv::test
