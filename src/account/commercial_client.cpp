#include "account/commercial_client.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "store/meta.hpp"

namespace klv::commercial_client {

namespace {

std::mutex key_mutex;
std::string key_override;

std::string service_key() {
    std::lock_guard lock(key_mutex);
    return key_override.empty() ? std::string(kServicePublicKeyHex) : key_override;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out(hex.size() / 2);
    std::size_t written = 0;
    if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written,
                       nullptr) != 0 ||
        written != out.size())
        return std::nullopt;
    return out;
}

// The verified payload of the cached document, or none.
std::optional<nlohmann::json> verified_payload(sqlite::Connection& c) {
    if (sodium_init() < 0) return std::nullopt;
    auto stored = database::commercial_value_get(c, kDocumentKey);
    if (!stored || !*stored) return std::nullopt;
    auto doc = nlohmann::json::parse(**stored, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto payload = doc.find("payload");
    auto signature = doc.find("signature");
    if (payload == doc.end() || signature == doc.end() || !payload->is_string() ||
        !signature->is_string())
        return std::nullopt;
    auto key = from_hex(service_key());
    auto sig = from_hex(signature->get<std::string>());
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !sig ||
        sig->size() != crypto_sign_BYTES)
        return std::nullopt;
    const std::string& text = payload->get_ref<const std::string&>();
    if (crypto_sign_verify_detached(sig->data(),
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), key->data()) != 0)
        return std::nullopt;
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    auto status = value.find("member_status");
    if (status != value.end() && status->is_string() && *status == "revoked") return std::nullopt;
    return value;
}

Result<std::string> text_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return fail(std::string("missing or non-text member ") + key);
    return it->get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

const GrantClaim* ServerAccessClaim::grant(std::string_view grant_id) const {
    auto it = std::find_if(grants.begin(), grants.end(),
                           [&](const GrantClaim& g) { return g.id == grant_id; });
    return it == grants.end() ? nullptr : &*it;
}

Result<Organization> organization_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return fail("organization must be an object");
    Organization org;
    auto id = text_member(v, "id");
    auto name = text_member(v, "name");
    auto role = text_member(v, "role");
    if (!id) return std::unexpected(id.error());
    if (!name) return std::unexpected(name.error());
    if (!role) return std::unexpected(role.error());
    if (*role != "owner" && *role != "admin" && *role != "member")
        return fail("unknown organization role");
    org.id = *id;
    org.name = *name;
    org.role = *role;
    if (auto team = v.find("team"); team != v.end() && !team->is_null()) {
        if (!team->is_object()) return fail("team must be an object");
        auto tid = text_member(*team, "id");
        auto tname = text_member(*team, "name");
        auto trole = text_member(*team, "role");
        if (!tid) return std::unexpected(tid.error());
        if (!tname) return std::unexpected(tname.error());
        if (!trole) return std::unexpected(trole.error());
        if (*trole != "team_admin" && *trole != "member" && *trole != "viewer")
            return fail("unknown team role");
        org.team = OrganizationTeam{*tid, *tname, *trole};
    }
    if (auto pv = v.find("policy_version"); pv != v.end() && !pv->is_null()) {
        if (!pv->is_string()) return fail("policy_version must be text");
        org.policy_version = pv->get<std::string>();
    }
    if (auto policies = v.find("policies"); policies != v.end() && !policies->is_null()) {
        if (!policies->is_object()) return fail("policies must be an object");
        for (auto it = policies->begin(); it != policies->end(); ++it)
            org.policies[it.key()] = it.value();
    }
    return org;
}

Result<ServerAccessClaim> server_access_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return fail("server access must be an object");
    ServerAccessClaim claim;
    if (auto ver = v.find("version"); ver != v.end() && ver->is_number_integer())
        claim.version = ver->get<std::int64_t>();
    auto grants = v.find("grants");
    if (grants == v.end() || !grants->is_array()) return claim;
    for (const auto& g : *grants) {
        if (!g.is_object()) return fail("grant must be an object");
        GrantClaim claim_grant;
        auto id = text_member(g, "id");
        if (!id) return std::unexpected(id.error());
        claim_grant.id = *id;
        claim_grant.org_id = optional_text(g, "org_id").value_or("");
        claim_grant.server_ref = optional_text(g, "server_ref").value_or("");
        claim_grant.linux_level = optional_text(g, "linux_level").value_or("");
        claim_grant.status = optional_text(g, "status").value_or("");
        claim_grant.expires_at = optional_text(g, "expires_at");
        if (auto caps = g.find("capabilities"); caps != g.end() && caps->is_array())
            for (const auto& cap : *caps)
                if (cap.is_string()) claim_grant.capabilities.push_back(cap.get<std::string>());
        claim.grants.push_back(std::move(claim_grant));
    }
    return claim;
}

std::optional<Organization> enforced_organization(sqlite::Connection& c) {
    auto payload = verified_payload(c);
    if (!payload) return std::nullopt;
    auto org = payload->find("organization");
    if (org == payload->end() || org->is_null()) return std::nullopt;
    auto parsed = organization_from_json(*org);
    if (!parsed) return std::nullopt;
    return *parsed;
}

std::optional<ServerAccessClaim> verified_server_access(sqlite::Connection& c) {
    auto payload = verified_payload(c);
    if (!payload) return std::nullopt;
    auto access = payload->find("server_access");
    if (access == payload->end() || access->is_null()) return std::nullopt;
    auto parsed = server_access_from_json(*access);
    if (!parsed) return std::nullopt;
    return *parsed;
}

namespace testing {
void set_service_key(std::string hex) {
    std::lock_guard lock(key_mutex);
    key_override = std::move(hex);
}
}  // namespace testing

}  // namespace klv::commercial_client
