#include "team/access/materialize.hpp"

#include <set>

#include "app/startup_report/startup_report.hpp"
#include "base/uuid.hpp"
#include "inventory/commands/host_identity_check.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "inventory/host_identity/store.hpp"
#include "models/record.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/servers.hpp"
#include "team/access/inventory.hpp"
#include "team/items/kinds/records.hpp"
#include "team/server_access/server_access.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/team_store.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace klv::team_access {

namespace {

using team_items::AccessGrantData;
using team_items::OrgServerData;
using team_items::TeamItemKind;

// The rows of one run are written in one transaction, begun at the first write: a run that fails
// half-way leaves the rows as they were, and 500 new grants cost one commit rather than a
// thousand. A caller that holds a transaction already keeps it.
class WriteBatch {
  public:
    explicit WriteBatch(sqlite::Connection& c) : c_(c) {}
    ~WriteBatch() {
        if (open_) (void)c_.exec("ROLLBACK");
    }
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    Status start() {
        if (open_ || c_.in_transaction()) return {};
        if (auto begun = c_.exec("BEGIN IMMEDIATE"); !begun) return begun;
        open_ = true;
        return {};
    }
    Status commit() {
        if (!open_) return {};
        open_ = false;
        return c_.exec("COMMIT");
    }

  private:
    sqlite::Connection& c_;
    bool open_ = false;
};

// The options a granted row gets: the organisation's shareable part merged with this device's
// own local fields; none when they do not validate or carry a stored secret.
Result<std::optional<models::SshOptions>> granted_options(sqlite::Connection& c,
                                                          const std::string& grant_id,
                                                          const OrgServerData& server) {
    if (!server.ssh_options) return std::nullopt;
    auto stored = shared_ssh_options(c, grant_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    models::SshOptions mine;
    if (*stored)
        if (auto parsed = records::read<models::SshOptions>(**stored)) mine = std::move(*parsed);
    const auto shared = team_inventory::shareable_ssh_options(*server.ssh_options);
    const bool org_rev = server.options_rev >= 1;
    models::SshOptions merged = mine;
    merged.env_vars = org_rev ? shared.env_vars : mine.env_vars;
    merged.startup_command = shared.startup_command;
    merged.external_password.reset();
    merged.keepalive_secs = shared.keepalive_secs;
    merged.legacy_algorithms = shared.legacy_algorithms;
    merged.compression = org_rev ? shared.compression : mine.compression;
    if (merged.validate()) return std::nullopt;
    if (merged.startup_command && redaction::contains_known_secret(*merged.startup_command))
        return std::nullopt;
    for (const auto& v : merged.env_vars)
        if (redaction::contains_known_secret(v.value)) return std::nullopt;
    return merged;
}

models::ServerInput input_for(const AccessGrantData& g, const OrgServerData& s,
                              const std::optional<team_store::OrgMemberKey>& key,
                              const std::string& group,
                              const std::optional<models::SshOptions>& options) {
    models::ServerInput in;
    in.id = g.grant_id;
    in.name = s.name;
    in.host = s.host;
    in.port = s.port;
    in.rdp_port = s.rdp_port;
    in.vnc_port = s.vnc_port;
    in.anydesk_id = s.anydesk_id;
    in.username = g.linux_username;
    for (const auto& p : s.protocols)
        if (p != "telnet" && p != "serial" && p != "ftp") in.protocols.push_back(p);
    if (in.protocols.empty()) in.protocols = {"ssh"};
    in.auth_type = "key";
    if (key) in.private_key_path = key->key_path;
    in.tags = s.tags;
    in.group_name = group;
    in.environment = s.environment;
    in.notes = s.notes;
    // A row without options is written with the defaults, which also clears options it held.
    in.ssh_options = options.value_or(models::SshOptions{});
    return in;
}

// Whether the stored row already is what the grant makes of it, so that a steady pass writes
// nothing.
Result<bool> unchanged(sqlite::Connection& c, const models::ServerInput& in,
                       std::string_view org_id) {
    auto managed = team_store::managed_by(c, *in.id);
    if (!managed) return std::unexpected(std::move(managed.error()));
    if (!*managed || (*managed)->grant_id != *in.id || (*managed)->org_id != org_id) return false;
    auto row = database::get_server(c, *in.id);
    if (!row) return false;
    const auto& s = *row;
    return s.name == in.name && s.host == in.host && s.port == in.port && !s.ftp_port &&
           s.rdp_port == in.rdp_port && s.vnc_port == in.vnc_port &&
           s.anydesk_id == in.anydesk_id && s.username == in.username &&
           s.protocols == in.protocols && s.auth_type == in.auth_type &&
           s.private_key_path == in.private_key_path && s.tags == in.tags &&
           s.group_name == in.group_name && s.environment == in.environment &&
           s.notes == in.notes && s.ssh_options == *in.ssh_options;
}

}  // namespace

Result<std::optional<std::string>> shared_ssh_options(sqlite::Connection& c,
                                                      std::string_view server_id) {
    auto st = c.prepare("SELECT ssh_options_json FROM servers WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind(1, server_id); !b) return std::unexpected(std::move(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || st->is_null(0)) return std::nullopt;
    return st->column_text(0);
}

Result<MaterializeResult> materialize(sqlite::Connection& c, std::string_view member_id,
                                      const std::map<std::string, std::string>& org_names,
                                      const HostKeyTrust& trust_host_keys) {
    MaterializeResult result;
    WriteBatch batch(c);
    auto vaults = team_store::vaults(c);
    if (!vaults) return std::unexpected(std::move(vaults.error()));
    std::set<std::string> live;
    for (const auto& v : *vaults) {
        if (v.purpose != "access" || v.subject_user_id != member_id) continue;
        auto servers = team_sync::live_items(c, v.vault_id, TeamItemKind::OrgServer);
        if (!servers) return std::unexpected(std::move(servers.error()));
        std::map<std::string, OrgServerData> by_ref;
        for (auto& [id, item] : *servers)
            if (const auto* d = item.get<OrgServerData>()) by_ref.emplace(id, *d);
        auto key = team_store::member_key(c, v.org_id);
        if (!key) return std::unexpected(std::move(key.error()));
        const auto name = org_names.find(v.org_id);
        const std::string group =
            name != org_names.end() ? name->second : std::string(kDefaultOrgGroup);
        auto grants = team_sync::live_items(c, v.vault_id, TeamItemKind::AccessGrant);
        if (!grants) return std::unexpected(std::move(grants.error()));
        for (const auto& [item_id, item] : *grants) {
            const auto* g = item.get<AccessGrantData>();
            if (!g) continue;
            const auto server = by_ref.find(g->server_ref);
            if (server == by_ref.end() || !uuid::canonical(g->grant_id) ||
                !server_access::validate_username(g->linux_username))
                continue;
            auto options = granted_options(c, g->grant_id, server->second);
            if (!options) return std::unexpected(std::move(options.error()));
            auto in = input_for(*g, server->second, *key, group, *options);
            if (!database::validate_server_input(in)) continue;
            auto same = unchanged(c, in, v.org_id);
            if (!same) return std::unexpected(std::move(same.error()));
            if (!*same) {
                if (auto begun = batch.start(); !begun)
                    return std::unexpected(std::move(begun.error()));
                auto saved = database::upsert_server(c, in);
                if (!saved) return std::unexpected(std::move(saved.error()));
                auto st =
                    c.prepare("UPDATE servers SET org_grant_id = ?1, org_id = ?2 WHERE id = ?1");
                if (!st) return std::unexpected(std::move(st.error()));
                if (auto b = st->bind(1, g->grant_id); !b)
                    return std::unexpected(std::move(b.error()));
                if (auto b = st->bind(2, v.org_id); !b)
                    return std::unexpected(std::move(b.error()));
                if (auto ran = st->run(); !ran) return std::unexpected(std::move(ran.error()));
                result.wrote = true;
            }
            if (trust_host_keys) trust_host_keys(in.host, in.port, server->second.host_keys);
            live.insert(g->grant_id);
            ++result.managed;
        }
    }
    auto managed = team_store::managed_servers(c);
    if (!managed) return std::unexpected(std::move(managed.error()));
    for (const auto& [server_id, grant_id] : *managed) {
        if (live.contains(server_id)) continue;
        if (auto begun = batch.start(); !begun) return std::unexpected(std::move(begun.error()));
        auto tunnels = database::tunnel_ids_for_server(c, server_id);
        if (!tunnels) return std::unexpected(std::move(tunnels.error()));
        result.tunnels.insert(result.tunnels.end(), tunnels->begin(), tunnels->end());
        if (auto gone = database::delete_server_rows(c, server_id); !gone)
            return std::unexpected(std::move(gone.error()));
        result.removed.push_back(server_id);
    }
    if (auto committed = batch.commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    return result;
}

void trust_shared_host_keys(std::string_view host, std::uint16_t port,
                            const std::vector<std::string>& host_keys) {
    const std::string name = host_identity::known_hosts_target(host, port);
    const std::string target = host_identity::route_target(host, port);
    std::string text;
    for (const auto& key : host_keys)
        text += name + " " + key + "\n";
    const auto lines = host_identity::adoptable_lines(text, name);
    if (lines.empty()) return;
    const auto warn = [](const Error& e) {
        startup_report::warn("team access: could not trust the shared host keys: " + e.display());
    };
    std::lock_guard lock(host_identity::known_hosts_mutation_lock());
    auto store = host_identity::store();
    if (!store) return warn(store.error());
    auto removed = store->is_removed(target);
    if (!removed) return warn(removed.error());
    if (*removed) return;
    auto trusted = host_identity::trusted_lines(target);
    if (!trusted) return warn(trusted.error());
    if (!trusted->empty()) return;
    if (auto added = host_identity::append_trusted(lines); !added) return warn(added.error());
    host_identity::record_adoption(target, lines.size(), "the organization's inventory");
}

}  // namespace klv::team_access
