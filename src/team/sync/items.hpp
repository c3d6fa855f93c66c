#pragma once
// The two item helpers every feature built on team vaults reads and writes through: the readable
// items of one kind in one vault, and a checked local write that the next team pass uploads. The
// caller holds the connection's lock.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/vaults.hpp"

namespace klv::team_sync {

inline constexpr std::string_view kNoVaultKeyYet = "this device does not hold that vault's key yet";
inline constexpr std::string_view kReadOnlyVault = "you can read this vault but not write to it";

// The live items of `kind` in the vault, by item id. Tombstones, rows of other kinds, rows without
// a body and bodies that do not read are passed over; only the database read fails.
Result<std::vector<std::pair<std::string, team_items::TeamItem>>> live_items(
    sqlite::Connection& c, std::string_view vault_id, team_items::TeamItemKind kind);

// Stores the item as a local change of the vault, after checking that this device holds the
// vault, may write this item there and that the vault's purpose admits its kind ("a runbook item
// does not belong in a access vault": the article stays as it is, callers match the text).
Status write_item(sqlite::Connection& c, std::string_view vault_id, std::string_view item_id,
                  const team_items::TeamItem& item);
// The same write for a vault the caller has just read under the same lock: a vault this device
// writes to is not read again (twice, for the vault and for the permission); any other goes
// through the checks above.
Status write_item(sqlite::Connection& c, const team_store::TeamVault& vault,
                  std::string_view item_id, const team_items::TeamItem& item);

}  // namespace klv::team_sync
