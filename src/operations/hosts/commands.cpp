#include "operations/hosts/commands.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/try.hpp"
#include "models/command_output.hpp"
#include "models/environment.hpp"
#include "operations/hosts/process_explorer.hpp"
#include "operations/hosts/services.hpp"
#include "ssh/remote_run.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::hosts {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using audit_log::AuditOutcome;
using dispatch::Arg;

// Made on first use rather than by a static initialiser at every start of the executable.
const std::vector<std::string>& policy_keys() {
    static const std::vector<std::string> keys = {"protocols.ssh", "execution.remote_commands"};
    return keys;
}

std::expected<models::CommandOutput, DomainError> run_script(const models::Server& server,
                                                             std::string_view script) {
    auto ran = KLV_TRY(connect_server::remote_err(ssh_manager::run_script_via(server, script)));
    return std::move(ran).output();
}

std::expected<process_explorer::ProcessList, DomainError> list_processes(
    AppState& state, clock::Clock& clock, std::string_view server_id) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    const auto markers = service_inventory::Markers::fresh();
    auto run = KLV_TRY(run_script(server, process_explorer::list_script(markers)));
    const std::int64_t collected = clock.wall_ms();
    auto list = process_explorer::parse_list(run, markers, collected);
    if (!list) return std::unexpected(DomainError::remote(list.error()));
    return std::move(*list);
}

std::expected<void, DomainError> check_signal(std::uint32_t pid, std::int64_t started_at,
                                              std::string_view signal) {
    if (pid < 2)
        return std::unexpected(
            DomainError::validation("pid", "PID 0 and PID 1 (init) are never signalled"));
    if (started_at <= 0)
        return std::unexpected(
            DomainError::validation("startedAt", "the process start time is required"));
    if (signal != "TERM" && signal != "KILL")
        return std::unexpected(DomainError::validation("signal", "signal must be TERM or KILL"));
    return {};
}

std::expected<process_explorer::SignalResult, DomainError> send_signal(
    AppState& state, std::string_view server_id, std::uint32_t pid, std::int64_t started_at,
    std::string_view signal, bool production_confirmed) {
    KLV_TRY(check_signal(pid, started_at, signal));
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, policy_keys(), connect_server::GrantCapability::commands));
    if (environment::is_production(server.environment) && !production_confirmed)
        return std::unexpected(DomainError::validation("productionConfirmed", kProductionMessage));
    const auto markers = service_inventory::Markers::fresh();
    auto run = KLV_TRY(
        run_script(server, process_explorer::signal_script(markers, pid, started_at, signal)));
    auto result = process_explorer::parse_signal(run, markers);
    if (!result) return std::unexpected(DomainError::remote(result.error()));
    return std::move(*result);
}

std::expected<service_inventory::ServiceInventory, DomainError> inventory(
    AppState& state, clock::Clock& clock, std::string_view server_id) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    const auto markers = service_inventory::Markers::fresh();
    auto run = KLV_TRY(run_script(server, service_inventory::inventory_script(markers)));
    const std::int64_t collected = clock.wall_ms();
    auto inv = service_inventory::parse_inventory(run, markers, collected);
    if (!inv) return std::unexpected(DomainError::remote(inv.error()));
    return std::move(*inv);
}

std::expected<models::CommandOutput, DomainError> service_action(AppState& state,
                                                                 std::string_view server_id,
                                                                 std::string_view unit,
                                                                 std::string_view action) {
    auto command = service_inventory::action_command(action, unit);
    if (!command)
        return std::unexpected(
            DomainError::validation("action", fmt::format("unknown service action: {}", action)));
    if (action != "list-failed") {
        if (auto refused = service_inventory::validate_unit_name(unit))
            return std::unexpected(DomainError::validation("unit", *refused));
    }
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, policy_keys(), connect_server::GrantCapability::commands));
    return run_script(server, *command);
}

}  // namespace

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    table.add_blocking("process_list",
                       [&clock](AppState& state, Arg<"server_id", std::string> server_id)
                           -> std::expected<process_explorer::ProcessList, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           auto event = AuditEvent(AuditAction::kPolicyDenied)
                                            .with_server(*server_id)
                                            .with_detail("process_list");
                           return audit_log::denied_only(std::move(event),
                                                         list_processes(state, clock, *server_id));
                       });
    table.add_blocking(
        "process_signal",
        [](AppState& state, Arg<"server_id", std::string> server_id, Arg<"pid", std::uint32_t> pid,
           Arg<"started_at", std::int64_t> started_at, Arg<"signal", std::string> signal,
           Arg<"production_confirmed", bool> confirmed)
            -> std::expected<process_explorer::SignalResult, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kProcessSignal)
                             .with_server(*server_id)
                             .with_target(fmt::format("PID {}", *pid));
            if (!signal->empty()) event.detail = *signal;
            auto result = send_signal(state, *server_id, *pid, *started_at, *signal, *confirmed);
            if (!result) return audit_log::observe(std::move(event), std::move(result));
            if (!result->name.empty())
                event.target = fmt::format("PID {} ({})", *pid, result->name);
            event.outcome = AuditOutcome::ok;
            if (result->outcome != process_explorer::SignalOutcome::sent) {
                event.outcome = AuditOutcome::failed;
                event.detail = fmt::format("{} · {}", *signal,
                                           process_explorer::outcome_name(result->outcome));
            }
            audit_log::writer::emit(std::move(event));
            return result;
        });
    table.add_blocking("services_inventory",
                       [&clock](AppState& state, Arg<"server_id", std::string> server_id)
                           -> std::expected<service_inventory::ServiceInventory, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           auto event = AuditEvent(AuditAction::kServiceAction)
                                            .with_server(*server_id)
                                            .with_detail("inventory");
                           return audit_log::denied_only(std::move(event),
                                                         inventory(state, clock, *server_id));
                       });
    table.add_blocking(
        "service_action",
        [](AppState& state, Arg<"server_id", std::string> server_id, Arg<"unit", std::string> unit,
           Arg<"action", std::string> action) -> std::expected<models::CommandOutput, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kServiceAction)
                             .with_server(*server_id)
                             .with_target(*unit)
                             .with_detail(*action);
            auto result = service_action(state, *server_id, *unit, *action);
            if (!service_inventory::is_mutating(*action))
                return audit_log::denied_only(std::move(event), std::move(result));
            if (!result) return audit_log::observe(std::move(event), std::move(result));
            // A change the server refused (sudo wanting a password, an unknown unit) is
            // not a done change.
            if (result->exit_code != 0 || !result->success) {
                event.outcome = AuditOutcome::failed;
                event.detail = fmt::format("{} · exit status {}", *action, result->exit_code);
            }
            audit_log::writer::emit(std::move(event));
            return result;
        });
}

}  // namespace klv::commands::hosts
