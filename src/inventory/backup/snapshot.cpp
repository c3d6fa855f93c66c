#include "inventory/backup/snapshot.hpp"

#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "inventory/identities.hpp"
#include "inventory/route.hpp"
#include "network/tls_checks/tls_checks.hpp"
#include "runbooks/reader.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "store/settings/settings_store.hpp"
#include "team/store/team_store.hpp"

namespace klv::workspace_backup {

Result<ServerIds> managed_server_ids(sqlite::Connection& c) {
    ServerIds out;
    for (auto& managed : KLV_TRY(team_store::managed_servers(c)))
        out.insert(std::move(managed.first));
    return out;
}

bool is_managed_copy(const ServerIds& managed, const models::Server& server) {
    if (managed.contains(server.id)) return true;
    if (!server.private_key_path) return false;
    // The file name as std::filesystem::path gives it (what follows the last '/'), without
    // building a path for every server of the workspace.
    std::string_view name = *server.private_key_path;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (!name.starts_with("org-") || !utf8::is_valid(name)) return false;
    return uuid::canonical(name.substr(4)).has_value();
}

bool may_use_step_rules(std::string_view yaml) {
    // A key reaches the reader as it is written, or through an escape of a double-quoted text;
    // folding a multi-line key joins its lines with a space, so it never makes one of these names.
    if (yaml.find('\\') != std::string_view::npos) return true;
    for (std::string_view key : {"id", "when", "timeout_seconds", "continue_on_error"})
        if (yaml.find(key) != std::string_view::npos) return true;
    return false;
}

Result<ExportSnapshot> snapshot(sqlite::Connection& c) {
    ExportSnapshot out;
    const auto managed = KLV_TRY(managed_server_ids(c));
    // The listing itself, less the organisation's copies, in its order: a profile is a large
    // record, and moving each into a list of its own took a fifteenth of the snapshot.
    out.servers = KLV_TRY(database::list_servers(c));
    std::erase_if(out.servers,
                  [&](const models::Server& server) { return is_managed_copy(managed, server); });

    // The jump hosts and routes in one read each: two queries per exported server were a seventh
    // of the snapshot on a large workspace. Each server's row still fails only its own export.
    auto jump_hosts = KLV_TRY(jump_host::all(c));
    auto routes = KLV_TRY(route::all_hop_ids(c));
    ServerIds exported;
    for (const auto& server : out.servers) {
        if (auto jump = jump_hosts.find(server.id); jump != jump_hosts.end())
            out.jump_hosts.push_back(KLV_TRY(std::move(jump->second)));
        if (auto hops = routes.find(server.id); hops != routes.end()) {
            auto ids = KLV_TRY(std::move(hops->second));
            if (!ids.empty()) out.routes.push_back(BackupRoute{server.id, std::move(ids)});
        }
        exported.insert(server.id);
    }

    auto links = KLV_TRY(identities::all_links(c));
    std::vector<BackupServerLinks> server_links;
    for (const auto& server : out.servers) {
        auto found = links.find(server.id);
        if (found == links.end()) continue;
        server_links.push_back(BackupServerLinks{server.id, std::move(found->second.identity_id),
                                                 std::move(found->second.overrides)});
    }
    out.server_links = std::move(server_links);

    ServerIds tunnel_ids;
    for (auto& tunnel : KLV_TRY(database::list_tunnels(c))) {
        if (!exported.contains(tunnel.server_id)) continue;
        // A running tunnel must not start by itself wherever the backup is restored.
        tunnel.status = "stopped";
        tunnel.ended_at.reset();
        tunnel_ids.insert(tunnel.id);
        out.tunnels.push_back(std::move(tunnel));
    }

    for (auto& rule : KLV_TRY(operations::alerts::alert_rules(c)))
        if (!rule.server_id || exported.contains(*rule.server_id))
            out.alert_rules.push_back(std::move(rule));

    for (auto& check : KLV_TRY(tls_checks::list(c)))
        if (exported.contains(check.server_id))
            out.tls_checks.push_back(BackupTlsCheck{check.id, check.created_at, check.server_id,
                                                    check.host, check.port, check.sni,
                                                    check.from_server});

    for (auto& runbook : KLV_TRY(database::list_runbooks(c)))
        if (!runbook.builtin) out.runbooks.push_back(std::move(runbook));
    out.version = 1;
    for (const auto& runbook : out.runbooks)
        if (may_use_step_rules(runbook.content_yaml) &&
            runbook_runner::uses_step_rules(runbook.content_yaml)) {
            out.version = 2;
            break;
        }
    out.created_at =
        time::format_rfc3339(time::Clock::now(), time::Fraction::kAuto, time::Offset::kPlusZero);

    out.settings = KLV_TRY(database::load_settings(c));
    out.settings.anydesk_path.reset();
    out.settings.external_editor_path.reset();

    out.snippets = KLV_TRY(database::list_command_snippets(c));
    for (auto& policy : KLV_TRY(operations::tunnel_policies(c)))
        if (tunnel_ids.contains(policy.tunnel_id)) out.tunnel_policies.push_back(std::move(policy));
    out.identities = KLV_TRY(identities::list(c));
    out.group_defaults = KLV_TRY(group_defaults::list(c));
    return out;
}

}  // namespace klv::workspace_backup
