#include "operations/containers/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/try.hpp"
#include "models/command_output.hpp"
#include "models/environment.hpp"
#include "models/record_redaction.hpp"
#include "operations/containers/scripts.hpp"
#include "operations/docker_inventory.hpp"
#include "os/process_group.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_run.hpp"
#include "ssh/remote_stream.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::commands::containers {
namespace {

namespace di = docker_inventory;
using audit_log::AuditAction;
using audit_log::AuditEvent;
using audit_log::AuditOutcome;
using dispatch::Arg;
using dispatch::ChannelArg;
using models::CommandOutput;
using Engine = std::optional<std::string_view>;
using EngineArg = Arg<"engine", std::optional<std::string>>;

// The engine the page chose from the inventory, or nothing for the server's own pick.
std::expected<Engine, DomainError> chosen_engine(const std::optional<std::string>& engine) {
    if (!engine) return Engine();
    if (auto name = di::engine_name(*engine)) return name;
    return std::unexpected(DomainError::validation("engine", "engine must be docker or podman"));
}

// Made on first use rather than by a static initialiser at every start of the executable.
const std::vector<std::string>& policy_keys() {
    static const std::vector<std::string> keys = {"protocols.ssh", "execution.remote_commands"};
    return keys;
}

AuditEvent container_event(std::string_view server_id) {
    return AuditEvent(AuditAction::kContainerAction).with_server(server_id);
}

std::expected<CommandOutput, DomainError> run_script(const models::Server& server,
                                                     std::string_view script) {
    auto ran = KLV_TRY(connect_server::remote_err(ssh_manager::run_script_via(server, script)));
    return std::move(ran).output();
}

// A long run that nothing on the page stops, but that quitting the application does.
std::expected<CommandOutput, DomainError> run_long(const models::Server& server,
                                                   std::string_view script,
                                                   std::chrono::seconds limit) {
    auto flag = child_cancel::make_flag();
    const auto registration = child_cancel::register_flag(flag);
    auto ran = KLV_TRY(connect_server::remote_err(
        ssh_manager::run_script_cancellable(server, script, flag, limit)));
    return std::move(ran).output();
}

// The event of a change that ran: failed, with the exit status, when the engine refused it.
std::expected<CommandOutput, DomainError> observe_change(
    AuditEvent event, std::expected<CommandOutput, DomainError> result) {
    if (!result) return audit_log::observe(std::move(event), std::move(result));
    event.outcome = AuditOutcome::ok;
    if (result->exit_code != 0 || !result->success) {
        event.outcome = AuditOutcome::failed;
        event.detail =
            fmt::format("{} · exit status {}", event.detail.value_or(""), result->exit_code);
    }
    audit_log::writer::emit(std::move(event));
    return result;
}

template <class T>
std::expected<T, DomainError> or_incomplete(std::optional<T> parsed, const CommandOutput& run,
                                            std::string_view what) {
    if (!parsed) return std::unexpected(DomainError::remote(di::incomplete(run, what)));
    return std::move(*parsed);
}

std::expected<di::DockerInventory, DomainError> inventory(
    AppState& state, clock::Clock& clock, std::string_view server_id,
    const std::optional<std::string>& chosen) {
    const Engine engine = KLV_TRY(chosen_engine(chosen));
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    const auto markers = di::Markers::fresh();
    auto run = KLV_TRY(run_script(server, di::inventory_script(markers, engine)));
    const std::int64_t collected = clock.wall_ms();
    return or_incomplete(di::parse_inventory(run, markers, collected), run, "container inventory");
}

std::expected<CommandOutput, DomainError> action(AppState& state, std::string_view server_id,
                                                 std::string_view action,
                                                 std::string_view container, bool confirmed,
                                                 const std::optional<std::string>& chosen) {
    const Engine engine = KLV_TRY(chosen_engine(chosen));
    const auto verb = di::action_verb(action);
    if (!verb)
        return std::unexpected(
            DomainError::validation("action", fmt::format("unknown container action: {}", action)));
    if (auto refused = di::validate_container(container))
        return std::unexpected(DomainError::validation("container", *refused));
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, policy_keys(), connect_server::GrantCapability::commands));
    if (environment::is_production(server.environment) &&
        di::needs_production_confirmation(action) && !confirmed)
        return std::unexpected(DomainError::validation("productionConfirmed", kStopConfirmation));
    auto run =
        KLV_TRY(run_script(server, di::for_engine(di::action_script(*verb, container), engine)));
    if (action == "inspect") run.stdout_text = di::mask_inspect(run.stdout_text);
    return redaction::redact_command_output(std::move(run));
}

