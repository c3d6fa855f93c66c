#include "policy/status.hpp"

namespace klv::commands::business {

nlohmann::ordered_json policy_status_for(const std::optional<policy::Organization>& org,
                                         const managed_preset::ManagedPreset& machine) {
    auto effective = policy::EffectivePolicy::from_organization(org, machine);
    nlohmann::ordered_json out;
    out["business"] = org.has_value();
    if (org) {
        nlohmann::ordered_json o;
        o["id"] = org->id;
        o["name"] = org->name;
        o["role"] = org->role;
        if (org->team) {
            nlohmann::ordered_json t;
            t["id"] = org->team->id;
            t["name"] = org->team->name;
            t["role"] = org->team->role;
            o["team"] = std::move(t);
        } else {
            o["team"] = nullptr;
        }
        o["policy_version"] =
            org->policy_version ? nlohmann::ordered_json(*org->policy_version) : nullptr;
        out["organization"] = std::move(o);
    } else {
        out["organization"] = nullptr;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [policy, entry] : effective.entries()) {
        nlohmann::ordered_json e;
        e["key"] = policy->key;
        e["group"] = std::string(policy::CATALOG().group_of(policy->key));
        e["type"] = std::string(policy->kind.type_name());
        e["value"] = entry->value.to_json();
        e["default"] = policy->kind.default_value().to_json();
        const policy::BooleanKind* b = policy->kind.as_boolean();
        const bool* v = entry->value.as_bool();
        e["allowed"] = (b && !b->restrictive && v) ? nlohmann::ordered_json(*v) : nullptr;
        e["protected"] = (b && b->restrictive && v) ? nlohmann::ordered_json(*v) : nullptr;
        e["source"] = std::string(policy::source_name(entry->source));
        list.push_back(std::move(e));
    }
    out["policies"] = std::move(list);
    nlohmann::ordered_json cp;
    cp["platform"] = "linux";
    cp["support"] = "unsupported";
    cp["detail"] =
        "X11 and Wayland give applications no way to exclude a window from screen capture.";
    cp["applied"] = false;
    out["content_protection"] = std::move(cp);
    return out;
}

std::expected<nlohmann::ordered_json, DomainError> policy_status(std::mutex& db_mutex,
                                                                 sqlite::Connection& db) {
    std::optional<policy::Organization> org;
    {
        std::lock_guard lock(db_mutex);
        org = policy::applying_organization(db);
    }
    return policy_status_for(org, managed_preset::current());
}

}  // namespace klv::commands::business
