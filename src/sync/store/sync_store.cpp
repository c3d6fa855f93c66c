#include "sync/store/sync_store.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "store/upgrade_steps.hpp"

namespace klv::sync_store {
namespace {

struct KindRow {
    ItemKind kind;
    std::string_view type;
    std::string_view table;
};
constexpr std::array<KindRow, 8> kKinds = {{
    {ItemKind::SshKey, "ssh_key", "ssh_keys"},
    {ItemKind::Identity, "identity", "identities"},
    {ItemKind::Server, "server", "servers"},
    {ItemKind::Credential, "credential", "credentials"},
    {ItemKind::JumpHost, "jump_host", "jump_hosts"},
    {ItemKind::ServerRoute, "server_route", "server_route_hops"},
    {ItemKind::Snippet, "snippet", "command_snippets"},
    {ItemKind::Runbook, "runbook", "runbooks"},
}};

constexpr std::uint64_t kStoredMax =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Status bind_one(sqlite::Statement& st, int i, std::string_view v) {
    return st.bind(i, v);
}
Status bind_one(sqlite::Statement& st, int i, const std::string& v) {
    return st.bind(i, std::string_view(v));
}
Status bind_one(sqlite::Statement& st, int i, std::int64_t v) {
    return st.bind(i, v);
}
Status bind_one(sqlite::Statement& st, int i, const std::optional<std::string>& v) {
    return st.bind(i, v);
}
Status bind_one(sqlite::Statement& st, int i, const std::vector<std::uint8_t>& v) {
    return st.bind_blob(i, v);
}

template <class... A>
Status bind_all(sqlite::Statement& st, const A&... args) {
    int i = 0;
    Status ok;
    ((ok ? (ok = bind_one(st, ++i, args), 0) : 0), ...);
    return ok;
}

template <class... A>
Result<sqlite::Statement> prepare(Connection& c, std::string_view sql, const A&... args) {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto ok = bind_all(*st, args...); !ok) return std::unexpected(std::move(ok.error()));
    return st;
}

// The statements of the mapping operations, shared by the one-off functions and the prepared
// set of MappingStatements.
std::string mapping_sql() {
    return fmt::format("SELECT {} FROM sync_items WHERE item_id = ?1", kMappingColumns);
}
std::string for_local_sql() {
    return fmt::format("SELECT {} FROM sync_items WHERE local_table = ?1 AND local_id = ?2",
                       kMappingColumns);
}
constexpr std::string_view kCreateWithIdSql =
    "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, change_seq, "
    "updated_at) VALUES (?1, ?2, ?3, 0, 1, 1, ?4)";
constexpr std::string_view kCreateSql =
    "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, change_seq, "
    "local_updated_at, updated_at) VALUES (?1, ?2, ?3, 0, 1, 1, ?4, ?5)";
constexpr std::string_view kMarkDirtySql =
    "UPDATE sync_items SET dirty = 1, change_seq = change_seq + 1, updated_at = ?3 WHERE "
    "local_table = ?1 AND local_id = ?2 AND deleted = 0";
constexpr std::string_view kForgetUnpushedSql =
    "DELETE FROM sync_items WHERE item_id = ?1 AND revision = 0";
constexpr std::string_view kTombstoneSql =
    "UPDATE sync_items SET deleted = 1, dirty = 1, local_id = NULL, pending = 0, ciphertext = "
    "NULL, change_seq = change_seq + 1, updated_at = ?2 WHERE item_id = ?1";
constexpr std::string_view kReviveSql =
    "UPDATE sync_items SET local_id = ?2, deleted = 0, dirty = 1, local_updated_at = NULL, "
    "change_seq = change_seq + 1, updated_at = ?3 WHERE item_id = ?1 AND deleted = 1 AND "
    "pending = 0";
constexpr std::string_view kSetUpdatedAtSql =
    "UPDATE sync_items SET local_updated_at = ?2 WHERE item_id = ?1";

template <class... A>
Status run(Connection& c, std::string_view sql, const A&... args) {
    auto st = KLV_TRY(prepare(c, sql, args...));
    return st.run();
}

// The number of rows the last statement changed.
int changes(Connection& c) {
    return sqlite3_changes(c.handle());
}

std::optional<std::vector<std::uint8_t>> optional_blob(const sqlite::Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    auto v = st.column_blob_view(col);
    return std::vector<std::uint8_t>(v.begin(), v.end());
}
std::uint64_t non_negative(std::int64_t v) {
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

Result<std::vector<Mapping>> read_mappings(sqlite::Statement& st) {
    std::vector<Mapping> out;
    for (;;) {
        bool more = KLV_TRY(st.step());
        if (!more) return out;
        auto m = KLV_TRY(row_to_mapping(st));
        out.push_back(std::move(m));
    }
}

Result<std::optional<Mapping>> read_one(sqlite::Statement& st) {
    bool more = KLV_TRY(st.step());
    if (!more) return std::optional<Mapping>{};
    auto m = KLV_TRY(row_to_mapping(st));
    return std::optional<Mapping>(std::move(m));
}

Status check_revision(std::uint64_t revision) {
    if (revision > kStoredMax) return fail("revision out of range");
    return {};
}

}  // namespace

std::string_view type_name(ItemKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].type;
}
std::string_view local_table(ItemKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].table;
}