std::expected<remote_stream::StreamSummary, DomainError> logs(
    AppState& state, std::string_view server_id, std::string_view run_id,
    std::string_view container, std::uint32_t tail, const std::optional<std::string>& since,
    bool follow, const std::optional<std::string>& chosen, dispatch::OutputChannel& events) {
    KLV_TRY(remote::validate_run_id(run_id));
    const Engine engine = KLV_TRY(chosen_engine(chosen));
    if (auto refused = di::validate_container(container))
        return std::unexpected(DomainError::validation("container", *refused));
    if (tail > 10000)
        return std::unexpected(DomainError::validation("tail", "tail must be 0 to 10000 lines"));
    if (since)
        if (auto refused = di::validate_since(*since))
            return std::unexpected(DomainError::validation("since", *refused));
    const std::string command = di::logs_command(container, tail, since, follow, engine);
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, policy_keys(), connect_server::GrantCapability::commands));
    return remote::stream_log(server, run_id, command, events);
}

template <class T, class Parse>
std::expected<T, DomainError> listing(AppState& state, clock::Clock& clock,
                                      std::string_view server_id,
                                      std::string (*script)(const di::Markers&), Parse parse,
                                      std::string_view what,
                                      const std::optional<std::string>& chosen) {
    const Engine engine = KLV_TRY(chosen_engine(chosen));
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    const auto markers = di::Markers::fresh();
    auto run = KLV_TRY(run_script(server, di::for_engine(script(markers), engine)));
    const std::int64_t collected = clock.wall_ms();
    return or_incomplete(parse(run, markers, collected), run, what);
}

std::expected<CommandOutput, DomainError> remove_dangling(
    AppState& state, std::string_view server_id, const std::vector<std::string>& ids,
    bool confirmed, const std::optional<std::string>& chosen) {
    const Engine engine = KLV_TRY(chosen_engine(chosen));
    const auto removal = di::removal_script(ids);
    if (!removal.script)
        return std::unexpected(DomainError::validation("imageIds", removal.message));
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, policy_keys(), connect_server::GrantCapability::commands));
    if (environment::is_production(server.environment) && !confirmed)
        return std::unexpected(DomainError::validation("productionConfirmed", kRemoveConfirmation));
    auto run = KLV_TRY(
        run_long(server, di::for_engine(*removal.script, engine), std::chrono::seconds(900)));
    return redaction::redact_command_output(std::move(run));
}

std::expected<CommandOutput, DomainError> compose_file(AppState& state, std::string_view server_id,
                                                       std::string_view path) {
    if (auto reason = di::validate_path(path))
        return std::unexpected(DomainError::validation("path", fmt::format("path {}", *reason)));
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, policy_keys(), connect_server::GrantCapability::commands));
    auto run = KLV_TRY(run_script(server, di::compose_file_script(path)));
    run.stdout_text = di::mask_compose_secrets(run.stdout_text);
    return redaction::redact_command_output(std::move(run));
}

std::expected<CommandOutput, DomainError> compose_action(
    AppState& state, std::string_view server_id, std::string_view action, std::string_view project,
    const std::vector<std::string>& config_files, const std::optional<std::string>& working_dir,
    const std::optional<std::string>& service, bool confirmed,
    const std::optional<std::string>& chosen) {
    const Engine engine = KLV_TRY(chosen_engine(chosen));
    auto built = di::compose_script(action, project, config_files, working_dir, service);
    if (!built.script) return std::unexpected(docker_validation(built.message));
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, policy_keys(), connect_server::GrantCapability::commands));
    if (environment::is_production(server.environment) &&
        di::compose_needs_production_confirmation(action) && !confirmed)
        return std::unexpected(
            DomainError::validation("productionConfirmed", kComposeConfirmation));
    auto run =
        KLV_TRY(run_long(server, di::for_engine(*built.script, engine), std::chrono::seconds(900)));
    // New images may now run, so the remembered update insights no longer hold.
    if (run.success)
        for (const std::string& key : {std::string(server_id), fmt::format("{}/docker", server_id),
                                       fmt::format("{}/podman", server_id)})
            di::forget_updates(key);
    return redaction::redact_command_output(std::move(run));
}

