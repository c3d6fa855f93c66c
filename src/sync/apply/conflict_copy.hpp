#pragma once
// Conflict copies: when an item arrives for a row changed here and not pushed yet, and the two
// differ, the incoming version takes the row and the local version is kept as a new ordinary row
// whose name ends in " (conflict copy)". It has no mapping, so the next scan gives it an item of
// its own and every device sees both versions. Also the questions apply asks about a server's
// dependent rows (credential, jump host, route).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "sync/apply/side_effects.hpp"
#include "sync/apply/upsert.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_local {

inline constexpr std::string_view kConflictSuffix = " (conflict copy)";
inline constexpr std::size_t kIdentityNameLimit = 100;
inline constexpr std::size_t kSnippetLabelLimit = 80;

// The text (cut to the limit less the suffix, counted in characters) followed by the suffix;
// a text that already ends in the suffix gets it once.
std::string with_suffix(std::string_view text, std::optional<std::size_t> limit);

// Whether a copy was made.
Result<bool> conflict_copy(sqlite::Connection& c, const KeyringReads* reads,
                           sync_store::ItemKind kind, std::string_view local_id,
                           SideEffects& effects);

// Whether the server has a row of that dependent kind (any kind but credential and jump host is
// asked as a route).
Result<bool> held(sqlite::Connection& c, sync_store::ItemKind kind, std::string_view server_id);
// Held, and no mapping names it.
Result<bool> unsynced(sqlite::Connection& c, sync_store::ItemKind kind, std::string_view server_id);
// Held, and holding a change not pushed yet.
Result<bool> unpushed(sqlite::Connection& c, sync_store::ItemKind kind, std::string_view server_id);
// After a server was copied: removes its dependent rows that sync does not know about (the copy
// holds them now).
Status drop_unsynced_own(sqlite::Connection& c, std::string_view server_id, SideEffects& effects);

}  // namespace klv::sync_local
