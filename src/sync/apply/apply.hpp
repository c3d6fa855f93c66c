#pragma once
// One received and decrypted item turned into changes of the local tables, inside the engine's
// savepoint: which local row it stands for (its mapping's, or an unmapped row already holding
// the same record), whether a local edit not pushed yet would be overwritten (then a conflict
// copy keeps it), what a tombstone deletes and which effects wait for the commit, and the write.
//
// Module klv_sync_apply (src/sync/apply/): the apply side of personal sync (`sync_local::`): the
// effects outside the database (`side_effects.hpp`, `keyring_work.hpp`), writing rows from items
// (`upsert.hpp`), conflict copies (`conflict_copy.hpp`) and the apply of one item (`apply.hpp`);
// right after tunnels because it needs `proxy_tunnel`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "inventory/jump_host.hpp"
#include "store/sqlite.hpp"
#include "sync/apply/conflict_copy.hpp"
#include "sync/apply/side_effects.hpp"
#include "sync/apply/upsert.hpp"
#include "sync/items/item_plaintext.hpp"

namespace klv::sync_local {

inline constexpr std::string_view kKindMismatch = "item type does not match the known item";
inline constexpr std::string_view kIdentityPasswordUnread =
    "the password of an identity changed here could not be read yet";

Result<ApplyOutcome> apply(ApplyContext& ctx, std::string_view item_id,
                           const sync_items::ItemPlaintext& item, SideEffects& effects);

// The smallest id of an unmapped local row holding the same record; servers granted by an
// organisation never match.
Result<std::optional<std::string>> matching_local_row(sqlite::Connection& c,
                                                      const sync_items::ItemData& data);
// Whether the file at the path holds the same private key as the key item's local file.
Result<bool> same_key_file(sqlite::Connection& c, std::string_view path, std::string_view key_item);
Result<bool> same_route(sqlite::Connection& c, const jump_host::JumpHostConfig& local,
                        const sync_items::JumpHostData& incoming,
                        std::string_view incoming_key_path);
// The item ids of the server's hops in order; none when a hop server has no live mapping.
Result<std::optional<std::vector<std::string>>> route_hop_items(sqlite::Connection& c,
                                                                std::string_view server_id);

}  // namespace klv::sync_local