std::expected<di::ServiceStatus, DomainError> service_status(
    AppState& state, clock::Clock& clock, std::string_view server_id, std::string_view project,
    std::string_view service, const std::optional<std::string>& chosen) {
    const Engine engine = KLV_TRY(chosen_engine(chosen));
    if (!di::is_compose_name(project))
        return std::unexpected(
            docker_validation("project must be a Compose project name (letters, digits and _.-)"));
    if (!di::is_compose_name(service))
        return std::unexpected(
            docker_validation("service must be a Compose service name (letters, digits and _.-)"));
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, policy_keys(), connect_server::GrantCapability::commands));
    const auto markers = di::Markers::fresh();
    auto run = KLV_TRY(run_script(
        server, di::for_engine(di::service_status_script(markers, project, service), engine)));
    const std::int64_t collected = clock.wall_ms();
    return or_incomplete(di::parse_service_listing(run, markers, collected), run, "service status");
}

std::expected<di::DockerUpdates, DomainError> update_insights(
    AppState& state, clock::Clock& clock, std::string_view server_id, bool refresh,
    const std::optional<std::string>& chosen) {
    const Engine engine = KLV_TRY(chosen_engine(chosen));
    // Each engine of a server has its own images, so its own remembered answer.
    const std::string key =
        engine ? fmt::format("{}/{}", server_id, *engine) : std::string(server_id);
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    if (!refresh)
        if (auto cached = di::cached_updates(key, clock.wall_ms())) return std::move(*cached);
    const auto markers = di::Markers::fresh();
    auto run = KLV_TRY(run_long(server, di::for_engine(di::updates_script(markers), engine),
                                std::chrono::seconds(300)));
    const std::int64_t checked = clock.wall_ms();
    auto updates =
        KLV_TRY(or_incomplete(di::parse_update_check(run, markers, checked), run, "update check"));
    if (updates.error) updates.error = redaction::redact(*updates.error);
    for (auto& image : updates.images)
        if (image.detail) image.detail = redaction::redact(*image.detail);
    di::remember_updates(key, updates);
    return updates;
}

}  // namespace

