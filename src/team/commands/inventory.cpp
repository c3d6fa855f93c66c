#include "base/try.hpp"
#include "team/commands/access.hpp"
#include "team/store/links.hpp"
#include "team/sync/items.hpp"

namespace klv::commands::access {

std::expected<std::vector<InventoryServer>, DomainError> access_inventory_list(
    AppState& state, std::string_view org_id) {
    KLV_TRY(require_unlocked(state));
    const auto org = KLV_TRY(uuid_arg("org_id", org_id));
    auto db = state.db.lock();
    const auto vault = KLV_TRY(inventory_vault(*db, org));
    std::vector<InventoryServer> out;
    if (!vault) return out;
    auto items = team_sync::live_items(*db, *vault, team_items::TeamItemKind::OrgServer);
    if (!items) return std::unexpected(DomainError::internal(items.error()));
    for (const auto& [ref, item] : *items) {
        const auto* s = item.get<team_items::OrgServerData>();
        if (!s) continue;
        auto linked = team_store::linked_server(*db, org, ref);
        if (!linked) return std::unexpected(DomainError::internal(linked.error()));
        out.push_back({ref, s->name, s->host, s->port, s->environment, s->tags, *linked});
    }
    return out;
}

}  // namespace klv::commands::access
