#pragma once
// The policy status the page shows: the managing organisation, every catalogue policy with its
// effective value, default and source, and what this platform can do against screen capture.

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "policy/effective.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::commands::business {

// The status for an organisation (or none) under a machine policy file.
nlohmann::ordered_json policy_status_for(const std::optional<policy::Organization>& organization,
                                         const managed_preset::ManagedPreset& machine);

// Command `policy_status`: reads the organisation under the database lock, then builds the status.
std::expected<nlohmann::ordered_json, DomainError> policy_status(std::mutex& db_mutex,
                                                                 sqlite::Connection& db);

}  // namespace klv::commands::business
