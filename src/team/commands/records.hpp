#pragma once
// The records the Organization screen receives, written by the record layer straight into the
// reply's text (a list of ten thousand pins is one string, not a tree of JSON values).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "team/store/pins.hpp"

namespace klv::team_store {

// The record layer compares a field with its default before it writes it.
inline bool operator==(const AccountPin& a, const AccountPin& b) {
    return a.user_id == b.user_id && a.public_key == b.public_key &&
           a.fingerprint == b.fingerprint && a.first_seen_at == b.first_seen_at &&
           a.verified_at == b.verified_at && a.changed_public_key == b.changed_public_key &&
           a.changed_seen_at == b.changed_seen_at && a.changed_fingerprint == b.changed_fingerprint;
}

}  // namespace klv::team_store

namespace klv::commands::access {

struct OrgSummary {
    std::string id;
    std::string name;
    std::string role;
    bool active = true;
    bool operator==(const OrgSummary&) const = default;
};

struct VaultSummary {
    std::string vault_id;
    std::string org_id;
    std::string purpose;
    std::optional<std::string> subject_user_id;
    std::string role;
    std::uint32_t key_epoch = 0;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_error;
    bool operator==(const VaultSummary&) const = default;
};

struct MemberKeySummary {
    std::string org_id;
    std::string public_key;
    std::string fingerprint;
    bool published = false;
    bool operator==(const MemberKeySummary&) const = default;
};

// A grant of the signed account document as the page sees it: no expiry, no `expires_at`.
struct GrantSummary {
    std::string id;
    std::string org_id;
    std::string server_ref;
    std::string linux_level;
    std::vector<std::string> capabilities;
    std::string status;
    std::optional<std::string> expires_at;
    bool operator==(const GrantSummary&) const = default;
};

struct ManagedServer {
    std::string server_id;
    std::string grant_id;
    std::string org_id;
    std::optional<GrantSummary> grant;
    bool operator==(const ManagedServer&) const = default;
};

// One entry of an organisation's inventory as the Inventory tab lists it.
struct InventoryServer {
    std::string server_ref;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string environment;
    std::vector<std::string> tags;
    std::optional<std::string> linked_server_id;
    bool operator==(const InventoryServer&) const = default;
};

struct AccessOverview {
    std::optional<std::string> user_id;
    std::vector<VaultSummary> vaults;
    std::vector<team_store::AccountPin> pins;
    std::vector<team_store::AccountPin> key_alerts;
    std::vector<MemberKeySummary> member_keys;
    std::vector<ManagedServer> managed_servers;
    std::vector<GrantSummary> claim_grants;
    std::optional<std::string> my_fingerprint;
    bool operator==(const AccessOverview&) const = default;
};

}  // namespace klv::commands::access

template <>
struct klv::records::Schema<klv::team_store::AccountPin> {
    using R = klv::team_store::AccountPin;
    static constexpr std::string_view name = "AccountPin";
    static constexpr auto fields =
        std::tuple{field("user_id", &R::user_id, kRequired),
                   field("public_key", &R::public_key, kRequired),
                   field("fingerprint", &R::fingerprint, kRequired),
                   field("first_seen_at", &R::first_seen_at, kRequired),
                   field("verified_at", &R::verified_at),
                   field("changed_public_key", &R::changed_public_key),
                   field("changed_seen_at", &R::changed_seen_at),
                   field("changed_fingerprint", &R::changed_fingerprint)};
};

template <>
struct klv::records::Schema<klv::commands::access::OrgSummary> {
    using R = klv::commands::access::OrgSummary;
    static constexpr std::string_view name = "OrgSummary";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired), field("name", &R::name, kRequired),
                   field("role", &R::role, kRequired), field("active", &R::active, kRequired)};
};

template <>
struct klv::records::Schema<klv::commands::access::VaultSummary> {
    using R = klv::commands::access::VaultSummary;
    static constexpr std::string_view name = "VaultSummary";
    static constexpr auto fields = std::tuple{
        field("vault_id", &R::vault_id, kRequired), field("org_id", &R::org_id, kRequired),
        field("purpose", &R::purpose, kRequired),   field("subject_user_id", &R::subject_user_id),
        field("role", &R::role, kRequired),         field("key_epoch", &R::key_epoch, kRequired),
        field("last_sync_at", &R::last_sync_at),    field("last_error", &R::last_error)};
};

template <>
struct klv::records::Schema<klv::commands::access::MemberKeySummary> {
    using R = klv::commands::access::MemberKeySummary;
    static constexpr std::string_view name = "MemberKeySummary";
    static constexpr auto fields = std::tuple{field("org_id", &R::org_id, kRequired),
                                              field("public_key", &R::public_key, kRequired),
                                              field("fingerprint", &R::fingerprint, kRequired),
                                              field("published", &R::published, kRequired)};
};

template <>
struct klv::records::Schema<klv::commands::access::GrantSummary> {
    using R = klv::commands::access::GrantSummary;
    static constexpr std::string_view name = "GrantSummary";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("org_id", &R::org_id, kRequired),
                                              field("server_ref", &R::server_ref, kRequired),
                                              field("linux_level", &R::linux_level, kRequired),
                                              field("capabilities", &R::capabilities, kRequired),
                                              field("status", &R::status, kRequired),
                                              field("expires_at", &R::expires_at, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::commands::access::ManagedServer> {
    using R = klv::commands::access::ManagedServer;
    static constexpr std::string_view name = "ManagedServer";
    static constexpr auto fields = std::tuple{
        field("server_id", &R::server_id, kRequired), field("grant_id", &R::grant_id, kRequired),
        field("org_id", &R::org_id, kRequired), field("grant", &R::grant)};
};

template <>
struct klv::records::Schema<klv::commands::access::AccessOverview> {
    using R = klv::commands::access::AccessOverview;
    static constexpr std::string_view name = "AccessOverview";
    static constexpr auto fields =
        std::tuple{field("user_id", &R::user_id),
                   field("vaults", &R::vaults, kRequired),
                   field("pins", &R::pins, kRequired),
                   field("key_alerts", &R::key_alerts, kRequired),
                   field("member_keys", &R::member_keys, kRequired),
                   field("managed_servers", &R::managed_servers, kRequired),
                   field("claim_grants", &R::claim_grants, kRequired),
                   field("my_fingerprint", &R::my_fingerprint)};
};

template <>
struct klv::records::Schema<klv::commands::access::InventoryServer> {
    using R = klv::commands::access::InventoryServer;
    static constexpr std::string_view name = "InventoryServer";
    static constexpr auto fields =
        std::tuple{field("server_ref", &R::server_ref, kRequired),
                   field("name", &R::name, kRequired),
                   field("host", &R::host, kRequired),
                   field("port", &R::port, kRequired),
                   field("environment", &R::environment, kRequired),
                   field("tags", &R::tags, kRequired),
                   field("linked_server_id", &R::linked_server_id, kRequired)};
};
