#pragma once
// Which servers an organisation granted: the organisation and grant recorded on the server row;
// and the hook through which a local edit reaches the organisation's inventory links.
//
// Module klv_team_store (src/team/store/): `team_store::managed_by` (which organisation grant a
// server came from), below the inventory so that route checks can ask it, and `managed_servers`;
// the team vaults this device holds (`vaults.hpp`: `TeamVault`, `row_to_vault`, `vaults`, `vault`,
// `vault_for` with `IS` on the subject, `upsert_vault`, which keeps the first organisation, purpose
// and subject and the pull position), their items (`items.hpp`: `TeamItemRow`, `RemoteItem`,
// `row_to_item`, `items`, `item`, `store_remote` (the signed 64-bit range checked before the
// write), `write_local`, which keeps revision, seq, key epoch and failure, `PulledItems`, `item`
// and `store_remote` prepared once for a pulled page), inventory links (`links.hpp`:
// `link_inventory`, `links_of`, `linked_server`), this device's member keys (`member_keys.hpp`:
// `OrgMemberKey`, `member_key`, `save_member_key`, which keeps the first creation time); every
// function on the caller's locked connection, none opening a transaction; other people's account
// keys pinned on first use and trusted once verified (`pins.hpp`: `AccountPin` with
// `changed_fingerprint` computed on read and its JSON form, `PinError` with its four texts,
// `verify_pin` (the Verify step's local write), `decode_key` (strict padded Base64, 32 bytes, not
// all zero), `fingerprint_of`, `fingerprint_symbols` (I and L read as 1, O as 0), `pin`, `pins`,
// `row_to_pin`, `trust_key`, the one check before another person's key is used, and `pinned_key`,
// which never reads a pending change); `team_inventory::after_local_edit`, which every writer of
// stored profiles calls under the lock, inside the transaction of its own change (one commit for
// the profile and its shared entries), and which forwards to the hook `set_edit_hook` sets (team
// server access's `install()`; none: a no-op).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_store {

struct ManagedBy {
    std::optional<std::string> org_id;
    std::string grant_id;
};

// The organisation and grant of a server granted by an organisation, or none for an ordinary
// (or unknown) server.
Result<std::optional<ManagedBy>> managed_by(sqlite::Connection& c, std::string_view server_id);
// (server id, organisation grant id) of every server an organisation grant put here, in the
// database's order.
Result<std::vector<std::pair<std::string, std::string>>> managed_servers(sqlite::Connection& c);

}  // namespace klv::team_store

namespace klv::team_inventory {

// What after_local_edit forwards to; it runs on the caller's locked connection and never fails.
using EditHook = void (*)(sqlite::Connection& c, std::string_view server_id);
// Set once by team server access at start-up (and by tests); none makes after_local_edit a no-op.
void set_edit_hook(EditHook hook);

// Tells the organisation inventory entries linked to a local profile that it was edited here.
// Called by every writer of stored profiles with the lock held, right after the change; it does
// nothing until team server access installed its hook, and it never throws.
void after_local_edit(sqlite::Connection& c, std::string_view server_id);

}  // namespace klv::team_inventory