DomainError docker_validation(std::string_view message) {
    std::string_view field = "action";
    if (message.starts_with("project"))
        field = "project";
    else if (message.starts_with("service"))
        field = "service";
    else if (message.starts_with("config files"))
        field = "configFiles";
    else if (message.starts_with("working directory"))
        field = "workingDir";
    return DomainError::validation(std::string(field), std::string(message));
}

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    table.add_blocking(
        "docker_inventory",
        [&clock](AppState& state, Arg<"server_id", std::string> server_id,
                 EngineArg engine) -> std::expected<di::DockerInventory, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = container_event(*server_id).with_detail("inventory");
            return audit_log::denied_only(std::move(event),
                                          inventory(state, clock, *server_id, *engine));
        });
    table.add_blocking(
        "docker_action",
        [](AppState& state, Arg<"server_id", std::string> server_id,
           Arg<"action", std::string> action_name, Arg<"container", std::string> container,
           Arg<"production_confirmed", bool> confirmed,
           EngineArg engine) -> std::expected<CommandOutput, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event =
                container_event(*server_id).with_target(*container).with_detail(*action_name);
            auto result = action(state, *server_id, *action_name, *container, *confirmed, *engine);
            const bool change =
                *action_name == "start" || *action_name == "stop" || *action_name == "restart";
            if (!change) return audit_log::denied_only(std::move(event), std::move(result));
            return observe_change(std::move(event), std::move(result));
        });
    table.add_blocking(
        "docker_logs",
        [](AppState& state, Arg<"run_id", std::string> run_id,
           Arg<"server_id", std::string> server_id, Arg<"container", std::string> container,
           Arg<"tail", std::uint32_t> tail, Arg<"since", std::optional<std::string>> since,
           Arg<"follow", std::optional<bool>> follow, EngineArg engine, ChannelArg<"events"> events)
            -> std::expected<remote_stream::StreamSummary, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = container_event(*server_id).with_target(*container).with_detail("logs");
            return audit_log::denied_only(
                std::move(event), logs(state, *server_id, *run_id, *container, *tail, *since,
                                       follow->value_or(true), *engine, *events));
        });
    // Only flips the stream's flag, so it answers while every other call waits. The gate
    // refuses it while the app is locked.
    table.add_synchronous(
        "docker_logs_cancel",
        [](Arg<"run_id", std::string> run_id) -> std::expected<bool, DomainError> {
            KLV_TRY(remote::validate_run_id(*run_id));
            return remote_stream::cancel(*run_id);
        });
    table.add_blocking(
        "docker_stats",
        [&clock](AppState& state, Arg<"server_id", std::string> server_id,
                 EngineArg engine) -> std::expected<di::DockerStats, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = container_event(*server_id).with_detail("stats");
            return audit_log::denied_only(
                std::move(event),
                listing<di::DockerStats>(state, clock, *server_id, di::stats_script,
                                         di::parse_stats, "container metrics", *engine));
        });
    table.add_blocking(
        "docker_images",
        [&clock](AppState& state, Arg<"server_id", std::string> server_id,
                 EngineArg engine) -> std::expected<di::DockerImages, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = container_event(*server_id).with_detail("images");
            return audit_log::denied_only(
                std::move(event),
                listing<di::DockerImages>(state, clock, *server_id, di::images_script,
                                          di::parse_image_listing, "image listing", *engine));
        });
    table.add_blocking(
        "docker_volumes",
        [&clock](AppState& state, Arg<"server_id", std::string> server_id,
                 EngineArg engine) -> std::expected<di::DockerVolumes, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = container_event(*server_id).with_detail("volumes");
            return audit_log::denied_only(
                std::move(event),
                listing<di::DockerVolumes>(state, clock, *server_id, di::volumes_script,
                                           di::parse_volume_listing, "volume listing", *engine));
        });
    table.add_blocking(
        "docker_remove_dangling_images",
        [](AppState& state, Arg<"server_id", std::string> server_id,
           Arg<"image_ids", std::vector<std::string>> ids,
           Arg<"production_confirmed", bool> confirmed,
           EngineArg engine) -> std::expected<CommandOutput, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = container_event(*server_id)
                             .with_target(di::short_ids(*ids))
                             .with_detail(fmt::format("remove dangling images · {}", ids->size()));
            return observe_change(std::move(event),
                                  remove_dangling(state, *server_id, *ids, *confirmed, *engine));
        });
    table.add_blocking(
        "docker_compose_file",
        [](AppState& state, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path) -> std::expected<CommandOutput, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = container_event(*server_id).with_target(*path).with_detail("compose file");
            return audit_log::denied_only(std::move(event), compose_file(state, *server_id, *path));
        });
    table.add_blocking(
        "docker_compose_action",
        [](AppState& state, Arg<"server_id", std::string> server_id,
           Arg<"action", std::string> action_name, Arg<"project", std::string> project,
           Arg<"config_files", std::vector<std::string>> config_files,
           Arg<"working_dir", std::optional<std::string>> working_dir,
           Arg<"production_confirmed", bool> confirmed,
           Arg<"service", std::optional<std::string>> service,
           EngineArg engine) -> std::expected<CommandOutput, DomainError> {
            KLV_TRY(require_unlocked(state));
            const std::string detail = *service
                                           ? fmt::format("compose {} {}", *action_name, **service)
                                           : fmt::format("compose {}", *action_name);
            auto event = container_event(*server_id).with_target(*project).with_detail(detail);
            return observe_change(
                std::move(event),
                compose_action(state, *server_id, *action_name, *project, *config_files,
                               *working_dir, *service, *confirmed, *engine));
        });
    table.add_blocking(
        "docker_compose_service_status",
        [&clock](AppState& state, Arg<"server_id", std::string> server_id,
                 Arg<"project", std::string> project, Arg<"service", std::string> service,
                 EngineArg engine) -> std::expected<di::ServiceStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = container_event(*server_id)
                             .with_target(fmt::format("{}/{}", *project, *service))
                             .with_detail("service status");
            return audit_log::denied_only(
                std::move(event),
                service_status(state, clock, *server_id, *project, *service, *engine));
        });
    table.add_blocking("docker_update_insights",
                       [&clock](AppState& state, Arg<"server_id", std::string> server_id,
                                Arg<"refresh", bool> refresh,
                                EngineArg engine) -> std::expected<di::DockerUpdates, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           auto event = container_event(*server_id).with_detail("update insights");
                           return audit_log::denied_only(
                               std::move(event),
                               update_insights(state, clock, *server_id, *refresh, *engine));
                       });
}

}  // namespace klv::commands::containers
