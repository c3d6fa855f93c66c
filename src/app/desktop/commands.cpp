#include "app/desktop/commands.hpp"

#include <mutex>

#include "account/commands/license.hpp"
#include "ai/assistant/commands/commands.hpp"
#include "ai/control/commands/commands.hpp"
#include "ai/mcp/commands/commands.hpp"
#include "app/app_lock_commands/commands.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/preflight/runtime_preflight.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "app/startup/startup.hpp"
#include "app/tray/tray.hpp"
#include "app/window/background.hpp"
#include "app/window/commands.hpp"
#include "audit_log/commands.hpp"
#include "files/commands/commands.hpp"
#include "files/commands/file_ops.hpp"
#include "files/commands/ftp_commands.hpp"
#include "files/commands/permissions.hpp"
#include "files/commands/search.hpp"
#include "files/commands/text_editor.hpp"
#include "files/external/external_edit.hpp"
#include "files/local/local_pane.hpp"
#include "files/sync/commands.hpp"
#include "inventory/backup/commands/commands.hpp"
#include "inventory/commands/commands.hpp"
#include "network/commands/commands.hpp"
#include "operations/alerts/commands/alert_commands.hpp"
#include "operations/alerts/commands/delivery_commands.hpp"
#include "operations/alerts/runner/runner.hpp"
#include "operations/containers/commands.hpp"
#include "operations/diagnostics/commands.hpp"
#include "operations/health/commands/health_commands.hpp"
#include "operations/health/fired.hpp"
#include "operations/health/monitor/commands.hpp"
#include "operations/health/monitor/install.hpp"
#include "operations/health/monitor/monitor.hpp"
#include "operations/hosts/commands.hpp"
#include "operations/incidents/commands/incident_commands.hpp"
#include "operations/multi_host/commands.hpp"
#include "policy/business/business_api.hpp"
#include "policy/commands.hpp"
#include "push_notices/push_notices.hpp"
#include "recording/commands/library_commands.hpp"
#include "recording/commands/recordings.hpp"
#include "remote_desktop/commands.hpp"
#include "remote_desktop/connect/commands/commands.hpp"
#include "runbooks/approvals/approvals.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/install.hpp"
#include "ssh/commands/key_setup.hpp"
#include "ssh/commands/run_commands.hpp"
#include "ssh/commands/ssh_auth.hpp"
#include "ssh/commands/streamed.hpp"
#include "sync/commands/sync_status.hpp"
#include "team/commands/access.hpp"
#include "team/commands/install.hpp"
#include "team/worker/install.hpp"
#include "telemetry/install.hpp"
#include "terminal/commands/commands.hpp"
#include "terminal/history/commands.hpp"
#include "transfers/commands/transfer_commands.hpp"
#include "tunnels/commands/install.hpp"
#include "tunnels/commands/resilience.hpp"
#include "tunnels/commands/tunnel_commands.hpp"
#include "updates/commands.hpp"
#include "updates/install.hpp"

