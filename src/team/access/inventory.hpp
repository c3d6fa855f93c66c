#pragma once
// The organisation inventory as each member's access vault sees it: an administrator's device
// rewrites every member's copy of a granted server from the inventory entry (the member's Linux
// user name, no group, the member's key item), and takes a copy away only when the inventory
// really deleted its entry. The caller holds the connection's lock.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "models/ssh_options.hpp"
#include "store/sqlite.hpp"
#include "team/items/kinds/records.hpp"

namespace klv::team_inventory {

// The data of the live org_server item with exactly this id in the vault.
Result<std::optional<team_items::OrgServerData>> live_server(sqlite::Connection& c,
                                                             std::string_view vault_id,
                                                             std::string_view server_ref);

// Whether the vault holds a deletion of the reference (a deleted row or a tombstone body); an
// entry that simply never arrived is not one.
Result<bool> removed_from_inventory(sqlite::Connection& c, std::string_view vault_id,
                                    std::string_view server_ref);

// What of a server's SSH options may travel to an organisation: environment, startup command,
// keep-alive, legacy algorithms and compression; nothing that names this computer's files,
// agents, proxies or secrets.
models::SshOptions shareable_ssh_options(const models::SshOptions& options);

// Rewrites the access copies of every member vault of the organisation this device writes;
// the number of items written.
Result<std::uint64_t> reconcile_access_copies(sqlite::Connection& c, std::string_view org_id);

}  // namespace klv::team_inventory
