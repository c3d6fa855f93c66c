#include "policy/effective.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "policy/catalog/rfc3339.hpp"
#include "team/store/team_store.hpp"

namespace klv::policy {

namespace {

constexpr std::string_view kEnvironments = "access.environments";

std::optional<std::string> text_value(const EffectivePolicy& p, std::string_view key) {
    const PolicyEntry* e = p.entry(key);
    if (!e) return std::nullopt;
    if (auto* c = std::get_if<PolicyValue::Choice>(&e->value.v)) return c->value;
    return std::nullopt;
}

std::optional<std::uint32_t> days_value(const EffectivePolicy& p, std::string_view key) {
    const PolicyEntry* e = p.entry(key);
    if (!e) return std::nullopt;
    if (auto* r = std::get_if<PolicyValue::RetentionDays>(&e->value.v)) return r->days;
    return std::nullopt;
}

std::string_view capability_text(GrantCapability c) {
    switch (c) {
        case GrantCapability::Terminal:
            return "terminal";
        case GrantCapability::Files:
            return "files";
        case GrantCapability::Tunnels:
            return "tunnels";
        case GrantCapability::Runbooks:
            return "runbooks";
        case GrantCapability::Commands:
            return "commands";
        case GrantCapability::Any:
            return "";
    }
    return "";
}

std::string_view capability_words(std::string_view text) {
    if (text == "terminal") return "terminal access";
    if (text == "files") return "file access";
    if (text == "tunnels") return "tunnels";
    if (text == "runbooks") return "runbooks";
    if (text == "commands") return "remote commands";
    return "this capability";
}

}  // namespace

std::string_view source_name(PolicySource source) {
    switch (source) {
        case PolicySource::default_:
            return "default";
        case PolicySource::organization:
            return "organization";
        case PolicySource::role:
            return "role";
        case PolicySource::machine:
            return "machine";
    }
    return "default";
}

EffectivePolicy EffectivePolicy::from_organization(const std::optional<Organization>& org) {
    return from_organization(org, managed_preset::current());
}

EffectivePolicy EffectivePolicy::from_organization(const std::optional<Organization>& org,
                                                   const managed_preset::ManagedPreset& machine) {
    EffectivePolicy policy;
    const bool viewer = org && org->team && org->team->role == "viewer";
    for (const CatalogPolicy& p : CATALOG().policies) {
        PolicyEntry entry{p.kind.default_value(), PolicySource::default_};
        if (org) {
            if (auto it = org->policies.find(p.key); it != org->policies.end()) {
                if (auto parsed = p.kind.parse(it->second))
                    entry = {std::move(*parsed), PolicySource::organization};
            }
        }
        if (viewer) {
            const BooleanKind* b = p.kind.as_boolean();
            const bool* x = entry.value.as_bool();
            if (b && b->viewer && x) {
                bool capped = b->restrictive ? (*x || *b->viewer) : (*x && *b->viewer);
                if (capped != *x) entry = {PolicyValue{capped}, PolicySource::role};
            }
        }
        policy.entries_.emplace(p.key, std::move(entry));
    }
    if (machine.allowed_protocols) {
        for (std::string_view name : managed_preset::kProtocols) {
            const auto& allowed = *machine.allowed_protocols;
            if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
            auto it = policy.entries_.find(fmt::format("protocols.{}", name));
            if (it != policy.entries_.end())
                it->second = {PolicyValue{false}, PolicySource::machine};
        }
    }
    return policy;
}

const PolicyEntry* EffectivePolicy::entry(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::pair<const CatalogPolicy*, const PolicyEntry*>> EffectivePolicy::entries() const {
    std::vector<std::pair<const CatalogPolicy*, const PolicyEntry*>> out;
    for (const CatalogPolicy& p : CATALOG().policies)
        out.emplace_back(&p, entry(p.key));
    return out;
}

DomainError denied(std::string_view key, std::string_view label_text) {
    return DomainError::policy(
        std::string(key),
        fmt::format("Blocked by your organization's policy: {}. Contact your organization admin.",
                    label_text));
}

Check EffectivePolicy::require(std::string_view key) const {
    const PolicyEntry* e = entry(key);
    if (!e) return {};
    const bool* b = e->value.as_bool();
    if (!b || *b) return {};
    // For a restrictive policy false only means that a protection is off: nothing to refuse.
    const CatalogPolicy* p = CATALOG().find(key);
    if (p && p->kind.as_boolean() && p->kind.as_boolean()->restrictive) return {};
    if (e->source == PolicySource::machine)
        return std::unexpected(DomainError::sync(
            "policy.denied",
            fmt::format("Blocked by your administrator on this computer: {}.", label(key)), false,
            {{"policy", std::string(key)}, {"source", "machine"}}));
    return std::unexpected(denied(key, label(key)));
}

Check EffectivePolicy::require_environment(std::string_view environment) const {
    const PolicyEntry* e = entry(kEnvironments);
    if (!e) return {};
    auto* envs = std::get_if<PolicyValue::Environments>(&e->value.v);
    if (!envs || !envs->names) return {};
    const auto& names = *envs->names;
    if (std::find(names.begin(), names.end(), environment) != names.end()) return {};
    std::string_view shown = environment == "dev" ? std::string_view("development") : environment;
    std::string message = fmt::format(
        "Blocked by your organization's policy: Access to {} servers. Contact your organization "
        "admin.",
        shown);
    return std::unexpected(DomainError::sync(
        "policy.denied", message, false,
        {{"policy", std::string(kEnvironments)}, {"environment", std::string(environment)}}));
}

Check EffectivePolicy::require_server(const models::Server& server,
                                      const std::vector<std::string_view>& protocol_keys) const {
    for (std::string_view key : protocol_keys)
        if (auto c = require(key); !c) return c;
    if (auto c = require_environment(server.environment); !c) return c;
    bool over_ssh = std::any_of(protocol_keys.begin(), protocol_keys.end(), [](std::string_view k) {
        return k == "protocols.ssh" || k == "protocols.sftp";
    });
    if (over_ssh) {
        for (const models::RouteHop& hop : server.route) {
            // A legacy jump host has no profile of its own: it is part of the server's.
            if (hop.legacy) continue;
            if (auto c = require("protocols.ssh"); !c) return c;
            if (auto c = require_environment(hop.server.environment); !c) return c;
        }
    }
    return {};
}

RunbookApproval EffectivePolicy::runbook_approval() const {
    auto v = text_value(*this, "execution.runbook_approval");
    if (v == "all") return RunbookApproval::all;
    if (v == "production") return RunbookApproval::production;
    return RunbookApproval::off;
}

SessionRecording EffectivePolicy::session_recording() const {
    auto v = text_value(*this, "history.session_recording");
    if (v == "required") return SessionRecording::required;
    if (v == "forbidden") return SessionRecording::forbidden;
    return SessionRecording::optional;
}

std::optional<std::uint32_t> EffectivePolicy::retention_cap_days() const {
    return days_value(*this, "history.retention_days");
}

std::optional<std::uint32_t> EffectivePolicy::recording_retention_cap_days() const {
    auto r = days_value(*this, "recordings.retention_days");
    auto h = days_value(*this, "history.retention_days");
    if (r && h) return std::min(*r, *h);
    if (r) return r;
    return h;
}

bool EffectivePolicy::allows(std::string_view key) const {
    const PolicyEntry* e = entry(key);
    const bool* b = e ? e->value.as_bool() : nullptr;
    return !(b && !*b);
}

bool EffectivePolicy::requires_(std::string_view key) const {
    const PolicyEntry* e = entry(key);
    const bool* b = e ? e->value.as_bool() : nullptr;
    return b && *b;
}

std::optional<Organization> applying_organization(sqlite::Connection& c) {
    auto org = account::enforced_organization(c);
    // A record that fails the check is not accepted, so no organisation applies from it.
    if (org && validate_organization(*org)) return std::nullopt;
    return org;
}

EffectivePolicy current(sqlite::Connection& c) {
    return EffectivePolicy::from_organization(applying_organization(c));
}

Check require_policy(sqlite::Connection& c, std::string_view key) {
    return current(c).require(key);
}

Check require_server_access(sqlite::Connection& c, const models::Server& server,
                            const std::vector<std::string_view>& protocol_keys) {
    return current(c).require_server(server, protocol_keys);
}

Check require_grant(sqlite::Connection& c, const models::Server& server,
                    GrantCapability capability) {
    auto managed = team_store::managed_by(c, server.id);
    if (!managed) return std::unexpected(DomainError::internal(managed.error()));
    if (!*managed) return {};
    std::string org_name = "Your organization";
    if (server.group_name) {
        std::string_view g = *server.group_name;
        if (g.find_first_not_of(" \t\r\n") != std::string_view::npos) org_name = *server.group_name;
    }
    auto claim = account::verified_server_access(c);
    const account::GrantClaim* grant = claim ? claim->grant((*managed)->grant_id) : nullptr;
    if (!grant)
        return std::unexpected(DomainError::policy(
            "grant.access",
            fmt::format("Access ended: {} no longer grants you this server, or your time-limited "
                        "access ended. Request access again under Organization > Your access, or "
                        "ask an organization admin.",
                        org_name)));
    if (grant->expires_at) {
        auto expires = rfc3339::parse(*grant->expires_at);
        if (!expires || *expires <= std::chrono::system_clock::now())
            return std::unexpected(DomainError::policy(
                "grant.expired",
                fmt::format("Access ended: your time-limited access from {} is over. Request "
                            "access again under Organization > Your access.",
                            org_name)));
    }
    if (grant->status == "pending")
        return std::unexpected(DomainError::policy(
            "grant.status",
            fmt::format("Waiting for access: {} is still setting up your account on this server.",
                        org_name)));
    if (grant->status != "provisioned")
        return std::unexpected(DomainError::policy(
            "grant.status",
            fmt::format("Access ended: {} is taking your access to this server away.", org_name)));
    if (capability == GrantCapability::Any) return {};
    std::string_view text = capability_text(capability);
    if (std::find(grant->capabilities.begin(), grant->capabilities.end(), text) !=
        grant->capabilities.end())
        return {};
    return std::unexpected(
        DomainError::sync("policy.denied",
                          fmt::format("Granted by {} without {}; ask an organization admin.",
                                      org_name, capability_words(text)),
                          false, {{"policy", fmt::format("grant.{}", text)}}));
}

Check require_connect_under(const EffectivePolicy& policy, sqlite::Connection& c,
                            models::Server& server,
                            const std::vector<std::string_view>& protocol_keys,
                            GrantCapability capability) {
    if (auto r = policy.require_server(server, protocol_keys); !r) return r;
    if (auto r = require_grant(c, server, capability); !r) return r;
    const PolicyEntry* e = policy.entry("ssh.agent_forwarding");
    if (e && e->value.as_bool() && !*e->value.as_bool()) server.ssh_options.forward_agent = false;
    return {};
}

bool policy_allows(sqlite::Connection& c, std::string_view key) {
    return current(c).allows(key);
}
bool policy_requires(sqlite::Connection& c, std::string_view key) {
    return current(c).requires_(key);
}
std::optional<std::uint32_t> retention_cap_days(sqlite::Connection& c) {
    return current(c).retention_cap_days();
}

std::optional<std::string_view> tunnel_permission(std::string_view kind) {
    if (kind == "local") return "tunnels.local";
    if (kind == "remote") return "tunnels.remote";
    if (kind == "dynamic") return "tunnels.dynamic";
    return std::nullopt;
}

std::optional<std::string> validate_organization(const Organization& org) {
    OrganizationFacts facts{.id = org.id, .name = org.name, .policies = &org.policies};
    if (org.team) facts.team = OrganizationFacts::Team{org.team->id, org.team->name};
    if (org.policy_version) facts.policy_version = *org.policy_version;
    return validate_organization(facts);
}

}  // namespace klv::policy
