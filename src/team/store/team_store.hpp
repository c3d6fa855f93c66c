#pragma once
// Which servers an organisation granted: the organisation and grant recorded on the server row;
// and the hook through which a local edit reaches the organisation's inventory links.
//
// Module klv_team_store (src/team/store/): `team_store::managed_by` (which organisation grant a
// server came from), below the inventory so that route checks can ask it, and `managed_servers`;
// the team vaults this device holds (`vaults.hpp`), their items (`items.hpp`), inventory links
// (`links.hpp`), this device's member keys (`member_keys.hpp`); every function on the caller's
// locked connection, none opening a transaction; other people's account keys pinned on first use
// and trusted once verified (`pins.hpp`); `team_inventory::after_local_edit`, which every writer of
// stored profiles calls under the lock, inside the transaction of its own change (one commit for
// the profile and its shared entries), and which forwards to the hook `set_edit_hook` sets (team
// server access's `install()`; none: a no-op).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::models {
struct Server;
}  // namespace klv::models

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

// One profile an edit wrote: its id and, where the writer holds it, the profile as its row now
// stands (what database::as_written gives; its route is read all the same), which spares the hook
// reading the row back. The profile outlives the call.
struct EditedProfile {
    std::string_view id;
    const models::Server* written = nullptr;
};

// What after_local_edit and after_local_edits forward to; it runs on the caller's locked
// connection and never fails.
using EditHook = void (*)(sqlite::Connection& c, std::span<const EditedProfile> edited);
// Set once by team server access at start-up (and by tests); none makes after_local_edit a no-op.
void set_edit_hook(EditHook hook);

// Tells the organisation inventory entries linked to a local profile that it was edited here.
// Called by every writer of stored profiles with the lock held, right after the change; it does
// nothing until team server access installed its hook, and it never throws.
void after_local_edit(sqlite::Connection& c, std::string_view server_id);
// The same for the profiles of one edit of many, in their order: what they share (an
// organisation's vault) is looked up once.
void after_local_edits(sqlite::Connection& c, std::span<const EditedProfile> edited);

}  // namespace klv::team_inventory
