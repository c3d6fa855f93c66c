#pragma once
// The organisation inventory as each member's access vault sees it: an administrator's device
// rewrites every member's copy of a granted server from the inventory entry (the member's Linux
// user name, no group, the member's key item), and takes a copy away only when the inventory
// really deleted its entry. And the inventory as local profiles feed it: the record a profile
// shares, whether a profile may stand for an entry, and the edits of linked profiles carried into
// their entries. The caller holds the connection's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/server.hpp"
#include "models/ssh_options.hpp"
#include "store/sqlite.hpp"
#include "team/items/kinds/records.hpp"
#include "team/server_access/grants.hpp"
#include "team/store/team_store.hpp"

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
// the number of items written. A copy is written only for a grant item that `held` (the service's
// grants of the organisation) holds for that vault's member on the same server, and that the
// inventory vault's sealed grant item vouches for; the copy takes the sealed item's user name.
// Without `held`, only copies of removed inventory entries go.
Result<std::uint64_t> reconcile_access_copies(sqlite::Connection& c, std::string_view org_id,
                                              std::span<const server_access::GrantView> held = {});

// The organisation's record of a local profile: what the profile shares (its SSH options reduced
// to the shareable ones) with the given host keys; never its id, credentials, key path, route,
// appearance or times.
team_items::OrgServerData org_server_from(const models::Server& server,
                                          std::vector<std::string> host_keys);

// A host as the link check compares it: trimmed, without enclosing brackets or final dots, ASCII
// letters in lower case ("[FE80::1]." and "fe80::1" compare equal).
std::string comparable_host(std::string_view host);

// Why a local profile may not stand for an inventory entry.
enum class LinkMismatch { Address, HostKey };
// None when the profile is at the entry's address and, unless the entry carries no keys, this
// device trusts one of the entry's keys there (`local_keys`).
std::optional<LinkMismatch> link_mismatch(const models::Server& server,
                                          const team_items::OrgServerData& entry,
                                          const std::vector<std::string>& local_keys);

inline constexpr std::string_view kEditNotShared =
    "team access: the shared copy of this server was not updated: ";

// Carries an edit of a local profile into every inventory entry linked to it that this device
// writes: the entry rebuilt from the profile and written when it differs. The writer of the
// profile nudges the sync worker after its commit, which carries these entries too. A failure is
// one warning in the log and ends the walk; the local edit stands. The caller holds the
// connection's lock. The number of entries rewritten.
std::uint64_t propagate_edit(sqlite::Connection& c, std::string_view server_id);
// The same for the profiles of one edit of many, in their order, with each organisation's vault
// looked up once; a failure ends the walk at the profile it met. A profile handed on as written
// is taken as its row stands, not read back.
std::uint64_t propagate_edits(sqlite::Connection& c, std::span<const EditedProfile> edited);

// Makes team_store's after_local_edit, which the inventory's writers call, forward to
// propagate_edit.
void install();

}  // namespace klv::team_inventory
