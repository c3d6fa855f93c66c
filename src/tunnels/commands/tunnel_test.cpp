// tunnel_test: both ends of a saved forward tested from where each lives, changing nothing.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "network/tools.hpp"
#include "policy/effective.hpp"
#include "ssh/remote_run.hpp"
#include "store/rows/rows.hpp"
#include "tunnels/check.hpp"
#include "tunnels/commands/tunnel_commands.hpp"

namespace klv::commands::tunnels {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using tunnel_check::Probe;
using tunnel_check::Side;
using tunnel_check::State;
using tunnel_check::TunnelCheck;

TunnelCheck test_local(const Probe& probe) {
    TunnelCheck check;
    check.side = probe.side;
    check.endpoint = probe.endpoint();
    auto probed = network::tcp_probe(probe.host, probe.port);
    if (!probed) {
        check.state = State::failed;
        return check.with_error(probed.error().message());
    }
    if (probed->reachable) {
        check.state = State::ok;
        check.latency_ms = probed->latency_ms;
        return check;
    }
    check.state = State::failed;
    check.error = probed->error;  // already redacted
    return check;
}

TunnelCheck test_server(const Probe& probe, const std::optional<models::Server>& server) {
    TunnelCheck check;
    check.side = probe.side;
    check.endpoint = probe.endpoint();
    check.state = State::cannot_test;
    if (!server) return check;
    if (probe.host.starts_with('-')) return check.with_error(tunnel_check::kBadHost);
    // Nothing raises this flag: the test is bounded by its limit only.
    const auto never = child_cancel::make_flag();
    auto run = ssh_manager::run_remote_with(*server, server->route, ssh_manager::RunMode::script,
                                            tunnel_check::server_script(probe.host, probe.port),
                                            never, std::chrono::seconds(30));
    if (!run) return check.with_error(run.error().display());
    return tunnel_check::read_server_run(probe, run->stdout_text, run->stderr_text,
                                         run->interrupted);
}

std::expected<tunnel_check::TunnelTestReport, DomainError> test_tunnel(
    AppState& state, TunnelManager& tunnels, const models::Tunnel& tunnel) {
    KLV_TRY(validate_tunnel_start_input(tunnel));
    const auto active = tunnels.active_ids();
    const bool running = std::find(active.begin(), active.end(), tunnel.id) != active.end();
    const auto plan = tunnel_check::plan(tunnel);
    const bool needs_server = (running && plan.listener.side == Side::server) ||
                              (plan.target && plan.target->side == Side::server);
    std::optional<models::Server> server;
    if (needs_server) {
        const auto kind_key = policy::tunnel_permission(tunnel.type);
        if (!kind_key)
            return std::unexpected(DomainError::validation("type", "unknown tunnel type"));
        server = KLV_TRY(connect_server::connect_server(
            state, tunnel.server_id,
            {"protocols.ssh", std::string(*kind_key), "execution.remote_commands"},
            connect_server::GrantCapability::tunnels));
    }
    auto test = [&](const Probe& probe) {
        return probe.side == Side::local ? test_local(probe) : test_server(probe, server);
    };
    tunnel_check::TunnelTestReport report;
    if (running) {
        report.listener = test(plan.listener);
    } else {
        report.listener.state = State::not_running;
        report.listener.side = plan.listener.side;
        report.listener.endpoint = plan.listener.endpoint();
    }
    if (plan.target) {
        report.target = test(*plan.target);
    } else {
        report.target.state = State::not_applicable;
        report.target.side = Side::server;
    }
    return report;
}

}  // namespace

std::expected<tunnel_check::TunnelTestReport, DomainError> tunnel_test(AppState& state,
                                                                       TunnelManager& tunnels,
                                                                       std::string_view id) {
    KLV_TRY(require_unlocked(state));
    std::optional<models::Tunnel> tunnel;
    {
        auto db = state.db.lock();
        auto found = database::get_tunnel(*db, id);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        tunnel = std::move(*found);
    }
    if (!tunnel) return std::unexpected(DomainError::validation("id", kNoLongerExists));
    auto event = AuditEvent(AuditAction::kRemoteRun)
                     .with_server(tunnel->server_id)
                     .with_target(tunnel_spec(*tunnel))
                     .with_detail("tunnel test");
    return audit_log::denied_only(std::move(event), test_tunnel(state, tunnels, *tunnel));
}

}  // namespace klv::commands::tunnels
