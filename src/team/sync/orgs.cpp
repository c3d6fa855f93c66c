#include "team/sync/orgs.hpp"

#include "base/uuid.hpp"

namespace klv::team_sync {

namespace {

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::vector<OrgMembership> read_memberships(const nlohmann::json& reply) {
    std::vector<OrgMembership> out;
    if (!reply.is_object()) return out;
    auto list = reply.find("organizations");
    if (list == reply.end() || !list->is_array()) return out;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto id = string_member(entry, "id");
        auto canonical = id ? uuid::canonical(*id) : std::nullopt;
        if (!canonical) continue;
        OrgMembership m;
        m.id = std::move(*canonical);
        m.name = string_member(entry, "name").value_or("");
        m.role = string_member(entry, "role").value_or("member");
        if (auto active = entry.find("active"); active != entry.end() && active->is_boolean())
            m.active = active->get<bool>();
        for (const auto& [key, value] : entry.items())
            if (key != "id" && key != "name" && key != "role" && key != "active")
                m.extra[key] = value;
        out.push_back(std::move(m));
    }
    return out;
}

TeamResult<std::vector<OrgMembership>> memberships(const TeamApi& api) {
    auto reply = api.org("GET", "/v1/orgs", std::nullopt);
    if (!reply) return std::unexpected(TeamError::org(std::move(reply.error())));
    return read_memberships(*reply);
}

std::vector<MemberAccountKey> read_member_account_keys(const nlohmann::json& reply) {
    std::vector<MemberAccountKey> out;
    if (!reply.is_object()) return out;
    auto list = reply.find("account_keys");
    if (list == reply.end() || !list->is_array()) return out;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto user = string_member(entry, "user_id");
        if (!user) continue;
        out.push_back(MemberAccountKey{std::move(*user), string_member(entry, "email").value_or(""),
                                       string_member(entry, "role").value_or(""),
                                       string_member(entry, "public_key")});
    }
    return out;
}

}  // namespace klv::team_sync
