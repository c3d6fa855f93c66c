#include "team/sync/items.hpp"

#include <optional>

#include <fmt/format.h>

#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/permissions.hpp"

namespace klv::team_sync {

Result<std::vector<std::pair<std::string, team_items::TeamItem>>> live_items(
    sqlite::Connection& c, std::string_view vault_id, team_items::TeamItemKind kind) {
    auto rows = team_store::items(c, vault_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto name = team_items::type_name(kind);
    std::vector<std::pair<std::string, team_items::TeamItem>> out;
    for (auto& row : *rows) {
        if (row.deleted || row.kind != name || !row.body) continue;
        auto item = team_items::TeamItem::from_json(*row.body);
        if (!item || item->is_tombstone() || item->kind != kind) continue;
        out.emplace_back(std::move(row.item_id), std::move(*item));
    }
    return out;
}

namespace {

// The purpose check and the write, once the vault and the permission are known.
Status write_checked(sqlite::Connection& c, const team_store::TeamVault& vault,
                     std::string_view item_id, const team_items::TeamItem& item) {
    const auto name = team_items::type_name(item.kind);
    if (!team_items::allowed_in(item.kind, vault.purpose))
        return fail(fmt::format("a {} item does not belong in a {} vault", name, vault.purpose));
    auto body = item.to_json();
    if (!body) return std::unexpected(std::move(body.error()));
    return team_store::write_local(c, vault.vault_id, item_id, name, item.is_tombstone(), *body);
}

}  // namespace

Status write_item(sqlite::Connection& c, std::string_view vault_id, std::string_view item_id,
                  const team_items::TeamItem& item) {
    auto vault = team_store::vault(c, vault_id);
    if (!vault) return std::unexpected(std::move(vault.error()));
    if (!*vault) return fail(std::string(kNoVaultKeyYet));
    auto may = resource_access::may_write(c, vault_id, std::string(item_id));
    if (!may) return std::unexpected(std::move(may.error()));
    if (!*may) return fail(std::string(kReadOnlyVault));
    return write_checked(c, **vault, item_id, item);
}

Status write_item(sqlite::Connection& c, const team_store::TeamVault& vault,
                  std::string_view item_id, const team_items::TeamItem& item) {
    // A writer may write every item of its vault (resource_access::may_write).
    if (vault.role != "writer") return write_item(c, vault.vault_id, item_id, item);
    return write_checked(c, vault, item_id, item);
}

}  // namespace klv::team_sync
