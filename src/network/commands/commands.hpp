#pragma once
// The commands of the network tools (tool_commands.hpp), the network inspector, disk usage and
// this computer's WireGuard tunnels:
// network_inspect, disk_usage, disk_usage_cancel, vpn_profile_status and vpn_profile_up. Results
// are stamped, and the VPN waits measured, on the clock the commands were registered with.
//
// Module klv_network_commands (src/network/commands/): the network tool commands
// (`tool_commands.hpp`: `tool_server`, `register_run` over `remote_stream::hold`, `in_range`,
// `run_local` over `spawn_piped` and `run_child_bounded`, `scan_local` on
// `worker_pool::run_bounded` with 50 workers, and `network_tool_cancel`, `network_ping` (with its
// optional channel `onOutput`, each output piece sent as it comes as streamed runs send theirs,
// here through `remote_stream::detail::stream_child`, on a server through `run_script_streaming`),
// `network_traceroute`, `network_dns_lookup`, `network_tcp_probe`, `network_port_scan`, registered
// by `register_commands`); the network inspector (`network_inspector.hpp`: the 1,220-byte script
// behind its token line, `parse` (a socket row that a process name with line feeds spreads over
// several lines is joined back), the row and block readers `parse_ss_row`, `parse_netstat_row`,
// `split_address`, `parse_addr_json`/`_text`, `parse_route_json`/`_text`, `parse_resolved`,
// `destination`, `text`), disk usage (`disk_usage.hpp`: `normalise`, `script`, `parse`) and the
// commands `network_inspect`, `disk_usage`, `disk_usage_cancel` (run ids in the one run registry),
// `vpn_profile_status`, `vpn_profile_up` (`commands::network::register_commands`,
// `checked_profile`); the checks of addresses and certificates (`check_commands.hpp`:
// `run_tls_check` for a target or a saved check, from this computer or over SSH (unattended runs
// never prompt), and `network_http_check` (stopped by `network_tool_cancel` when given a `runId`),
// `tls_checks_list`, `tls_check_save`, `tls_check_delete`, `tls_check_run`, whose alerts raise
// "operator-alerts-changed" and go to `fired_alerts::hand_off`; with a `runId` it can be stopped by
// `tls_check_cancel` and then records nothing; registered by `register_check_commands`).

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