namespace klv::desktop {
namespace {

// The subsystems whose commands come from several of their modules.
void ssh_command_set(dispatch::CommandTable& table) {
    commands::ssh_auth::register_commands(table);
    commands::remote_run::register_commands(table);
    commands::ssh_key_setup::register_commands(table);
    commands::remote::register_streamed_commands(table);
}

void recording_command_set(dispatch::CommandTable& table) {
    commands::recordings::register_commands(table);
    commands::recordings::register_library_commands(table);
}

void terminal_command_set(dispatch::CommandTable& table) {
    commands::pty::register_commands(table);
    commands::history::register_commands(table);
}

void runbook_command_set(dispatch::CommandTable& table) {
    runbook_commands::register_commands(table);
    approval_commands::register_commands(table);
}

void health_command_set(dispatch::CommandTable& table) {
    commands::health::register_commands(table);
    commands::health::register_monitor_commands(table);
}

void tunnel_command_set(dispatch::CommandTable& table) {
    commands::tunnels::register_commands(table);
    commands::tunnels::register_resilience_commands(table);
}

void alert_command_set(dispatch::CommandTable& table) {
    commands::alerts::register_commands(table);
    commands::push_notices::register_commands(table);
}

void alert_reactions() {
    commands::alerts::register_delivery_reactions();
    // Once per process: reactions() is not cleared with the others.
    static std::once_flag alert_runbooks_added;
    std::call_once(alert_runbooks_added, [] {
        fired_alerts::reactions().add(
            fired_alerts::Stage::runbooks, "alert-linked runbooks",
            [](dispatch::AppHandle app, const fired_alerts::Batch& batch) {
                alert_runbooks::spawn(app, batch.alerts);
            });
    });
}

void runbook_start(dispatch::Installer& installer) {
    runbook_scheduler::install(installer);
    // Runs that came due while the workspace was locked are looked at once it is unlocked.
    if (auto claims = installer.states.get<runbook_scheduler::Claims>()) {
        namespace lock = commands::app_lock::reactions;
        lock::add(lock::Unlocked::runbook_scheduler, "runbook scheduler",
                  [claims] { claims->wake(); });
    }
}

void file_command_set(dispatch::CommandTable& table) {
    commands::files::register_local_commands(table);
    commands::files::register_commands(table);
    commands::files::register_external_edit_commands(table);
    commands::files::register_file_ops(table);
    commands::files::register_permissions(table);
    commands::files::register_editor_commands(table);
    commands::files::register_search_commands(table);
    commands::files::register_ftp_commands(table);
    commands::transfers::register_commands(table);
    commands::files::register_sync_commands(table);
}

void remote_desktop_command_set(dispatch::CommandTable& table) {
    commands::remote_desktop::register_commands(table);
    commands::remote_connect::register_commands(table);
}

// In the order the start-up sequence starts them: each `start` finds what the ones before it
// made, and the stop steps of one stage run in the order they were added.
constexpr dispatch::Install kInstalls[] = {
    {.name = "start-up", .reactions = startup::register_reactions},
    {.name = "runtime preflight", .commands = runtime_preflight::register_commands},
    {.name = "app lock", .commands = commands::app_lock::register_commands},
    {.name = "settings", .commands = commands::settings::register_commands},
    {.name = "window",
     .commands = window::register_commands,
     .reactions = background::register_reactions},
    {.name = "tray", .commands = tray::register_commands, .reactions = tray::register_reactions},
    {.name = "audit log", .commands = audit_log::register_commands},
    {.name = "policy", .commands = [](dispatch::CommandTable& t) { policy::register_commands(t); }},
    {.name = "inventory",
     .commands = inventory_commands::register_commands,
     .reactions = inventory_commands::register_reactions},
    {.name = "ssh", .commands = ssh_command_set},
    {.name = "recordings", .commands = recording_command_set},
    {.name = "terminals", .commands = terminal_command_set},
    {.name = "organisations",
     .commands = team_commands::register_commands,
     .start = team_commands::install},
    {.name = "updates",
     .commands = commands::updates::register_commands,
     .start = app_update::start},
    {.name = "usage statistics", .start = telemetry::install},
    {.name = "runbooks", .commands = runbook_command_set, .start = runbook_start},
    {.name = "sync",
     .commands = commands::sync::register_commands,
     .start = team_worker::install_sync},
    {.name = "health", .commands = health_command_set, .start = health_monitor::install},
    {.name = "tunnels", .commands = tunnel_command_set, .start = tunnel_supervisor::install},
    {.name = "business", .commands = commands::business::register_commands},
    {.name = "hosts",
     .commands = [](dispatch::CommandTable& t) { commands::hosts::register_commands(t); }},
    {.name = "containers",
     .commands = [](dispatch::CommandTable& t) { commands::containers::register_commands(t); }},
    {.name = "diagnostics",
     .commands = [](dispatch::CommandTable& t) { commands::diagnostics::register_commands(t); }},
    {.name = "incidents",
     .commands = [](dispatch::CommandTable& t) { commands::incidents::register_commands(t); },
     .reactions = commands::incidents::register_reactions},
    {.name = "network",
     .commands = [](dispatch::CommandTable& t) { commands::network::register_commands(t); }},
    {.name = "multi-host runs",
     .commands = [](dispatch::CommandTable& t) { commands::multi_host::register_commands(t); }},
    {.name = "alerts", .commands = alert_command_set, .reactions = alert_reactions},
    {.name = "files", .commands = file_command_set},
    {.name = "remote desktop", .commands = remote_desktop_command_set},
    {.name = "MCP",
     .commands = mcp_client::register_commands,
     .reactions = mcp_client::register_reactions},
    {.name = "AI Control",
     .commands = commands::ai_control::register_commands,
     .reactions = commands::ai_control::register_reactions},
    {.name = "account", .commands = commands::license::register_commands},
    {.name = "AI assistant", .commands = commands::ai_suggest::register_commands},
    {.name = "backups", .commands = commands::backup::register_commands},
};

}  // namespace

std::span<const dispatch::Install> installs() {
    return kInstalls;
}

void register_all(dispatch::CommandTable& table) {
    for (const auto& install : kInstalls)
        if (install.commands) install.commands(table);
}

void register_reactions() {
    commands::app_lock::reactions::clear();
    commands::license::reactions::clear();
    commands::settings::clear_reactions();
    for (const auto& install : kInstalls)
        if (install.reactions) install.reactions();
}

}  // namespace klv::desktop
