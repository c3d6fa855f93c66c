#pragma once
// What the rest of the program reads of the signed-in account: the organisation that manages it
// and the member's server-access grants, both taken from the locally cached account document that
// the account service signed, and verified with the service key on every call; and the
// account-service origin.
//
// The cached document lives in commercial_state under "account_document" as a JSON object
// {"payload": <text>, "signature": <hex>}: `payload` is the JSON text the service signed with
// Ed25519 and `signature` its 64-byte detached signature in hexadecimal. The payload holds
// "member_status" (text), "organization" (object or null) and "server_access" (object or null).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::commercial_client {

inline constexpr std::string_view kDocumentKey = "account_document";
// The account-service origin built into this program.
inline constexpr std::string_view kBuiltInOrigin = "https://account.kelvantrim.app";
// The service's Ed25519 public key (hexadecimal) with which account documents are verified.
// Empty until the account service's key is provisioned into the build: no document verifies.
inline constexpr std::string_view kServicePublicKeyHex = "";

struct OrganizationTeam {
    std::string id;
    std::string name;
    std::string role;  // "team_admin", "member" or "viewer"
};

struct Organization {
    std::string id;
    std::string name;
    std::string role;  // "owner", "admin" or "member"
    std::optional<OrganizationTeam> team;
    std::optional<std::string> policy_version;
    std::map<std::string, nlohmann::json> policies;
};

struct GrantClaim {
    std::string id;
    std::string org_id;
    std::string server_ref;
    std::string linux_level;
    std::vector<std::string> capabilities;
    std::string status;
    std::optional<std::string> expires_at;
};

struct ServerAccessClaim {
    std::int64_t version = 0;
    std::vector<GrantClaim> grants;

    // The first grant whose id equals `grant_id` exactly.
    const GrantClaim* grant(std::string_view grant_id) const;
};

// The organisation of a verified document; none when there is no valid document, it names no
// organisation, or the member's status is "revoked". Never an error.
std::optional<Organization> enforced_organization(sqlite::Connection& c);
// The member's server-access claim of the same verified document, or none.
std::optional<ServerAccessClaim> verified_server_access(sqlite::Connection& c);

// JSON readers of the records (shape errors are texts).
Result<Organization> organization_from_json(const nlohmann::json& value);
Result<ServerAccessClaim> server_access_from_json(const nlohmann::json& value);

namespace testing {
// Replaces the service key (hexadecimal Ed25519 public key); empty restores the built-in one.
void set_service_key(std::string hex);
}  // namespace testing

}  // namespace klv::commercial_client
