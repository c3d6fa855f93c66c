#pragma once
// Sharing a local incident with an organisation: its copy becomes an item of the organisation's
// shared vault (made by an administrator's first share), and stopping writes a tombstone where
// this device may. And the team vaults behind the incident subsystem's seam.

#include <expected>
#include <memory>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "operations/incidents/records.hpp"
#include "operations/incidents/shared.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::access {

inline constexpr std::string_view kAlreadyShared = "This incident is already shared.";
inline constexpr std::string_view kNotSharedIncident = "This incident is not shared.";

// The team store and item helpers as the incident subsystem reaches them.
std::shared_ptr<incidents::SharedVaults> team_incident_vaults();
// Puts them behind the seam; start-up calls it once.
void install_incident_vaults();

std::expected<incidents::Incident, DomainError> access_incident_share(AppState& state,
                                                                      std::string_view org_id,
                                                                      std::string_view incident_id);
std::expected<incidents::Incident, DomainError> access_incident_unshare(
    AppState& state, std::string_view incident_id);

void register_incident_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::access
