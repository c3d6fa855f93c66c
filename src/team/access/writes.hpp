#pragma once
// The database side of asking for access and of saving a grant: each function is one step that
// runs under the database lock between the operation's calls to the account service. A step is
// not a transaction: when a later write fails, the earlier writes of the step stay, marked for
// upload.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "team/items/kinds/records.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/vaults.hpp"

namespace klv::team_access {

inline constexpr std::string_view kNoInventoryVault =
    "add the server to the organization inventory first";
inline constexpr std::string_view kNotInInventory =
    "that server is not in the organization inventory";

// The new request under its item id, the member's earlier requests for the same grant
// tombstoned first: at most one live request per grant.
Status record_request(sqlite::Connection& c, const team_store::TeamVault& access_vault,
                      std::string_view request_id, const team_items::AccessRequestData& request);
// The request the service refused, tombstoned again.
Status withdraw_request(sqlite::Connection& c, std::string_view vault_id,
                        std::string_view request_id);

// Whether the member's account key is pinned, verified and unchanged.
Result<bool> key_verified(sqlite::Connection& c, std::string_view user_id);
// The organisation's inventory vault; kNoInventoryVault without one.
Result<team_store::TeamVault> grant_inventory_vault(sqlite::Connection& c, std::string_view org_id);
// The inventory vault's live servers.
Result<std::vector<std::pair<std::string, team_items::TeamItem>>> inventory_servers(
    sqlite::Connection& c, std::string_view inventory_vault_id);
// The entry the grant names; kNotInInventory when none.
std::expected<team_items::OrgServerData, std::string> inventory_server(
    const std::vector<std::pair<std::string, team_items::TeamItem>>& servers,
    std::string_view server_ref);
// The member's access vault, none before it is made.
Result<std::optional<team_store::TeamVault>> member_access_vault(sqlite::Connection& c,
                                                                 std::string_view org_id,
                                                                 std::string_view user_id);
// The grant item and the member's copy of the server into the member's access vault, then the
// grant item into the inventory vault.
Status write_grant(sqlite::Connection& c, const team_store::TeamVault& access_vault,
                   const team_store::TeamVault& inventory_vault,
                   const team_items::OrgServerData& server,
                   const team_items::AccessGrantData& grant);
// A grant the service refused to store: its items retired as for a revoked grant.
Status retire_refused_grant(sqlite::Connection& c, std::string_view org_id,
                            std::string_view grant_id, std::string_view user_id,
                            std::string_view server_ref);

}  // namespace klv::team_access
