#include "team/access/materialize.hpp"

#include <set>
#include <unordered_map>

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
#include "team/store/items.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/team_store.hpp"
#include "team/store/vaults.hpp"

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

// The granted rows as the run found them, read in one statement rather than two per grant: its
// org_id, org_grant_id and profile (none when the row does not decode), by id.
struct GrantedRow {
    std::optional<std::string> org_id;
    std::string grant_id;
    std::optional<models::Server> server;
};
using GrantedRows = std::unordered_map<std::string, GrantedRow>;

Result<GrantedRows> granted_rows(sqlite::Connection& c) {
    auto q = c.prepare("SELECT * FROM servers WHERE org_grant_id IS NOT NULL");
    if (!q) return std::unexpected(std::move(q.error()));
    GrantedRows out;
    for (;;) {
        auto more = q->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        const auto row = q->row();
        // Read as team_store::managed_by reads them.
        auto id = row.index("id");
        if (!id) return std::unexpected(std::move(id.error()));
        auto org_id = row.index("org_id");
        if (!org_id) return std::unexpected(std::move(org_id.error()));
        auto grant_id = row.index("org_grant_id");
        if (!grant_id) return std::unexpected(std::move(grant_id.error()));
        auto server = database::row_to_server(row);
        out.insert_or_assign(q->column_text(*id),
                             GrantedRow{q->column_optional_text(*org_id), q->column_text(*grant_id),
                                        server ? std::optional(std::move(*server)) : std::nullopt});
    }
    return out;
}

// Whether the stored row already is what the grant makes of it, so that a steady pass writes
// nothing. `rows` are the granted rows as the run began; a row the run has written since
// (`written`) is read again.
Result<bool> unchanged(sqlite::Connection& c, const models::ServerInput& in,
                       std::string_view org_id, const GrantedRows& rows,
                       const std::set<std::string>& written) {
    std::optional<models::Server> row;
    if (written.contains(*in.id)) {
        auto managed = team_store::managed_by(c, *in.id);
        if (!managed) return std::unexpected(std::move(managed.error()));
        if (!*managed || (*managed)->grant_id != *in.id || (*managed)->org_id != org_id)
            return false;
        auto read = database::get_server(c, *in.id);
        if (!read) return false;
        row = std::move(*read);
    } else {
        const auto found = rows.find(*in.id);
        if (found == rows.end() || found->second.grant_id != *in.id ||
            found->second.org_id != org_id || !found->second.server)
            return false;
        // As get_server would load it: a profile it refuses, or whose route does not resolve,
        // is written again.
        if (auto route = database::checked_route(c, *found->second.server); !route) return false;
        row = found->second.server;
    }
    const auto& s = *row;
    return s.name == in.name && s.host == in.host && s.port == in.port && !s.ftp_port &&
           s.rdp_port == in.rdp_port && s.vnc_port == in.vnc_port &&
           s.anydesk_id == in.anydesk_id && s.username == in.username &&
           s.protocols == in.protocols && s.auth_type == in.auth_type &&
           s.private_key_path == in.private_key_path && s.tags == in.tags &&
           s.group_name == in.group_name && s.environment == in.environment &&
           s.notes == in.notes && s.ssh_options == *in.ssh_options;
}

// The access vaults of the member, as materialize walks them.
bool members_access(const team_store::TeamVault& v, std::string_view member_id) {
    return v.purpose == "access" && v.subject_user_id == member_id;
}

// The vault's live server and grant items, in the store's order, as team_sync::live_items reads
// each kind (one read of the rows for both); a body decoded ahead is taken when it is the stored
// text.
struct LiveItems {
    std::vector<std::pair<std::string, OrgServerData>> servers;
    std::vector<std::pair<std::string, AccessGrantData>> grants;
};
Result<LiveItems> live_items(sqlite::Connection& c, std::string_view vault_id,
                             DecodedItems& ahead) {
    auto rows = team_store::items(c, vault_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto server_kind = team_items::type_name(TeamItemKind::OrgServer);
    const auto grant_kind = team_items::type_name(TeamItemKind::AccessGrant);
    const auto vault = ahead.vaults.find(std::string(vault_id));
    LiveItems out;
    for (auto& row : *rows) {
        if (row.deleted || !row.body || (row.kind != server_kind && row.kind != grant_kind))
            continue;
        DecodedItems::Item* decoded = nullptr;
        if (vault != ahead.vaults.end())
            if (auto it = vault->second.find(row.item_id);
                it != vault->second.end() && it->second.body == *row.body)
                decoded = &it->second;
        std::optional<team_items::TeamItem> item;
        if (decoded)
            item = std::move(decoded->item);
        else if (auto read = team_items::TeamItem::from_json(*row.body))
            item = std::move(*read);
        if (!item || item->is_tombstone()) continue;
        if (row.kind == server_kind && item->kind == TeamItemKind::OrgServer) {
            if (const auto* d = item->get<OrgServerData>())
                out.servers.emplace_back(std::move(row.item_id), *d);
        } else if (row.kind == grant_kind && item->kind == TeamItemKind::AccessGrant) {
            if (const auto* g = item->get<AccessGrantData>())
                out.grants.emplace_back(std::move(row.item_id), *g);
        }
    }
    return out;
}

}  // namespace

