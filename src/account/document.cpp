#include "account/document.hpp"

#include <sodium.h>

#include <ctime>
#include <set>

#include "account/commercial_client.hpp"
#include "base/base64.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "policy/catalog/organization_check.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/meta.hpp"

namespace klv::account {

namespace {

constexpr std::string_view kIssuer = "kelvantrim-control-plane";

// base64url without padding, one spelling per value.
std::optional<std::string> base64url_decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (!std::isalnum(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    auto bytes = base64::decode(standard, false);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
    for (auto o : options)
        if (value == o) return true;
    return false;
}

bool organization_acceptable(const Organization& org) {
    if (!one_of(org.role, {"owner", "admin", "member"})) return false;
    if (org.team && !one_of(org.team->role, {"team_admin", "member", "viewer"})) return false;
    policy::OrganizationFacts facts{.id = org.id, .name = org.name, .policies = &org.policies};
    if (org.team) facts.team = policy::OrganizationFacts::Team{org.team->id, org.team->name};
    if (org.policy_version) facts.policy_version = *org.policy_version;
    return !policy::validate_organization(facts);
}

// The claims of an envelope when it verifies completely for this key and device.
std::optional<AccountClaims> verified_claims_of(std::string_view envelope, const ServiceConfig& cfg,
                                                std::string_view device) {
    auto payload = verified_payload(envelope, cfg.key, kDocumentType);
    if (!payload) return std::nullopt;
    auto claims = records::read<AccountClaims>(std::string_view(*payload));
    if (!claims) return std::nullopt;
    if (claims->issuer != kIssuer || claims->device_id != device || claims->issued_at <= 0)
        return std::nullopt;
    auto subject = uuid::canonical(claims->subject);
    if (!subject || utf8::is_blank(claims->email)) return std::nullopt;
    claims->subject = std::move(*subject);
    if (!validate_temporal_claims(*claims)) return std::nullopt;
    if (claims->organization && !organization_acceptable(*claims->organization))
        return std::nullopt;
    return std::move(*claims);
}

std::optional<AccountClaims> granting_claims(sqlite::Connection& c) {
    auto claims = cached_verified_claims(c);
    if (!claims || !grants_at(*claims, now_seconds())) return std::nullopt;
    return claims;
}

struct DocumentReply {
    std::string document;
    bool operator==(const DocumentReply&) const = default;
};

}  // namespace

}  // namespace klv::account

template <>
struct klv::records::Schema<klv::account::DocumentReply> {
    using R = klv::account::DocumentReply;
    static constexpr std::string_view name = "DocumentReply";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("document", &R::document, kRequired)};
};

namespace klv::account {

const GrantClaim* ServerAccessClaim::grant(std::string_view grant_id) const {
    for (const auto& g : grants)
        if (g.id == grant_id) return &g;
    return nullptr;
}

Result<std::string> verified_payload(std::string_view envelope,
                                     const std::array<unsigned char, 32>& key,
                                     std::string_view typ) {
    if (envelope.size() < 5 || envelope.size() > kEnvelopeLimit || !envelope.starts_with("kvn1."))
        return fail("the signed envelope is malformed");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = envelope.find('.', start);
        parts.push_back(envelope.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4 || parts[0] != "kvn1") return fail("the signed envelope is malformed");
    auto header = base64url_decode(parts[1]);
    if (!header) return fail("the signed envelope's header is badly encoded");
    auto payload = base64url_decode(parts[2]);
    if (!payload) return fail("the signed envelope's payload is badly encoded");
    auto signature = base64url_decode(parts[3]);
    if (!signature) return fail("the signed envelope's signature is badly encoded");
    if (signature->size() != crypto_sign_BYTES)
        return fail("the signed envelope's signature has the wrong length");
    if (sodium_init() < 0) return fail("the signature library could not start");
    const std::string_view signed_text = envelope.substr(5, parts[1].size() + 1 + parts[2].size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), key.data()) != 0)
        return fail("the signed envelope's signature does not verify");
    const auto h = nlohmann::json::parse(*header, nullptr, false);
    if (h.is_discarded()) return fail("the signed envelope's header is unreadable");
    auto is = [&](const char* name, auto&& pred) {
        auto it = h.find(name);
        return it != h.end() && pred(*it);
    };
    const bool supported =
        h.is_object() &&
        is("alg", [](const nlohmann::json& v) { return v.is_string() && v == "EdDSA"; }) &&
        is("typ", [&](const nlohmann::json& v) { return v.is_string() && v == typ; }) &&
        is("v", [](const nlohmann::json& v) {
            return (v.is_number_unsigned() || v.is_number_integer()) && v.get<std::int64_t>() == 1;
        });
    if (!supported) return fail("the signed envelope's header is not supported");
    return std::move(*payload);
}

