#pragma once
// The items of the team vaults as this device holds them: the readable JSON body of each item,
// its position on the service and whether a local change waits for upload. The caller holds the
// connection's lock; nothing here opens a transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_store {

struct TeamItemRow {
    std::string vault_id;
    std::string item_id;
    std::string kind;
    std::uint64_t revision = 0;
    std::uint64_t seq = 0;  // the sealed write sequence number of the item's last upload
    std::uint32_t key_epoch = 0;
    bool deleted = false;
    std::optional<std::string> body;
    bool dirty = false;
    std::optional<std::string> failure;
    bool operator==(const TeamItemRow&) const = default;
};

// An item as pulled from the service.
struct RemoteItem {
    std::string vault_id;
    std::string item_id;
    std::string kind;
    std::uint64_t revision = 0;
    std::uint64_t seq = 0;
    std::uint32_t key_epoch = 0;
    bool deleted = false;
    std::optional<std::string> body;
};

// Columns by position: vault_id, item_id, kind, revision, seq, key_epoch, deleted, body, dirty,
// failure. Negative counters read as 0; a null in a plain text column fails.
Result<TeamItemRow> row_to_item(const sqlite::Statement& row);

// A vault's rows by item id, tombstones and rows without a body included.
Result<std::vector<TeamItemRow>> items(sqlite::Connection& c, std::string_view vault_id);
Result<std::optional<TeamItemRow>> item(sqlite::Connection& c, std::string_view vault_id,
                                        std::string_view item_id);

// Stores a pulled item as received; it replaces a pending local change of the same item and
// clears any failure. A revision or seq above the signed 64-bit range is refused unwritten.
Status store_remote(sqlite::Connection& c, const RemoteItem& item);

// A local change waiting for upload. The revision, seq and key epoch the change is based on, and
// any failure, stay as they are. Checks nothing: the validating writer is team sync's.
Status write_local(sqlite::Connection& c, std::string_view vault_id, std::string_view item_id,
                   std::string_view kind, bool deleted, const std::optional<std::string>& body);

// `item` and `store_remote` with their statements prepared once, for the many changes of one
// pulled page on one connection; the connection outlives it.
class PulledItems {
  public:
    static Result<PulledItems> prepare(sqlite::Connection& c);
    Result<std::optional<TeamItemRow>> item(std::string_view vault_id, std::string_view item_id);
    Status store_remote(const RemoteItem& item);

  private:
    PulledItems(sqlite::Statement find, sqlite::Statement store)
        : find_(std::move(find)), store_(std::move(store)) {}
    sqlite::Statement find_, store_;
};

}  // namespace klv::team_store