Result<DecodedItems> decode_ahead(sqlite::Connection& reader, std::string_view member_id) {
    auto vaults = team_store::vaults(reader);
    if (!vaults) return std::unexpected(std::move(vaults.error()));
    const auto server_kind = team_items::type_name(TeamItemKind::OrgServer);
    const auto grant_kind = team_items::type_name(TeamItemKind::AccessGrant);
    DecodedItems out;
    for (const auto& v : *vaults) {
        if (!members_access(v, member_id)) continue;
        auto rows = team_store::items(reader, v.vault_id);
        if (!rows) return std::unexpected(std::move(rows.error()));
        auto& items = out.vaults[v.vault_id];
        for (auto& row : *rows) {
            if (row.deleted || !row.body || (row.kind != server_kind && row.kind != grant_kind))
                continue;
            auto item = team_items::TeamItem::from_json(*row.body);
            items.insert_or_assign(
                std::move(row.item_id),
                DecodedItems::Item{std::move(*row.body),
                                   item ? std::optional(std::move(*item)) : std::nullopt});
        }
    }
    return out;
}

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
                                      DecodedItems ahead) {
    MaterializeResult result;
    WriteBatch batch(c);
    auto vaults = team_store::vaults(c);
    if (!vaults) return std::unexpected(std::move(vaults.error()));
    auto rows = granted_rows(c);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::set<std::string> live, written;
    for (const auto& v : *vaults) {
        if (!members_access(v, member_id)) continue;
        auto items = live_items(c, v.vault_id, ahead);
        if (!items) return std::unexpected(std::move(items.error()));
        std::map<std::string, OrgServerData> by_ref;
        for (auto& [id, d] : items->servers)
            by_ref.emplace(std::move(id), std::move(d));
        auto key = team_store::member_key(c, v.org_id);
        if (!key) return std::unexpected(std::move(key.error()));
        const auto name = org_names.find(v.org_id);
        const std::string group =
            name != org_names.end() ? name->second : std::string(kDefaultOrgGroup);
        for (const auto& [item_id, grant] : items->grants) {
            const auto* g = &grant;
            const auto server = by_ref.find(g->server_ref);
            if (server == by_ref.end() || !uuid::canonical(g->grant_id) ||
                !server_access::validate_username(g->linux_username))
                continue;
            auto options = granted_options(c, g->grant_id, server->second);
            if (!options) return std::unexpected(std::move(options.error()));
            auto in = input_for(*g, server->second, *key, group, *options);
            if (!database::validate_server_input(in)) continue;
            auto same = unchanged(c, in, v.org_id, *rows, written);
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
                written.insert(g->grant_id);
            }
            if (!server->second.host_keys.empty())
                result.host_keys.push_back({in.host, in.port, server->second.host_keys});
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

void trust_shared_host_keys(std::span<const SharedHostKeys> servers) {
    // What each address may take, before any file is read: most passes have nothing new.
    struct Offer {
        std::string name;    // the known_hosts name
        std::string target;  // the route target the removed-keys file and the audit name
        std::vector<std::string> lines;
    };
    std::vector<Offer> offers;
    for (const auto& s : servers) {
        Offer offer{host_identity::known_hosts_target(s.host, s.port),
                    host_identity::route_target(s.host, s.port),
                    {}};
        std::string text;
        for (const auto& key : s.host_keys)
            text += offer.name + " " + key + "\n";
        offer.lines = host_identity::adoptable_lines(text, offer.name);
        if (!offer.lines.empty()) offers.push_back(std::move(offer));
    }
    if (offers.empty()) return;
    const auto warn = [](const Error& e) {
        startup_report::warn("team access: could not trust the shared host keys: " + e.display());
    };
    std::lock_guard lock(host_identity::known_hosts_mutation_lock());
    auto store = host_identity::store();
    if (!store) return warn(store.error());
    auto removed = store->removed_names();
    if (!removed) return warn(removed.error());
    auto stored = store->read();
    if (!stored) return warn(stored.error());
    // The lines taken so far in this run count as stored for the addresses after them.
    std::string taken;
    std::vector<const Offer*> fresh;
    for (const auto& offer : offers) {
        if (removed->contains(offer.target)) continue;
        if (!host_identity::trusted_in(*stored, offer.name).empty() ||
            !host_identity::trusted_in(taken, offer.name).empty())
            continue;
        for (const auto& line : offer.lines)
            taken += line + "\n";
        fresh.push_back(&offer);
    }
    if (fresh.empty()) return;
    std::vector<std::string> all;
    for (const auto* offer : fresh)
        all.insert(all.end(), offer->lines.begin(), offer->lines.end());
    if (auto added = store->append_trusted(all); added) {
        for (const auto* offer : fresh)
            host_identity::record_adoption(offer->target, offer->lines.size(),
                                           "the organization's inventory");
        return;
    } else if (added.error().message() != host_identity::kLimitMessage) {
        return warn(added.error());
    }
    // Together above the store's limit: each address that still fits, in order.
    for (const auto* offer : fresh) {
        if (auto added = store->append_trusted(offer->lines); !added) {
            warn(added.error());
            continue;
        }
        host_identity::record_adoption(offer->target, offer->lines.size(),
                                       "the organization's inventory");
    }
}

}  // namespace klv::team_access