Status validate_temporal_claims(const AccountClaims& claims) {
    const std::int64_t start = claims.valid_from.value_or(claims.issued_at);
    if (start <= 0 || start > claims.issued_at + kClockSlackSeconds)
        return fail("the document's start claim is invalid");
    if (claims.expires_at && *claims.expires_at < claims.issued_at)
        return fail("the document's expiry claims are invalid");
    return {};
}

bool grants_at(const AccountClaims& claims, std::int64_t now) {
    const std::int64_t expires =
        claims.expires_at ? *claims.expires_at : claims.issued_at + kUnboundedDocumentSeconds;
    if (now > expires + kClockSlackSeconds) return false;
    const std::int64_t start = claims.valid_from.value_or(claims.issued_at);
    return start <= now + kClockSlackSeconds;
}

std::optional<AccountClaims> cached_verified_claims(sqlite::Connection& c) {
    auto cfg = config();
    if (!cfg) return std::nullopt;
    auto stored = database::commercial_value_get(c, kDocumentKey);
    auto device = stored_device_id(c);
    if (!stored || !*stored || !device) return std::nullopt;
    return verified_claims_of(**stored, *cfg, *device);
}

std::optional<SyncAccount> sync_account(sqlite::Connection& c) {
    auto claims = cached_verified_claims(c);
    if (!claims) return std::nullopt;
    auto cfg = config();
    if (!cfg) return std::nullopt;
    return SyncAccount{cfg->origin, claims->subject};
}

std::optional<std::string> account_email(sqlite::Connection& c) {
    auto claims = cached_verified_claims(c);
    if (!claims) return std::nullopt;
    return claims->email;
}

std::optional<Organization> enforced_organization(sqlite::Connection& c) {
    auto claims = cached_verified_claims(c);
    if (!claims) return std::nullopt;
    return claims->organization;
}

std::optional<Organization> granting_organization(sqlite::Connection& c) {
    auto claims = granting_claims(c);
    if (!claims) return std::nullopt;
    return claims->organization;
}

std::optional<ServerAccessClaim> check_server_access(const nlohmann::json& value) {
    auto claim = records::read<ServerAccessClaim>(value);
    if (!claim) return std::nullopt;
    const auto& catalog = server_access::CATALOG();
    if (claim->grants.size() > catalog.max_grants_per_member) return std::nullopt;
    for (const auto& g : claim->grants) {
        if (!uuid::canonical(g.id) || !uuid::canonical(g.org_id) || !uuid::canonical(g.server_ref))
            return std::nullopt;
        if (!catalog.has_linux_level(g.linux_level)) return std::nullopt;
        for (const auto& cap : g.capabilities)
            if (!catalog.has_capability(cap)) return std::nullopt;
        if (!one_of(g.status, {"failed", "pending", "revoking", "provisioned"}))
            return std::nullopt;
        if (g.expires_at && !rfc3339::parse(*g.expires_at)) return std::nullopt;
    }
    return std::move(*claim);
}

