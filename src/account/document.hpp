#pragma once
// The signed account document: the service's statement of who the account is (user id,
// e-mail), which device it was issued for, when it is valid, the organisation and team with
// their roles and policies, the server-access grants and the resource permissions. The envelope
// text is kept in commercial_state under "account_document" exactly as the service sent it and
// verified again on every read; nothing from it is trusted without the signature check, and the
// readers answer none instead of failing.
//
// Envelope: "kvn1." base64url(header) "." base64url(payload) "." base64url(signature), at most
// 32768 bytes, base64url without padding and with zero trailing bits; the header is
// {"alg":"EdDSA","typ":<type>,"v":1}; the signature is strict Ed25519 (small-order keys and R,
// and non-canonical S, refused) over header "." payload as written.
//
// A document grants nothing (server access, resource access, the organisation as a source of
// roles) once "expires_at" lies more than 300 s in the past or its start more than 300 s in the
// future; its restrictions (the organisation whose policies apply) keep applying.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "store/sqlite.hpp"
#include "team/server_access/server_access.hpp"

namespace klv::account {

inline constexpr std::string_view kDocumentKey = "account_document";
inline constexpr std::string_view kDocumentType = "KVN-ACCT";
inline constexpr std::string_view kPresenceType = "KVN-PRES";
inline constexpr std::size_t kEnvelopeLimit = 32768;
// How far the clock may disagree with the document's times before it grants nothing.
inline constexpr std::int64_t kClockSlackSeconds = 300;
// How long a document that names no expiry grants after its issue time. Documents are fetched
// again every few minutes, so only one the service stopped renewing (or a device that cannot
// reach it) runs into it; a frozen document from before a revocation does not grant for ever.
inline constexpr std::int64_t kUnboundedDocumentSeconds = 24 * 60 * 60;
// Where the last refreshes' failure is kept ({"reason", "since"}) until a refresh succeeds.
inline constexpr std::string_view kRefreshFailureKey = "account_document_refresh_failure";

struct OrganizationTeam {
    std::string id;
    std::string name;
    std::string role;  // "team_admin", "member" or "viewer"
    bool operator==(const OrganizationTeam&) const = default;
};

struct Organization {
    std::string id;
    std::string name;
    std::string role;  // "owner", "admin" or "member"
    std::optional<OrganizationTeam> team;
    std::map<std::string, nlohmann::json> policies;
    std::optional<std::string> policy_version;
    bool operator==(const Organization&) const = default;
};

struct GrantClaim {
    std::string id;
    std::string org_id;
    std::string server_ref;
    std::string linux_level;
    std::vector<std::string> capabilities;
    std::string status;
    std::optional<std::string> expires_at;
    bool operator==(const GrantClaim&) const = default;
};

struct ServerAccessClaim {
    std::string version;
    std::vector<GrantClaim> grants;
    bool operator==(const ServerAccessClaim&) const = default;

