#pragma once
// The organisations of the signed-in user and the account keys an organisation lists for its
// members, as read from the account service's replies.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/client/sync_client.hpp"
#include "team/sync/session.hpp"

namespace klv::team_sync {

struct OrgMembership {
    std::string id;  // canonical UUID text
    std::string name;
    std::string role;  // "member" when the service gives none
    bool active = true;
    nlohmann::json extra = nlohmann::json::object();  // the other keys the service sent

    // Exactly "owner" or "admin".
    bool is_admin() const { return role == "owner" || role == "admin"; }
};

// The `organizations` of a GET /v1/orgs reply, in its order; an entry whose id is not a UUID is
// dropped.
std::vector<OrgMembership> read_memberships(const nlohmann::json& reply);
TeamResult<std::vector<OrgMembership>> memberships(const TeamApi& api);

struct MemberAccountKey {
    std::string user_id;
    std::string email;
    std::string role;
    std::optional<std::string> public_key;
    bool operator==(const MemberAccountKey&) const = default;
};

// The `account_keys` of an organisation's account-key list; entries that are not objects or
// have no string `user_id` are skipped, any other reply is an empty list.
std::vector<MemberAccountKey> read_member_account_keys(const nlohmann::json& reply);

}  // namespace klv::team_sync