std::optional<resource_access::ResourceAccessClaim> check_resource_access(
    const nlohmann::json& value) {
    auto claim = records::read<resource_access::ResourceAccessClaim>(value);
    if (!claim || claim->orgs.size() > 100) return std::nullopt;
    std::set<std::string> seen;
    for (const auto& org : claim->orgs) {
        auto id = uuid::canonical(org.org_id);
        if (!id || !seen.insert(*id).second || org.runbooks.size() > 200) return std::nullopt;
        for (const auto& runbook : org.runbooks)
            if (!uuid::canonical(runbook.id)) return std::nullopt;
    }
    return std::move(*claim);
}

std::optional<ServerAccessClaim> verified_server_access(sqlite::Connection& c) {
    auto claims = granting_claims(c);
    if (!claims || !claims->server_access) return std::nullopt;
    return check_server_access(*claims->server_access);
}

std::optional<resource_access::ResourceAccessClaim> verified_resource_access(
    sqlite::Connection& c) {
    auto claims = granting_claims(c);
    if (!claims || !claims->resource_access) return std::nullopt;
    return check_resource_access(*claims->resource_access);
}

Result<PresencePayload> verified_presence_payload(sqlite::Connection& c,
                                                  std::string_view envelope) {
    auto cfg = config();
    if (!cfg) return fail("no control plane is configured");
    auto device = stored_device_id(c);
    if (!device) return fail("this device has no id yet");
    auto payload = verified_payload(envelope, cfg->key, kPresenceType);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return PresencePayload{std::move(*payload), std::move(*device)};
}

namespace {

Status fetch_account_document(SharedDatabase& db) {
    auto cfg = config();
    if (!cfg) return fail(std::string(kNotConfigured));
    std::string device;
    {
        auto c = db.lock();
        auto id = device_id(*c);
        if (!id) return std::unexpected(std::move(id.error()));
        device = std::move(*id);
    }
    auto reply = authorized_request("GET", "/v1/account/document", std::nullopt);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status == 404)
        return fail("the account service has no account document for this device");
    if (reply->status == 401)
        return std::unexpected(
            Error(service_error(401, reply->body).message(), std::string(kHttpStatusDomain), 401));
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(service_error(reply->status, reply->body));
    auto wrapped = records::read<DocumentReply>(std::string_view(reply->body));
    if (!wrapped) return fail("the account service sent an unreadable account document");
    auto claims = verified_claims_of(wrapped->document, *cfg, device);
    if (!claims) return fail("the account service sent an account document that does not verify");
    auto c = db.lock();
    if (auto stored = cached_verified_claims(*c); stored && claims->issued_at < stored->issued_at)
        return fail("the account service sent an account document older than the stored one");
    return database::commercial_value_set(*c, kDocumentKey, wrapped->document);
}

}  // namespace

Status refresh_account_document(SharedDatabase& db) {
    auto fetched = fetch_account_document(db);
    if (!fetched) {
        const auto* status = fetched.error().find(kHttpStatusDomain);
        if (status && status->code == 401) return fetched;
    }
    auto c = db.lock();
    if (fetched) {
        if (auto st = database::commercial_value_delete(*c, kRefreshFailureKey); !st) return st;
        return fetched;
    }
    // The first failure of a row of them says since when; later ones only say why.
    std::string since = time::store_now();
    if (auto kept = refresh_failure(*c)) since = kept->since;
    const nlohmann::json record = {{"reason", fetched.error().message()}, {"since", since}};
    (void)database::commercial_value_set(*c, kRefreshFailureKey, record.dump());
    return fetched;
}

std::optional<RefreshFailure> refresh_failure(sqlite::Connection& c) {
    auto stored = database::commercial_value_get(c, kRefreshFailureKey);
    if (!stored || !*stored) return std::nullopt;
    auto value = nlohmann::json::parse(**stored, nullptr, false);
    if (!value.is_object() || !value.contains("reason") || !value["reason"].is_string() ||
        !value.contains("since") || !value["since"].is_string())
        return std::nullopt;
    return RefreshFailure{value["reason"].get<std::string>(), value["since"].get<std::string>()};
}

}  // namespace klv::account
