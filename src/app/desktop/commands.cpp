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
#include "ssh/commands/key_setup.hpp"
#include "ssh/commands/run_commands.hpp"
#include "ssh/commands/ssh_auth.hpp"
#include "ssh/commands/streamed.hpp"
#include "sync/commands/sync_status.hpp"
#include "team/commands/access.hpp"
#include "terminal/commands/commands.hpp"
#include "terminal/history/commands.hpp"
#include "transfers/commands/transfer_commands.hpp"
#include "tunnels/commands/resilience.hpp"
#include "tunnels/commands/tunnel_commands.hpp"
#include "updates/commands.hpp"

namespace klv::desktop {

void register_all(dispatch::CommandTable& table) {
    runtime_preflight::register_commands(table);
    commands::app_lock::register_commands(table);
    commands::settings::register_commands(table);
    window::register_commands(table);
    tray::register_commands(table);
    audit_log::register_commands(table);
    policy::register_commands(table);
    inventory_commands::register_commands(table);
    commands::ssh_auth::register_commands(table);
    commands::remote_run::register_commands(table);
    commands::ssh_key_setup::register_commands(table);
    commands::remote::register_streamed_commands(table);
    commands::recordings::register_commands(table);
    commands::recordings::register_library_commands(table);
    commands::pty::register_commands(table);
    commands::history::register_commands(table);
    runbook_commands::register_commands(table);
    approval_commands::register_commands(table);
    commands::business::register_commands(table);
    commands::hosts::register_commands(table);
    commands::containers::register_commands(table);
    commands::diagnostics::register_commands(table);
    commands::incidents::register_commands(table);
    commands::network::register_commands(table);
    commands::health::register_commands(table);
    commands::health::register_monitor_commands(table);
    commands::multi_host::register_commands(table);
    commands::tunnels::register_commands(table);
    commands::tunnels::register_resilience_commands(table);
    commands::alerts::register_commands(table);
    commands::push_notices::register_commands(table);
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
    commands::remote_desktop::register_commands(table);
    commands::remote_connect::register_commands(table);
    mcp_client::register_commands(table);
    commands::ai_control::register_commands(table);
    commands::license::register_commands(table);
    commands::sync::register_commands(table);
    team_commands::register_commands(table);
    commands::ai_suggest::register_commands(table);
    commands::backup::register_commands(table);
    commands::updates::register_commands(table);
}

void register_reactions() {
    commands::app_lock::reactions::clear();
    commands::license::reactions::clear();
    commands::settings::clear_reactions();
    startup::register_reactions();
    background::register_reactions();
    tray::register_reactions();
    inventory_commands::register_reactions();
    mcp_client::register_reactions();
    commands::ai_control::register_reactions();
    commands::license::register_reactions();
    health_monitor::register_reactions();
    // Runs that came due while the workspace was locked are looked at once it is unlocked.
    namespace lock = commands::app_lock::reactions;
    lock::add(lock::Unlocked::runbook_scheduler, "runbook scheduler",
              [] { runbook_scheduler::wake(); });
    commands::alerts::register_delivery_reactions();
    commands::incidents::register_reactions();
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

}  // namespace klv::desktop
