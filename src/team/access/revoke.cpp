#include "team/access/revoke.hpp"

#include "team/items/kinds/records.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace klv::team_access {

Status set_archive_choice(sqlite::Connection& c, std::string_view org_id, std::string_view grant_id,
                          bool archive_home) {
    auto vault = team_store::vault_for(c, org_id, "inventory", std::nullopt);
    if (!vault) return std::unexpected(std::move(vault.error()));
    if (!*vault) return {};
    auto items =
        team_sync::live_items(c, (*vault)->vault_id, team_items::TeamItemKind::AccessGrant);
    if (!items) return std::unexpected(std::move(items.error()));
    for (const auto& [id, item] : *items) {
        if (id != grant_id) continue;
        const auto* grant = item.get<team_items::AccessGrantData>();
        if (!grant || grant->archive_home == archive_home) return {};
        team_items::AccessGrantData changed = *grant;
        changed.archive_home = archive_home;
        return team_sync::write_item(c, (*vault)->vault_id, id,
                                     team_items::TeamItem::live(changed));
    }
    return {};
}

}  // namespace klv::team_access
