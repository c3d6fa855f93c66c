// The organisation policy, resource permission, team membership and vault reset routes of the
// fake account service (see enable_org_policies in the header), and what they add to the signed
// account document.

#include <set>

#include "support/fake_account_access_store.hpp"

namespace klv::test {

using access_routes::refusal;
using access_routes::reply;
using access_routes::segments;

struct FakeAccountService::PolicyStore {
    // org -> key -> value, and (org, team) -> key -> value.
    std::map<std::string, std::map<std::string, nlohmann::json>> org_policies;
    std::map<std::pair<std::string, std::string>, std::map<std::string, nlohmann::json>>
        team_policies;
    // org -> "vault/<id>" or "runbook/<id>" -> {default, teams, users}.
    std::map<std::string, std::map<std::string, nlohmann::json>> permissions;
    // (org, team) -> members.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> team_members;
};

namespace {

std::string query_team(std::string_view target) {
    const auto at = target.find("team=");
    if (at == std::string_view::npos) return {};
    return std::string(target.substr(at + 5, target.find('&', at) - at - 5));
}

nlohmann::json policy_rows(const std::map<std::string, nlohmann::json>& values) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [key, value] : values)
        rows.push_back({{"key", key}, {"value", value}});
    return rows;
}

bool levels_ok(const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& l : v)
        if (!l.is_string()) return false;
    return true;
}

bool permissions_ok(const nlohmann::json& b) {
    if (!b.is_object() || !levels_ok(b.value("default", nlohmann::json::array()))) return false;
    for (const char* map : {"teams", "users"}) {
        const auto m = b.value(map, nlohmann::json::object());
        if (!m.is_object()) return false;
        for (const auto& [id, levels] : m.items())
            if (!levels_ok(levels)) return false;
    }
    return true;
}

}  // namespace

void FakeAccountService::enable_org_policies() {
    {
        std::lock_guard lock(mutex_);
        if (!policies_) policies_ = std::make_shared<PolicyStore>();
    }
    auto store = policies_;
    // Every handler runs under the mutex with the caller's user id and the organisation, once
    // the caller may read (or, for a change, change) it.
    auto guarded = [this](bool change, auto body) {
        return [this, change, body](const RecordedRequest& r) -> ScriptedReply {
            std::lock_guard lock(mutex_);
            auto holder = holder_of(r);
            if (!holder) return refusal(401, "unauthorized");
            const auto parts = segments(r.path);
            const std::string& org = parts.at(0);
            if (!org_has_member(org, holder->first)) return refusal(403, "forbidden");
            if (change && !org_admin(org, holder->first)) return refusal(403, "forbidden");
            return body(r, parts);
        };
    };
    auto value_of = [](const RecordedRequest& r) -> std::optional<nlohmann::json> {
        auto b = nlohmann::json::parse(r.body, nullptr, false);
        if (!b.is_object() || !b.contains("value")) return std::nullopt;
        return b["value"];
    };
    auto unset = [] {
        return reply(422, {{"error", {{"code", "invalid_value"}, {"message", "Give a value."}}}});
    };
    const std::string org = "/v1/orgs/[0-9a-f-]{36}";
    const std::string team = org + "/teams/[0-9a-f-]{36}";
    const std::string key = "/[a-z_]+\\.[a-z_.]+";
    on("GET", org + "/policies",
       guarded(false, [store](const RecordedRequest&, const std::vector<std::string>& p) {
           return reply(200, {{"policies", policy_rows(store->org_policies[p[0]])}});
       }));
    on("PUT", org + "/policies" + key,
       guarded(true, [store, value_of, unset](const RecordedRequest& r,
                                              const std::vector<std::string>& p) {
           auto value = value_of(r);
           if (!value) return unset();
           store->org_policies[p[0]][p[2]] = *value;
           return reply(200, {{"key", p[2]}, {"value", *value}});
       }));
    on("GET", team + "/policies",
       guarded(false, [store](const RecordedRequest&, const std::vector<std::string>& p) {
           return reply(200, {{"policies", policy_rows(store->team_policies[{p[0], p[2]}])}});
       }));
    on("PUT", team + "/policies" + key,
       guarded(true, [store, value_of, unset](const RecordedRequest& r,
                                              const std::vector<std::string>& p) {
           auto value = value_of(r);
           if (!value) return unset();
           store->team_policies[{p[0], p[2]}][p[4]] = *value;
           return reply(200, {{"key", p[4]}, {"value", *value}});
       }));
    on("DELETE", team + "/policies" + key,
       guarded(true, [store](const RecordedRequest&, const std::vector<std::string>& p) {
           store->team_policies[{p[0], p[2]}].erase(p[4]);
           return reply(200, nlohmann::json::object());
       }));
    on("GET", org + "/effective-policy",
       guarded(false, [store](const RecordedRequest& r, const std::vector<std::string>& p) {
           std::map<std::string, std::pair<nlohmann::json, std::string>> out;
           for (const auto& [k, v] : store->org_policies[p[0]])
               out[k] = {v, "organization"};
           if (const auto t = query_team(r.target); !t.empty())
               for (const auto& [k, v] : store->team_policies[{p[0], t}])
                   out[k] = {v, "team"};
           nlohmann::json rows = nlohmann::json::array();
           for (const auto& [k, v] : out)
               rows.push_back({{"key", k}, {"value", v.first}, {"source", v.second}});
           return reply(200, {{"policies", rows}});
       }));
    const std::string resource = org + "/resource-permissions/(vault|runbook)/[0-9a-f-]{36}";
    on("GET", resource,
       guarded(false, [store](const RecordedRequest&, const std::vector<std::string>& p) {
           const auto& held = store->permissions[p[0]];
           auto it = held.find(p[2] + "/" + p[3]);
           return reply(200, it != held.end()
                                 ? it->second
                                 : nlohmann::json{{"default", nlohmann::json::array()},
                                                  {"teams", nlohmann::json::object()},
                                                  {"users", nlohmann::json::object()}});
       }));
    on("PUT", resource,
       guarded(true, [store](const RecordedRequest& r, const std::vector<std::string>& p) {
           auto b = nlohmann::json::parse(r.body, nullptr, false);
           if (!permissions_ok(b))
               return reply(422, {{"error",
                                   {{"code", "invalid_permissions"},
                                    {"message", "Permissions are lists of level names."}}}});
           nlohmann::json kept = {{"default", b.value("default", nlohmann::json::array())},
                                  {"teams", b.value("teams", nlohmann::json::object())},
                                  {"users", b.value("users", nlohmann::json::object())}};
           store->permissions[p[0]][p[2] + "/" + p[3]] = kept;
           return reply(200, kept);
       }));
    on("GET", team + "/members",
       guarded(false, [this, store](const RecordedRequest&, const std::vector<std::string>& p) {
           const auto& in = store->team_members[{p[0], p[2]}];
           nlohmann::json rows = nlohmann::json::array();
           for (const auto& m : org_member_rows(p[0]))
               if (in.contains(m["user_id"].get<std::string>()))
                   rows.push_back(
                       {{"user_id", m["user_id"]}, {"email", m["email"]}, {"role", m["role"]}});
           return reply(200, {{"members", rows}});
       }));
    for (const char* method : {"PUT", "DELETE"}) {
        const bool add = std::string_view(method) == "PUT";
        on(method, team + "/members/[0-9a-f-]{36}",
           guarded(true,
                   [this, store, add](const RecordedRequest&, const std::vector<std::string>& p) {
                       if (!org_has_member(p[0], p[4])) return refusal(404, "member_not_found");
                       auto& in = store->team_members[{p[0], p[2]}];
                       if (add)
                           in.insert(p[4]);
                       else
                           in.erase(p[4]);
                       return reply(200, nlohmann::json::object());
                   }));
    }
    on("POST", org + "/vaults/[0-9a-f-]{36}/reset",
       guarded(true, [this](const RecordedRequest&, const std::vector<std::string>& p) {
           if (!reset_vault_locked(p[0], p[2])) return refusal(404, "not_found");
           return reply(200, {{"reset", true}});
       }));
}

