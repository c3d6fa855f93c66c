#include "team/access/inventory.hpp"

#include <set>
#include <string>

#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace klv::team_inventory {

namespace {
using team_items::OrgServerData;
using team_items::TeamItem;
using team_items::TeamItemKind;
}  // namespace

Result<std::optional<OrgServerData>> live_server(sqlite::Connection& c, std::string_view vault_id,
                                                 std::string_view server_ref) {
    auto items = team_sync::live_items(c, vault_id, TeamItemKind::OrgServer);
    if (!items) return std::unexpected(std::move(items.error()));
    for (auto& [id, item] : *items)
        if (id == server_ref)
            if (const auto* d = item.get<OrgServerData>()) return *d;
    return std::nullopt;
}

Result<bool> removed_from_inventory(sqlite::Connection& c, std::string_view vault_id,
                                    std::string_view server_ref) {
    auto row = team_store::item(c, vault_id, server_ref);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    if ((*row)->deleted) return true;
    if (!(*row)->body) return false;
    auto item = TeamItem::from_json(*(*row)->body);
    return item && item->is_tombstone();
}

models::SshOptions shareable_ssh_options(const models::SshOptions& options) {
    models::SshOptions out = options;
    out.certificate_path.reset();
    out.identity_agent.reset();
    out.pkcs11_provider.reset();
    out.proxy.reset();
    out.vpn_profile.reset();
    out.external_password.reset();
    out.forward_x11.reset();
    out.forward_agent = false;
    out.mosh = false;
    return out;
}

Result<std::uint64_t> reconcile_access_copies(sqlite::Connection& c, std::string_view org_id) {
    auto inventory = team_store::vault_for(c, org_id, "inventory", std::nullopt);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    if (!*inventory) return 0;
    const std::string inventory_id = (*inventory)->vault_id;
    auto vaults = team_store::vaults(c);
    if (!vaults) return std::unexpected(std::move(vaults.error()));
    std::uint64_t written = 0;
    for (const auto& v : *vaults) {
        if (v.org_id != org_id || v.purpose != "access" || v.role != "writer") continue;
        auto keys = team_sync::live_items(c, v.vault_id, TeamItemKind::MemberKey);
        if (!keys) return std::unexpected(std::move(keys.error()));
        std::optional<std::string> key_ref;
        if (!keys->empty()) key_ref = keys->front().first;
        auto grants = team_sync::live_items(c, v.vault_id, TeamItemKind::AccessGrant);
        if (!grants) return std::unexpected(std::move(grants.error()));
        std::set<std::string> seen;
        for (const auto& [id, item] : *grants) {
            const auto* g = item.get<team_items::AccessGrantData>();
            if (!g || !seen.insert(g->server_ref).second) continue;
            auto current = live_server(c, v.vault_id, g->server_ref);
            if (!current) return std::unexpected(std::move(current.error()));
            auto entry = live_server(c, inventory_id, g->server_ref);
            if (!entry) return std::unexpected(std::move(entry.error()));
            if (*entry) {
                OrgServerData desired = **entry;
                desired.username = g->linux_username;
                desired.group_name.reset();
                desired.member_key = key_ref;
                if (*current && **current == desired) continue;
                if (auto done = team_sync::write_item(c, v.vault_id, g->server_ref,
                                                      TeamItem::live(std::move(desired)));
                    !done)
                    return std::unexpected(std::move(done.error()));
                ++written;
            } else if (*current) {
                auto removed = removed_from_inventory(c, inventory_id, g->server_ref);
                if (!removed) return std::unexpected(std::move(removed.error()));
                if (!*removed) continue;
                if (auto done = team_sync::write_item(c, v.vault_id, g->server_ref,
                                                      TeamItem::tombstone(TeamItemKind::OrgServer));
                    !done)
                    return std::unexpected(std::move(done.error()));
                ++written;
            }
        }
    }
    return written;
}

}  // namespace klv::team_inventory
