#pragma once
// The effective policy: the catalogue defaults, overridden by the organisation that manages the
// signed-in account, capped for viewer members, and with protocols switched off by the machine
// policy file; and the checks every governed command makes before it acts.
//
// Module klv_policy (src/policy/): the effective policy and its checks, grant checks, the commands
// `policy_status` and `managed_preset_status` (`register_commands`), `policy::ordered::add` for
// replies whose members keep their order.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/commercial_client.hpp"
#include "base/error.hpp"
#include "models/server.hpp"
#include "policy/catalog/catalog.hpp"
#include "policy/catalog/organization_check.hpp"
#include "policy/managed_preset/managed_preset.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::policy {

using account::Organization;
using Check = std::expected<void, DomainError>;

enum class PolicySource { default_, organization, role, machine };
std::string_view source_name(PolicySource source);

enum class GrantCapability { Terminal, Files, Tunnels, Runbooks, Commands, Any };
enum class RunbookApproval { off, production, all };
enum class SessionRecording { optional, forbidden, required };

struct PolicyEntry {
    PolicyValue value;
    PolicySource source = PolicySource::default_;
};

class EffectivePolicy {
  public:
    // With the machine policy file of this computer.
    static EffectivePolicy from_organization(const std::optional<Organization>& organization);
    static EffectivePolicy from_organization(const std::optional<Organization>& organization,
                                             const managed_preset::ManagedPreset& machine);

    const PolicyEntry* entry(std::string_view key) const;
    // Every catalogue policy with its entry, in catalogue order.
    std::vector<std::pair<const CatalogPolicy*, const PolicyEntry*>> entries() const;
    const std::map<std::string, PolicyEntry, std::less<>>& map() const { return entries_; }

    Check require(std::string_view key) const;
    Check require_environment(std::string_view environment) const;
    Check require_server(const models::Server& server,
                         const std::vector<std::string_view>& protocol_keys) const;

    RunbookApproval runbook_approval() const;
    SessionRecording session_recording() const;
    std::optional<std::uint32_t> retention_cap_days() const;
    std::optional<std::uint32_t> recording_retention_cap_days() const;
    bool allows(std::string_view key) const;
    bool requires_(std::string_view key) const;

  private:
    std::map<std::string, PolicyEntry, std::less<>> entries_;
};

// The organisation that applies to the account (its record checked), or none.
std::optional<Organization> applying_organization(sqlite::Connection& c);
EffectivePolicy current(sqlite::Connection& c);

Check require_policy(sqlite::Connection& c, std::string_view key);
Check require_server_access(sqlite::Connection& c, const models::Server& server,
                            const std::vector<std::string_view>& protocol_keys);
Check require_grant(sqlite::Connection& c, const models::Server& server,
                    GrantCapability capability);
// May switch off agent forwarding in the caller's copy of the server.
Check require_connect_under(const EffectivePolicy& policy, sqlite::Connection& c,
                            models::Server& server,
                            const std::vector<std::string_view>& protocol_keys,
                            GrantCapability capability);
bool policy_allows(sqlite::Connection& c, std::string_view key);
bool policy_requires(sqlite::Connection& c, std::string_view key);
std::optional<std::uint32_t> retention_cap_days(sqlite::Connection& c);
std::optional<std::string_view> tunnel_permission(std::string_view kind);

// The organisation's refusal for a policy key.
DomainError denied(std::string_view key, std::string_view label_text);

// The first problem of an organisation record, or none when it is acceptable.
std::optional<std::string> validate_organization(const Organization& organization);

}  // namespace klv::policy
