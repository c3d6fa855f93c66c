#include "network/commands/commands.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/vpn_profile.hpp"
#include "network/commands/check_commands.hpp"
#include "network/commands/disk_usage.hpp"
#include "network/commands/network_inspector.hpp"
#include "network/commands/tool_commands.hpp"
#include "network/vpn.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_run.hpp"
#include "ssh/remote_stream.hpp"

namespace klv::commands::network {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;
using namespace std::chrono_literals;

// Made on first use rather than by a static initialiser at every start of the executable.
const std::vector<std::string>& policy_keys() {
    static const std::vector<std::string> keys = {"protocols.ssh", "execution.remote_commands"};
    return keys;
}

std::expected<network_inspector::NetworkInspection, DomainError> inspect(
    AppState& state, clock::Clock& clock, std::string_view server_id) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    // Nothing raises this flag: the inspection cannot be cancelled, only time out.
    const auto cancel = child_cancel::make_flag();
    const auto markers = service_inventory::Markers::fresh();
    auto run = KLV_TRY(connect_server::remote_err(ssh_manager::run_script_cancellable(
        server, network_inspector::script(markers), cancel, 60s)));
    const std::int64_t collected = clock.wall_ms();
    auto result = network_inspector::parse(run, markers, collected);
    if (!result) return std::unexpected(DomainError::remote(result.error()));
    return std::move(*result);
}

std::expected<disk_usage::DiskUsage, DomainError> scan(AppState& state, clock::Clock& clock,
                                                       std::string_view server_id,
                                                       std::string_view path,
                                                       std::string_view run_id, bool largest) {
    KLV_TRY(remote::validate_run_id(run_id));
    auto normalised = disk_usage::normalise(path);
    if (!normalised) return std::unexpected(DomainError::validation("path", normalised.error()));
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    auto held = remote_stream::hold(run_id);
    if (!held)
        return std::unexpected(DomainError::validation("runId", remote::kRunInProgressMessage));
    const auto markers = service_inventory::Markers::fresh();
    auto ran = ssh_manager::run_script_cancellable(
        server, disk_usage::script(markers, *normalised, largest), held->flag(), 150s);
    held.reset();
    auto run = KLV_TRY(connect_server::remote_err(std::move(ran)));
    const std::int64_t collected = clock.wall_ms();
    auto usage = disk_usage::parse(run, markers, *normalised, collected);
    if (!usage) return std::unexpected(DomainError::remote(usage.error()));
    return std::move(*usage);
}

}  // namespace

std::expected<void, DomainError> checked_profile(std::string_view profile) {
    if (auto refused = vpn::validate_profile(profile))
        return std::unexpected(DomainError::validation("profile", *refused));
    return {};
}

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    register_tool_commands(table);
    register_check_commands(table);
    table.add_blocking("network_inspect",
                       [&clock](AppState& state, Arg<"server_id", std::string> server_id)
                           -> std::expected<network_inspector::NetworkInspection, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           auto event = AuditEvent(AuditAction::kPolicyDenied)
                                            .with_server(*server_id)
                                            .with_detail("network_inspect");
                           return audit_log::denied_only(std::move(event),
                                                         inspect(state, clock, *server_id));
                       });
    table.add_blocking("disk_usage",
                       [&clock](AppState& state, Arg<"server_id", std::string> server_id,
                                Arg<"path", std::string> path, Arg<"run_id", std::string> run_id,
                                Arg<"largest_files", bool> largest)
                           -> std::expected<disk_usage::DiskUsage, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           auto event = AuditEvent(AuditAction::kPolicyDenied)
                                            .with_server(*server_id)
                                            .with_detail("disk_usage");
                           return audit_log::denied_only(
                               std::move(event),
                               scan(state, clock, *server_id, *path, *run_id, *largest));
                       });
    table.add_synchronous(
        "disk_usage_cancel",
        [](AppState& state, Arg<"run_id", std::string> run_id) -> std::expected<bool, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(remote::validate_run_id(*run_id));
            return remote_stream::cancel(*run_id);
        });
    table.add_blocking(
        "vpn_profile_status",
        [](AppState& state,
           Arg<"profile", std::string> profile) -> std::expected<vpn::VpnStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(checked_profile(*profile));
            return vpn::status(*profile);
        });
    table.add_blocking(
        "vpn_profile_up",
        [&clock](AppState& state,
                 Arg<"profile", std::string> profile) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(checked_profile(*profile));
            auto event = AuditEvent(AuditAction::kVpnUp).with_target(*profile);
            std::expected<void, DomainError> result;
            if (auto up = vpn::bring_up(*profile, clock); !up)
                result = std::unexpected(DomainError::remote(up.error().message()));
            return audit_log::observe(std::move(event), std::move(result));
        });
}

}  // namespace klv::commands::network
