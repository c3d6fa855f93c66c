#pragma once
// The check of an organisation named by the signed account document: its ids are UUIDs, its
// names printable and bounded, and every policy value whose key the catalogue knows reads as
// that policy's kind. Kept beside the catalogue, below the account client that reads the
// document, so that a document naming a broken organisation counts as no document.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace klv::policy {

struct OrganizationFacts {
    std::string_view id;
    std::string_view name;
    struct Team {
        std::string_view id;
        std::string_view name;
    };
    std::optional<Team> team;
    std::optional<std::string_view> policy_version;
    const std::map<std::string, nlohmann::json>* policies = nullptr;
};

// None when the organisation passes, else the first fault found.
std::optional<std::string> validate_organization(const OrganizationFacts& org);

}  // namespace klv::policy
