#pragma once
// The network tools' commands: ping, traceroute, DNS lookup, TCP probe and port scan, and the
// cancel of a running tool. Ping, traceroute and scan run on this computer or on a saved server
// and are cancellable under a run id the page chooses; DNS lookup and the probe run here only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/command_output.hpp"
#include "models/server.hpp"
#include "network/network_tools.hpp"
#include "os/process_group.hpp"
#include "ssh/remote_stream.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::network {

inline constexpr std::string_view kRunInProgress = "a run with this id is already in progress";

// The saved server a tool runs on: protocols.ssh and execution.remote_commands, and a grant
// that covers running commands.
std::expected<models::Server, DomainError> tool_server(AppState& state, std::string_view server_id);

// The run id checked and held in the run registry until the registration goes.
std::expected<remote_stream::Registration, DomainError> register_run(std::string_view run_id);

// 1 to 10, else a refusal on `name` in the words the form labels it with.
std::expected<void, DomainError> in_range(std::string_view name, std::uint32_t value);

// Starts the first installed candidate in its own process group, its input at end of file, and
// drives it to its end, the limit or the cancel; its output redacted, the runner's note last in
// stderr. Not installed at all: "<names> is not installed on this computer".
std::expected<models::CommandOutput, DomainError> run_local(
    const std::vector<network_tools::Candidate>& candidates, const child_cancel::Flag& cancel,
    std::chrono::seconds limit);

// A connect scan of `ports` (sorted, distinct, not empty) on the first resolved address of
// `host`, on at most 50 threads, 1.5 s per attempt.
std::expected<network_tools::PortScanResult, DomainError> scan_local(
    std::string_view host, const std::vector<std::uint16_t>& ports,
    const child_cancel::Flag& cancel);

inline constexpr std::size_t kScanWorkers = 50;
inline constexpr std::chrono::milliseconds kScanAttempt{1500};
inline constexpr std::size_t kScanMaxPorts = 1024;

// The six tool commands (network_tool_cancel, network_ping, network_traceroute,
// network_dns_lookup, network_tcp_probe, network_port_scan).
void register_tool_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::network
