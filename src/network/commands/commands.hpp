#pragma once
// The commands of the network tools (tool_commands.hpp), the network inspector, disk usage and
// this computer's WireGuard tunnels:
// network_inspect, disk_usage, disk_usage_cancel, vpn_profile_status and vpn_profile_up. Results
// are stamped, and the VPN waits measured, on the clock the commands were registered with.
//
// Module klv_network_commands (src/network/commands/): the network tool commands
// (`tool_commands.hpp`); the network inspector (`network_inspector.hpp`), disk usage
// (`disk_usage.hpp`) and the commands `network_inspect`, `disk_usage`, `disk_usage_cancel` (run ids
// in the one run registry), `vpn_profile_status`, `vpn_profile_up`
// (`commands::network::register_commands`, `checked_profile`); the checks of addresses and
// certificates (`check_commands.hpp`).

#include <expected>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::network {

// vpn::validate_profile as a validation error on `profile`.
std::expected<void, DomainError> checked_profile(std::string_view profile);

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::commands::network