    // The first grant whose id equals `grant_id` byte for byte.
    const GrantClaim* grant(std::string_view grant_id) const;
};

struct AccountClaims {
    std::string issuer;
    std::string subject;
    std::string email;
    std::string device_id;
    std::int64_t issued_at = 0;
    std::optional<std::int64_t> valid_from;
    std::optional<std::int64_t> expires_at;
    std::optional<Organization> organization;
    std::optional<nlohmann::json> resource_access;
    std::optional<nlohmann::json> server_access;
    bool operator==(const AccountClaims&) const = default;
};

struct SyncAccount {
    std::string origin;
    std::string user_id;
};

struct PresencePayload {
    std::string payload;
    std::string device_id;
};

// The payload bytes of an envelope signed with `key` for the document type `typ`.
Result<std::string> verified_payload(std::string_view envelope,
                                     const std::array<unsigned char, 32>& key,
                                     std::string_view typ);
// The time claims checked against each other (not against the clock).
Status validate_temporal_claims(const AccountClaims& claims);
// Whether the document's times hold at `now` (Unix seconds), within the clock slack; one
// without an expiry holds until kUnboundedDocumentSeconds after its issue time.
bool grants_at(const AccountClaims& claims, std::int64_t now);

// The verified claims of the stored document, or none.
std::optional<AccountClaims> cached_verified_claims(sqlite::Connection& c);
std::optional<SyncAccount> sync_account(sqlite::Connection& c);
std::optional<std::string> account_email(sqlite::Connection& c);
// The organisation whose restrictions apply, whether or not the document still grants.
std::optional<Organization> enforced_organization(sqlite::Connection& c);
// The organisation as a source of roles and team roles: none once the document grants nothing.
std::optional<Organization> granting_organization(sqlite::Connection& c);
std::optional<ServerAccessClaim> verified_server_access(sqlite::Connection& c);
std::optional<resource_access::ResourceAccessClaim> verified_resource_access(sqlite::Connection& c);
Result<PresencePayload> verified_presence_payload(sqlite::Connection& c, std::string_view envelope);

// The checks of the two claims as every reader applies them: the record's shape, the catalogue's
// vocabulary and limits, UUID ids (and distinct organisations). Any fault refuses the claim.
std::optional<ServerAccessClaim> check_server_access(const nlohmann::json& value);
std::optional<resource_access::ResourceAccessClaim> check_resource_access(
    const nlohmann::json& value);

// Fetches the document for this device (GET /v1/account/document) and stores the envelope, text
// unchanged, when it verifies completely and is not older than the stored valid one. A 404 keeps
// the stored document and is a failure ("the account service has no account document for this
// device"); a 401 (its error of domain "http_status", code 401: the service no longer takes the
// token) and every refusal are returned. Every failure but the 401 is kept under
// kRefreshFailureKey with the time of the first failure in a row; a stored document clears it.
// The database lock is never held across the request.
inline constexpr std::string_view kHttpStatusDomain = "http_status";
Status refresh_account_document(SharedDatabase& db);

// Why the account document could not be refreshed, and since when (RFC 3339), while the
// refreshes fail; none after one succeeded.
struct RefreshFailure {
    std::string reason;
    std::string since;
    bool operator==(const RefreshFailure&) const = default;
};
std::optional<RefreshFailure> refresh_failure(sqlite::Connection& c);

}  // namespace klv::account

template <>
struct klv::records::Schema<klv::account::OrganizationTeam> {
    using R = klv::account::OrganizationTeam;
    static constexpr std::string_view name = "OrganizationTeam";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired), field("name", &R::name, kRequired),
                   field("role", &R::role, kRequired)};
};

template <>
struct klv::records::Schema<klv::account::Organization> {
    using R = klv::account::Organization;
    static constexpr std::string_view name = "Organization";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired),     field("name", &R::name, kRequired),
                   field("role", &R::role, kRequired), field("team", &R::team),
                   field("policies", &R::policies),    field("policy_version", &R::policy_version)};
};

template <>
struct klv::records::Schema<klv::account::GrantClaim> {
    using R = klv::account::GrantClaim;
    static constexpr std::string_view name = "GrantClaim";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("org_id", &R::org_id, kRequired),
                                              field("server_ref", &R::server_ref, kRequired),
                                              field("linux_level", &R::linux_level, kRequired),
                                              field("capabilities", &R::capabilities),
                                              field("status", &R::status, kRequired),
                                              field("expires_at", &R::expires_at)};
};

template <>
struct klv::records::Schema<klv::account::ServerAccessClaim> {
    using R = klv::account::ServerAccessClaim;
    static constexpr std::string_view name = "ServerAccessClaim";
    static constexpr auto fields =
        std::tuple{field("version", &R::version, kRequired), field("grants", &R::grants)};
};

template <>
struct klv::records::Schema<klv::account::AccountClaims> {
    using R = klv::account::AccountClaims;
    static constexpr std::string_view name = "AccountClaims";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{
        field("issuer", &R::issuer, kRequired),        field("subject", &R::subject, kRequired),
        field("email", &R::email, kRequired),          field("device_id", &R::device_id, kRequired),
        field("issued_at", &R::issued_at, kRequired),  field("valid_from", &R::valid_from),
        field("expires_at", &R::expires_at),           field("organization", &R::organization),
        field("resource_access", &R::resource_access), field("server_access", &R::server_access)};
};