std::optional<ItemKind> from_type_name(std::string_view name) {
    for (const auto& k : kKinds)
        if (k.type == name) return k.kind;
    return std::nullopt;
}
std::optional<ItemKind> from_local_table(std::string_view table) {
    for (const auto& k : kKinds)
        if (k.table == table) return k.kind;
    return std::nullopt;
}

std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < limit) {
        std::size_t len = utf8::sequence_length(text, i);
        i += len == 0 ? 1 : len;
        ++n;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

Status migrate(Connection& c) {
    return database::upgrades::sync_store(c);
}
Status migrate_replay_guard(Connection& c) {
    return database::upgrades::sync_replay_guard(c);
}

// --- state ----------------------------------------------------------------------------------

std::optional<Binding> SyncState::binding() const {
    if (!user_id || !vault_id || !key_epoch || !public_key || !sealed_vault_key)
        return std::nullopt;
    return Binding{*user_id, *vault_id, *key_epoch, *public_key, *sealed_vault_key};
}

Status ensure_state_row(Connection& c) {
    return run(c,
               "INSERT INTO sync_state (singleton_id, updated_at) VALUES (1, ?1) "
               "ON CONFLICT(singleton_id) DO NOTHING",
               time::store_now());
}

Result<SyncState> state(Connection& c) {
    KLV_TRY(ensure_state_row(c));
    auto read = [&]() -> Result<SyncState> {
        auto st =
            KLV_TRY(prepare(c,
                            "SELECT user_id, vault_id, key_epoch, public_key, sealed_vault_key, "
                            "cursor, enabled, opted_out, last_sync_at, last_error FROM "
                            "sync_state WHERE singleton_id = 1"));
        bool row = KLV_TRY(st.step());
        if (!row) return fail("no sync state row");
        SyncState s;
        s.user_id = st.column_optional_text(0);
        s.vault_id = st.column_optional_text(1);
        if (!st.is_null(2)) s.key_epoch = static_cast<std::uint32_t>(st.column_int64(2));
        s.public_key = st.column_optional_text(3);
        s.sealed_vault_key = optional_blob(st, 4);
        s.cursor = non_negative(st.column_int64(5));
        s.enabled = st.column_int64(6) != 0;
        s.opted_out = st.column_int64(7) != 0;
        s.last_sync_at = st.column_optional_text(8);
        s.last_error = st.column_optional_text(9);
        return s;
    };
    auto s = read();
    if (!s) return std::unexpected(s.error().context("failed to read sync state"));
    return s;
}

Status bind(Connection& c, const Binding& b) {
    auto tx = KLV_TRY(sqlite::Transaction::begin(c));
    auto current = KLV_TRY(state(c));
    if (current.user_id != b.user_id || current.vault_id != b.vault_id) {
        KLV_TRY(run(c, "DELETE FROM sync_items"));
        KLV_TRY(run(c, "DELETE FROM sync_failures"));
        KLV_TRY(
            run(c, "UPDATE sync_state SET cursor = 0, last_sync_at = NULL WHERE singleton_id = 1"));
    }
    KLV_TRY(
        run(c,
            "UPDATE sync_state SET user_id = ?1, vault_id = ?2, key_epoch = ?3, public_key = ?4, "
            "sealed_vault_key = ?5, enabled = 1, opted_out = 0, last_error = NULL, "
            "updated_at = ?6 WHERE singleton_id = 1",
            b.user_id, b.vault_id, static_cast<std::int64_t>(b.key_epoch), b.public_key,
            b.sealed_vault_key, time::store_now()));
    return tx.commit();
}

Result<std::uint64_t> dirty_count(Connection& c) {
    auto n = KLV_TRY(c.query_int64("SELECT COUNT(*) FROM sync_items WHERE dirty = 1"));
    return non_negative(n);
}

// --- mappings -------------------------------------------------------------------------------

Result<Mapping> row_to_mapping(const sqlite::Statement& st) {
    Mapping m;
    m.item_id = st.column_text(0);
    const std::string table = st.column_text(1);
    auto kind = from_local_table(table);
    if (!kind) return fail(fmt::format("unknown sync table {}", table));
    m.kind = *kind;
    m.local_id = st.column_optional_text(2);
    m.revision = non_negative(st.column_int64(3));
    m.dirty = st.column_int64(4) != 0;
    m.deleted = st.column_int64(5) != 0;
    m.change_seq = st.column_int64(6);
    m.local_updated_at = st.column_optional_text(7);
    m.pending = st.column_int64(8) != 0;
    m.ciphertext = optional_blob(st, 9);
    if (!st.is_null(10)) m.seq = non_negative(st.column_int64(10));
    return m;
}

Result<std::optional<Mapping>> mapping(Connection& c, std::string_view item_id) {
    auto st = KLV_TRY(prepare(c, mapping_sql(), item_id));
    return read_one(st);
}

Result<std::optional<Mapping>> mapping_for_local(Connection& c, ItemKind kind,
                                                 std::string_view local_id) {
    auto st = KLV_TRY(prepare(c, for_local_sql(), local_table(kind), local_id));
    return read_one(st);
}

Result<std::vector<Mapping>> mappings_of(Connection& c, ItemKind kind) {
    auto st = KLV_TRY(prepare(c,
                              fmt::format("SELECT {} FROM sync_items WHERE local_table = ?1 "
                                          "ORDER BY item_id",
                                          kMappingColumns),
                              local_table(kind)));
    return read_mappings(st);
}

Result<std::vector<Mapping>> dirty_items(Connection& c) {
    auto st = KLV_TRY(prepare(c, fmt::format("SELECT {} FROM sync_items WHERE dirty = 1 ORDER BY "
                                             "updated_at, item_id",
                                             kMappingColumns)));
    return read_mappings(st);
}

Status create_local_mapping_with_id(Connection& c, ItemKind kind, std::string_view item_id,
                                    std::string_view local_id) {
    return run(c, kCreateWithIdSql, item_id, local_table(kind), local_id, time::store_now());
}

Result<std::string> create_local_mapping(Connection& c, ItemKind kind, std::string_view local_id,
                                         const std::optional<std::string>& update_text) {
    std::string id = uuid_v4();
    KLV_TRY(run(c, kCreateSql, id, local_table(kind), local_id, update_text, time::store_now()));
    return id;
}

Result<bool> mark_dirty(Connection& c, ItemKind kind, std::string_view local_id) {
    KLV_TRY(run(c, kMarkDirtySql, local_table(kind), local_id, time::store_now()));
    return changes(c) > 0;
}

Status mark_local_deleted(Connection& c, std::string_view item_id) {
    KLV_TRY(run(c, kForgetUnpushedSql, item_id));
    return run(c, kTombstoneSql, item_id, time::store_now());
}

Result<bool> revive(Connection& c, std::string_view item_id, std::string_view local_id) {
    KLV_TRY(run(c, kReviveSql, item_id, local_id, time::store_now()));
    return changes(c) > 0;
}

Status set_key_unused_since(Connection& c, std::string_view item_id,
                            const std::optional<std::string>& since) {
    return run(c, kSetUpdatedAtSql, item_id, since);
}

Status set_ciphertext(Connection& c, std::string_view item_id,
                      const std::vector<std::uint8_t>& bytes) {
    return run(c, "UPDATE sync_items SET ciphertext = ?2 WHERE item_id = ?1", item_id, bytes);
}

Status raise_seq(Connection& c, std::string_view item_id, std::uint64_t seq) {
    if (seq > kStoredMax) return fail("sequence number out of range");
    return run(c, "UPDATE sync_items SET seq = MAX(COALESCE(seq, 0), ?2) WHERE item_id = ?1",
               item_id, static_cast<std::int64_t>(seq));
}

Result<bool> accepts_revision(Connection& c, std::string_view item_id, std::uint64_t revision) {
    auto m = KLV_TRY(mapping(c, item_id));
    if (!m) return revision > 0;
    return revision > m->revision;
}

Result<TakeOver> take_over(Connection& c, std::string_view item_id, ItemKind kind,
                           std::string_view local_id) {
    auto other = KLV_TRY(mapping_for_local(c, kind, local_id));
    if (!other || other->item_id == item_id) return TakeOver::Free;
    if (other->revision == 0) {
        KLV_TRY(mark_local_deleted(c, other->item_id));
        return TakeOver::Free;
    }
    // Byte order, the shorter first: the smaller id keeps the row on every device.
    if (std::string_view(item_id) < std::string_view(other->item_id)) {
        KLV_TRY(mark_local_deleted(c, other->item_id));
        return TakeOver::Won;
    }
    KLV_TRY(mark_dirty(c, kind, local_id));
    return TakeOver::Lost;
}

Status after_take_over(Connection& c, std::string_view item_id, ItemKind kind,
                       const std::optional<std::string>& local_id, TakeOver claim) {
    switch (claim) {
        case TakeOver::Free:
            return {};
        case TakeOver::Won:
            if (local_id) KLV_TRY(mark_dirty(c, kind, *local_id));
            return {};
        case TakeOver::Lost:
            return mark_local_deleted(c, item_id);
    }
    return {};
}

Status record_remote(Connection& c, std::string_view item_id, ItemKind kind,
                     const std::optional<std::string>& local_id, std::uint64_t revision,
                     const std::optional<std::string>& update_text) {
    KLV_TRY(check_revision(revision));
    bool accepted = KLV_TRY(accepts_revision(c, item_id, revision));
    if (!accepted)
        return fail(fmt::format("refused revision {} of item {}: not above the high-water mark",
                                revision, item_id));
    std::optional<std::string> lid = local_id;
    TakeOver claim = TakeOver::Free;
    if (lid) {
        claim = KLV_TRY(take_over(c, item_id, kind, *lid));
        if (claim == TakeOver::Lost) lid.reset();
    }
    KLV_TRY(run(c,
                "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, deleted, "
                "change_seq, local_updated_at, pending, ciphertext, updated_at) VALUES (?1, ?2, "
                "?3, ?4, 0, ?5, 0, ?6, 0, NULL, ?7) ON CONFLICT(item_id) DO UPDATE SET local_id = "
                "excluded.local_id, revision = excluded.revision, dirty = 0, deleted = "
                "excluded.deleted, local_updated_at = excluded.local_updated_at, pending = 0, "
                "ciphertext = NULL, updated_at = excluded.updated_at",
                item_id, local_table(kind), lid, static_cast<std::int64_t>(revision),
                static_cast<std::int64_t>(lid ? 0 : 1), update_text, time::store_now()));
    return after_take_over(c, item_id, kind, lid, claim);
}

Status set_pending(Connection& c, std::string_view item_id, ItemKind kind, std::uint64_t revision,
                   const std::vector<std::uint8_t>& sealed) {
    KLV_TRY(check_revision(revision));
    return run(c,
               "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, pending, "
               "ciphertext, updated_at) VALUES (?1, ?2, NULL, ?3, 0, 1, ?4, ?5) "
               "ON CONFLICT(item_id) DO UPDATE SET revision = MAX(revision, excluded.revision), "
               "pending = 1, ciphertext = excluded.ciphertext, updated_at = excluded.updated_at",
               item_id, local_table(kind), static_cast<std::int64_t>(revision), sealed,
               time::store_now());
}

Status resolve_pending(Connection& c, std::string_view item_id,
                       const std::optional<std::string>& local_id,
                       const std::optional<std::string>& update_text) {
    auto m = KLV_TRY(mapping(c, item_id));
    if (!m || !m->pending) return {};
    std::optional<std::string> lid = local_id;
    TakeOver claim = TakeOver::Free;
    if (lid) {
        claim = KLV_TRY(take_over(c, item_id, m->kind, *lid));
        if (claim == TakeOver::Lost) lid.reset();
    }
    KLV_TRY(
        run(c,
            "UPDATE sync_items SET pending = 0, ciphertext = NULL, local_id = ?2, deleted = ?3, "
            "dirty = 0, local_updated_at = ?4, updated_at = ?5 WHERE item_id = ?1 AND "
            "pending = 1",
            item_id, lid, static_cast<std::int64_t>(lid ? 0 : 1), update_text, time::store_now()));
    return after_take_over(c, item_id, m->kind, lid, claim);
}

// --- many mapping operations in a row ------------------------------------------------------

namespace {

// Resets a reused statement when the call that ran it returns, so that no read stays open and
// no binding outlives the call.
struct ResetOnReturn {
    sqlite::Statement* st;
    ~ResetOnReturn() { (void)st->reset(); }
};

template <class... A>
Status run_prepared(sqlite::Statement& st, const A&... args) {
    ResetOnReturn done{&st};
    KLV_TRY(bind_all(st, args...));
    return st.run();
}

template <class... A>
Result<std::optional<Mapping>> read_prepared(sqlite::Statement& st, const A&... args) {
    ResetOnReturn done{&st};
    KLV_TRY(bind_all(st, args...));
    return read_one(st);
}

}  // namespace

Result<sqlite::Statement*> MappingStatements::statement(Op op) {
    auto& st = statements_[op];
    if (st.handle()) return &st;
    std::string sql;
    switch (op) {
        case kMapping:
            sql = mapping_sql();
            break;
        case kForLocal:
            sql = for_local_sql();
            break;
        case kCreateWithId:
            sql = kCreateWithIdSql;
            break;
        case kCreate:
            sql = kCreateSql;
            break;
        case kMarkDirty:
            sql = kMarkDirtySql;
            break;
        case kForgetUnpushed:
            sql = kForgetUnpushedSql;
            break;
        case kTombstone:
            sql = kTombstoneSql;
            break;
        case kRevive:
            sql = kReviveSql;
            break;
        case kSetUpdatedAt:
            sql = kSetUpdatedAtSql;
            break;
        case kOps:
            return fail("no such mapping statement");
    }
    st = KLV_TRY(c_->prepare(sql));
    return &st;
}

Result<std::optional<Mapping>> MappingStatements::mapping(std::string_view item_id) {
    return read_prepared(*KLV_TRY(statement(kMapping)), item_id);
}

Result<std::optional<Mapping>> MappingStatements::mapping_for_local(ItemKind kind,
                                                                    std::string_view local_id) {
    return read_prepared(*KLV_TRY(statement(kForLocal)), local_table(kind), local_id);
}

Status MappingStatements::create_local_mapping_with_id(ItemKind kind, std::string_view item_id,
                                                       std::string_view local_id) {
    return run_prepared(*KLV_TRY(statement(kCreateWithId)), item_id, local_table(kind), local_id,
                        time::store_now());
}

Result<std::string> MappingStatements::create_local_mapping(
    ItemKind kind, std::string_view local_id, const std::optional<std::string>& update_text) {
    std::string id = uuid_v4();
    KLV_TRY(run_prepared(*KLV_TRY(statement(kCreate)), id, local_table(kind), local_id, update_text,
                         time::store_now()));
    return id;
}

Result<bool> MappingStatements::mark_dirty(ItemKind kind, std::string_view local_id) {
    KLV_TRY(run_prepared(*KLV_TRY(statement(kMarkDirty)), local_table(kind), local_id,
                         time::store_now()));
    return changes(*c_) > 0;
}

Status MappingStatements::mark_local_deleted(std::string_view item_id) {
    KLV_TRY(run_prepared(*KLV_TRY(statement(kForgetUnpushed)), item_id));
    return run_prepared(*KLV_TRY(statement(kTombstone)), item_id, time::store_now());
}

Result<bool> MappingStatements::revive(std::string_view item_id, std::string_view local_id) {
    KLV_TRY(run_prepared(*KLV_TRY(statement(kRevive)), item_id, local_id, time::store_now()));
    return changes(*c_) > 0;
}

Status MappingStatements::set_local_updated_at(std::string_view item_id, std::string_view text) {
    return run_prepared(*KLV_TRY(statement(kSetUpdatedAt)), item_id, text);
}

// --- failures -------------------------------------------------------------------------------

Status record_failure(Connection& c, std::string_view item_id, std::string_view reason) {
    const std::string now = time::store_now();
    return run(c,
               "INSERT INTO sync_failures (item_id, reason, seen_at, attempts, first_seen_at, "
               "retry_revision) VALUES (?1, ?2, ?3, 1, ?3, NULL) ON CONFLICT(item_id) DO UPDATE "
               "SET reason = excluded.reason, seen_at = excluded.seen_at, attempts = 1, "
               "first_seen_at = excluded.first_seen_at, retry_revision = NULL",
               item_id, first_chars(reason, kFailureReasonLimit), now);
}

Status clear_failure(Connection& c, std::string_view item_id) {
    return run(c, "DELETE FROM sync_failures WHERE item_id = ?1", item_id);
}

Result<std::optional<DeviceFailure>> device_failure(Connection& c, std::string_view item_id,
                                                    std::uint64_t revision) {
    KLV_TRY(check_revision(revision));
    auto st = KLV_TRY(prepare(c,
                              "SELECT attempts, first_seen_at, seen_at FROM sync_failures WHERE "
                              "item_id = ?1 AND retry_revision = ?2",
                              item_id, static_cast<std::int64_t>(revision)));
    bool row = KLV_TRY(st.step());
    if (!row) return std::optional<DeviceFailure>{};
    DeviceFailure f;
    const std::int64_t attempts = st.column_int64(0);
    f.attempts = attempts < 0 ? 0
                 : attempts > std::numeric_limits<std::uint32_t>::max()
                     ? std::numeric_limits<std::uint32_t>::max()
                     : static_cast<std::uint32_t>(attempts);
    f.seen_at = st.column_text(2);
    f.first_seen_at = st.column_optional_text(1).value_or(f.seen_at);
    return std::optional<DeviceFailure>(std::move(f));
}

Result<std::vector<ItemFailure>> failures(Connection& c) {
    auto st = KLV_TRY(prepare(c, R"sql(
SELECT f.item_id, f.reason, f.seen_at, m.local_table, m.local_id,
  CASE m.local_table
    WHEN 'servers' THEN (SELECT name FROM servers WHERE id = m.local_id)
    WHEN 'credentials' THEN (SELECT name FROM servers WHERE id = m.local_id)
    WHEN 'jump_hosts' THEN (SELECT name FROM servers WHERE id = m.local_id)
    WHEN 'command_snippets' THEN (SELECT label FROM command_snippets WHERE id = m.local_id)
    WHEN 'runbooks' THEN (SELECT name FROM runbooks WHERE id = m.local_id)
    WHEN 'identities' THEN (SELECT name FROM identities WHERE id = m.local_id)
  END
FROM sync_failures f LEFT JOIN sync_items m ON m.item_id = f.item_id
ORDER BY f.seen_at DESC, f.item_id ASC LIMIT 100)sql"));
    std::vector<ItemFailure> out;
    for (;;) {
        bool more = KLV_TRY(st.step());
        if (!more) return out;
        ItemFailure f{st.column_text(0), st.column_text(1), st.column_text(2), {}, {}};
        auto table = st.column_optional_text(3);
        auto kind = table ? from_local_table(*table) : std::nullopt;
        if (kind) f.kind = std::string(type_name(*kind));
        if (kind == ItemKind::SshKey) {
            if (auto path = st.column_optional_text(4)) {
                auto slash = path->find_last_of('/');
                std::string leaf = slash == std::string::npos ? *path : path->substr(slash + 1);
                if (!leaf.empty()) f.name = utf8::to_lossy(leaf);
            }
        } else {
            f.name = st.column_optional_text(5);
        }
        out.push_back(std::move(f));
    }
}

ServiceHeldCommits::ServiceHeldCommits(Connection& c) : c_(&c) {
    // 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA: only a level above NORMAL is lowered.
    if (c.in_transaction()) return;
    auto level = c.query_int64("PRAGMA synchronous");
    if (!level || *level <= 1) return;
    if (c.exec("PRAGMA synchronous = NORMAL")) before_ = *level;
}

ServiceHeldCommits::~ServiceHeldCommits() {
    if (!before_) return;
    (void)c_->exec(fmt::format("PRAGMA synchronous = {}", *before_));
}

}  // namespace klv::sync_store