void FakeAccountService::set_member_levels(const std::string& org, const std::string& rtype,
                                           const std::string& id, const std::string& user,
                                           nlohmann::json levels) {
    std::lock_guard lock(mutex_);
    if (!policies_) policies_ = std::make_shared<PolicyStore>();
    auto& record = policies_->permissions[org][rtype + "/" + id];
    if (!record.is_object())
        record = {{"default", nlohmann::json::array()},
                  {"teams", nlohmann::json::object()},
                  {"users", nlohmann::json::object()}};
    record["users"][user] = std::move(levels);
}

void FakeAccountService::add_policy_claims(const std::string& user, nlohmann::json& claims) const {
    std::lock_guard lock(mutex_);
    if (!policies_) return;
    auto& store = *policies_;
    if (claims.contains("organization") && claims["organization"].is_object()) {
        auto& o = claims["organization"];
        const std::string org = o.value("id", "");
        auto& policies = o["policies"];
        if (!policies.is_object()) policies = nlohmann::json::object();
        for (const auto& [k, v] : store.org_policies[org])
            policies[k] = v;
        if (o.contains("team") && o["team"].is_object())
            for (const auto& [k, v] : store.team_policies[{org, o["team"].value("id", "")}])
                policies[k] = v;
    }
    nlohmann::json orgs = nlohmann::json::array();
    for (const auto& [org, records] : store.permissions) {
        if (records.empty() || !org_has_member(org, user)) continue;
        auto levels_of = [&](const nlohmann::json& record) {
            const auto users = record.value("users", nlohmann::json::object());
            if (users.contains(user)) return users[user];
            nlohmann::json from_teams = nlohmann::json::array();
            bool in_a_team = false;
            const auto teams = record.value("teams", nlohmann::json::object());
            for (const auto& [t, levels] : teams.items())
                if (store.team_members[{org, t}].contains(user)) {
                    in_a_team = true;
                    for (const auto& l : levels)
                        from_teams.push_back(l);
                }
            return in_a_team ? from_teams : record.value("default", nlohmann::json::array());
        };
        nlohmann::json entry = {{"org_id", org}, {"runbooks", nlohmann::json::array()}};
        entry["vault"] = nlohmann::json::array({org_admin(org, user) ? "manage" : "use"});
        for (const auto& [name, record] : records) {
            if (name.starts_with("vault/"))
                entry["vault"] = levels_of(record);
            else
                entry["runbooks"].push_back(
                    {{"id", name.substr(name.find('/') + 1)}, {"permissions", levels_of(record)}});
        }
        orgs.push_back(std::move(entry));
    }
    if (!orgs.empty()) claims["resource_access"] = {{"version", "1"}, {"orgs", orgs}};
}

}  // namespace klv::test
