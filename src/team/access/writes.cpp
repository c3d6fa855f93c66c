#include "team/access/writes.hpp"

#include "team/access/work.hpp"
#include "team/store/items.hpp"
#include "team/store/pins.hpp"
#include "team/sync/items.hpp"

namespace klv::team_access {

namespace {
using team_items::TeamItem;
using team_items::TeamItemKind;
}  // namespace

Status record_request(sqlite::Connection& c, const team_store::TeamVault& access_vault,
                      std::string_view request_id, const team_items::AccessRequestData& request) {
    auto earlier = team_sync::live_items(c, access_vault.vault_id, TeamItemKind::AccessRequest);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    for (const auto& [id, item] : *earlier)
        if (const auto* r = item.get<team_items::AccessRequestData>();
            r && r->grant_id == request.grant_id)
            if (auto done = tombstone(c, access_vault, id, TeamItemKind::AccessRequest); !done)
                return done;
    return team_sync::write_item(c, access_vault.vault_id, request_id, TeamItem::live(request));
}

Status withdraw_request(sqlite::Connection& c, std::string_view vault_id,
                        std::string_view request_id) {
    auto vault = team_store::vault(c, vault_id);
    if (!vault) return std::unexpected(std::move(vault.error()));
    if (!*vault) return {};
    return tombstone(c, **vault, request_id, TeamItemKind::AccessRequest);
}

Result<bool> key_verified(sqlite::Connection& c, std::string_view user_id) {
    auto pin = team_store::pin(c, user_id);
    if (!pin) return std::unexpected(std::move(pin.error()));
    return *pin && (*pin)->verified_at && !(*pin)->changed_public_key;
}

Result<team_store::TeamVault> grant_inventory_vault(sqlite::Connection& c,
                                                    std::string_view org_id) {
    auto v = team_store::vault_for(c, org_id, "inventory", std::nullopt);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return fail(std::string(kNoInventoryVault));
    return std::move(**v);
}

Result<std::vector<std::pair<std::string, TeamItem>>> inventory_servers(
    sqlite::Connection& c, std::string_view inventory_vault_id) {
    return team_sync::live_items(c, inventory_vault_id, TeamItemKind::OrgServer);
}

std::expected<team_items::OrgServerData, std::string> inventory_server(
    const std::vector<std::pair<std::string, TeamItem>>& servers, std::string_view server_ref) {
    for (const auto& [id, item] : servers)
        if (id == server_ref)
            if (const auto* s = item.get<team_items::OrgServerData>()) return *s;
    return std::unexpected(std::string(kNotInInventory));
}

Result<std::optional<team_store::TeamVault>> member_access_vault(sqlite::Connection& c,
                                                                 std::string_view org_id,
                                                                 std::string_view user_id) {
    return team_store::vault_for(c, org_id, "access", std::string(user_id));
}

Status write_grant(sqlite::Connection& c, const team_store::TeamVault& access_vault,
                   const team_store::TeamVault& inventory_vault,
                   const team_items::OrgServerData& server,
                   const team_items::AccessGrantData& grant) {
    auto keys = team_sync::live_items(c, access_vault.vault_id, TeamItemKind::MemberKey);
    if (!keys) return std::unexpected(std::move(keys.error()));
    team_items::OrgServerData copy = server;
    copy.username = grant.linux_username;
    copy.group_name.reset();
    copy.member_key.reset();
    if (!keys->empty()) copy.member_key = keys->front().first;
    if (auto done =
            team_sync::write_item(c, access_vault.vault_id, grant.grant_id, TeamItem::live(grant));
        !done)
        return done;
    if (auto done = team_sync::write_item(c, access_vault.vault_id, grant.server_ref,
                                          TeamItem::live(std::move(copy)));
        !done)
        return done;
    return team_sync::write_item(c, inventory_vault.vault_id, grant.grant_id,
                                 TeamItem::live(grant));
}

Status retire_refused_grant(sqlite::Connection& c, std::string_view org_id,
                            std::string_view grant_id, std::string_view user_id,
                            std::string_view server_ref) {
    server_access::GrantView g;
    g.id = std::string(grant_id);
    g.user_id = std::string(user_id);
    g.server_ref = std::string(server_ref);
    g.status = "revoked";
    return retire_grant_items(c, org_id, g);
}

}  // namespace klv::team_access
