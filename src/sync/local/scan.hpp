#pragma once
// The scan of local changes: every synced table compared with its item mappings in one
// savepoint, before a sync pass pulls and pushes. New rows get mappings (a server's credential,
// jump host and route the ids derived from the server's item id, which every device derives
// alike), changed rows are marked dirty, vanished rows become tombstones, and the key files that
// rows refer to are reconciled by fingerprint. Rows granted by an organisation are not synced.
// Identities, and routes with the clean-up of legacy jump host rows, are scanned only while the
// identity gate shares them. The first error rolls the whole scan back and is returned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_local {

// The number of changes recorded.
Result<std::uint64_t> scan(sqlite::Connection& c, const std::filesystem::path& keys_dir);

// The steps of the scan, on its prepared mapping statements.
// One kind's pass over the (local id, update text) rows of `query`, fixed program text.
Result<std::uint64_t> reconcile(sync_store::MappingStatements& m, sync_store::ItemKind kind,
                                std::string_view query);
// A new mapping: the derived id for a server's credential, jump host and route while the server
// has a live mapping (reviving a tombstone that holds it), else a fresh id.
Status create_mapping(sync_store::MappingStatements& m, sync_store::ItemKind kind,
                      std::string_view local_id, const std::optional<std::string>& update_text);
// The id every device derives for a server's credential, jump host or route item.
std::string derived_item_id(sync_store::ItemKind kind, std::string_view server_item_id);
Result<std::uint64_t> reconcile_keys(sync_store::MappingStatements& m,
                                     const std::filesystem::path& keys_dir);
// Marks the mappings of the rows that use the key dirty; how many clean ones turned dirty.
Result<std::uint64_t> mark_key_users_dirty(sync_store::MappingStatements& m,
                                           std::string_view key_path);

}  // namespace klv::sync_local
