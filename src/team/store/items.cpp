#include "team/store/items.hpp"

#include <limits>

#include "base/time.hpp"
#include "base/try.hpp"

namespace klv::team_store {

namespace {

constexpr std::string_view kColumns =
    "vault_id, item_id, kind, revision, seq, key_epoch, deleted, body, dirty, failure";

Result<std::string> required_text(const sqlite::Statement& row, int column, std::string_view name) {
    if (row.is_null(column))
        return fail("team item column " + std::string(name) + " is unexpectedly null");
    return row.column_text(column);
}

std::uint64_t unsigned_of(std::int64_t v) {
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

Result<std::int64_t> signed_of(std::uint64_t v, std::string_view name) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("team item " + std::string(name) + " does not fit a signed 64-bit integer");
    return static_cast<std::int64_t>(v);
}

}  // namespace

Result<TeamItemRow> row_to_item(const sqlite::Statement& row) {
    if (row.column_count() < 10) return fail("a team item row has too few columns");
    TeamItemRow r;
    r.vault_id = KLV_TRY(required_text(row, 0, "vault_id"));
    r.item_id = KLV_TRY(required_text(row, 1, "item_id"));
    r.kind = KLV_TRY(required_text(row, 2, "kind"));
    r.revision = unsigned_of(row.column_int64(3));
    r.seq = unsigned_of(row.column_int64(4));
    const std::int64_t epoch = row.column_int64(5);
    if (epoch < 0 || epoch > std::numeric_limits<std::uint32_t>::max())
        return fail("team item key epoch out of range");
    r.key_epoch = static_cast<std::uint32_t>(epoch);
    r.deleted = row.column_int64(6) != 0;
    r.body = row.column_optional_text(7);
    r.dirty = row.column_int64(8) != 0;
    r.failure = row.column_optional_text(9);
    return r;
}

Result<std::vector<TeamItemRow>> items(sqlite::Connection& c, std::string_view vault_id) {
    auto stmt = KLV_TRY(c.prepare("SELECT " + std::string(kColumns) +
                                  " FROM team_vault_items WHERE vault_id = ?1 ORDER BY item_id"));
    KLV_TRY(stmt.bind(1, vault_id));
    std::vector<TeamItemRow> out;
    for (;;) {
        if (!KLV_TRY(stmt.step())) break;
        out.push_back(KLV_TRY(row_to_item(stmt)));
    }
    return out;
}

namespace {

Result<sqlite::Statement> prepare_find(sqlite::Connection& c) {
    return c.prepare("SELECT " + std::string(kColumns) +
                     " FROM team_vault_items WHERE vault_id = ?1 AND item_id = ?2");
}

Result<std::optional<TeamItemRow>> find(sqlite::Statement& stmt, std::string_view vault_id,
                                        std::string_view item_id) {
    KLV_TRY(stmt.bind(1, vault_id));
    KLV_TRY(stmt.bind(2, item_id));
    if (!KLV_TRY(stmt.step())) return std::optional<TeamItemRow>{};
    return std::optional<TeamItemRow>{KLV_TRY(row_to_item(stmt))};
}

Result<sqlite::Statement> prepare_store(sqlite::Connection& c) {
    return c.prepare(
        "INSERT INTO team_vault_items (vault_id, item_id, kind, revision, seq, key_epoch, "
        "deleted, body, dirty, failure, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, NULL, ?9) "
        "ON CONFLICT (vault_id, item_id) DO UPDATE SET kind = excluded.kind, "
        "revision = excluded.revision, seq = excluded.seq, key_epoch = excluded.key_epoch, "
        "deleted = excluded.deleted, body = excluded.body, dirty = 0, failure = NULL, "
        "updated_at = excluded.updated_at");
}

Status store(sqlite::Statement& stmt, const RemoteItem& item) {
    const std::int64_t revision = KLV_TRY(signed_of(item.revision, "revision"));
    const std::int64_t seq = KLV_TRY(signed_of(item.seq, "seq"));
    KLV_TRY(stmt.bind(1, item.vault_id));
    KLV_TRY(stmt.bind(2, item.item_id));
    KLV_TRY(stmt.bind(3, item.kind));
    KLV_TRY(stmt.bind(4, revision));
    KLV_TRY(stmt.bind(5, seq));
    KLV_TRY(stmt.bind(6, static_cast<std::int64_t>(item.key_epoch)));
    KLV_TRY(stmt.bind(7, item.deleted ? 1 : 0));
    KLV_TRY(stmt.bind(8, item.body));
    KLV_TRY(stmt.bind(9, time::store_now()));
    return stmt.run();
}

}  // namespace

Result<std::optional<TeamItemRow>> item(sqlite::Connection& c, std::string_view vault_id,
                                        std::string_view item_id) {
    auto stmt = KLV_TRY(prepare_find(c));
    return find(stmt, vault_id, item_id);
}

Status store_remote(sqlite::Connection& c, const RemoteItem& item) {
    auto stmt = KLV_TRY(prepare_store(c));
    return store(stmt, item);
}

Status write_local(sqlite::Connection& c, std::string_view vault_id, std::string_view item_id,
                   std::string_view kind, bool deleted, const std::optional<std::string>& body) {
    auto stmt = KLV_TRY(c.prepare(
        "INSERT INTO team_vault_items (vault_id, item_id, kind, deleted, body, dirty, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6) "
        "ON CONFLICT (vault_id, item_id) DO UPDATE SET kind = excluded.kind, "
        "deleted = excluded.deleted, body = excluded.body, dirty = 1, "
        "updated_at = excluded.updated_at"));
    KLV_TRY(stmt.bind(1, vault_id));
    KLV_TRY(stmt.bind(2, item_id));
    KLV_TRY(stmt.bind(3, kind));
    KLV_TRY(stmt.bind(4, deleted ? 1 : 0));
    KLV_TRY(stmt.bind(5, body));
    KLV_TRY(stmt.bind(6, time::store_now()));
    return stmt.run();
}

Result<PulledItems> PulledItems::prepare(sqlite::Connection& c) {
    auto found = KLV_TRY(prepare_find(c));
    auto stored = KLV_TRY(prepare_store(c));
    return PulledItems(std::move(found), std::move(stored));
}

Result<std::optional<TeamItemRow>> PulledItems::item(std::string_view vault_id,
                                                     std::string_view item_id) {
    KLV_TRY(find_.reset());
    return find(find_, vault_id, item_id);
}

Status PulledItems::store_remote(const RemoteItem& item) {
    KLV_TRY(store_.reset());
    return store(store_, item);
}

}  // namespace klv::team_store
