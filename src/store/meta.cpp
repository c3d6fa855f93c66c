#include "store/meta.hpp"

#include "base/time.hpp"

namespace klv::database {

namespace {

Result<std::optional<std::string>> get_value(Connection& connection, const char* sql,
                                             std::string_view key) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind(1, key); !st) return std::unexpected(st.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    // A stored empty text is a value, not an absent one.
    return std::optional<std::string>(stmt->column_text(0));
}

Status set_value(Connection& connection, const char* sql, std::string_view key,
                 std::string_view value) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Status st = stmt->bind(1, key);
    if (st) st = stmt->bind(2, value);
    if (st) st = stmt->bind(3, time::store_now());
    if (st) st = stmt->run();
    return st;
}

}  // namespace

Result<std::optional<std::string>> meta_get(Connection& connection, std::string_view key) {
    return get_value(connection, "SELECT value FROM app_meta WHERE key = ?1", key);
}

Status meta_set(Connection& connection, std::string_view key, std::string_view value) {
    // The table's check refuses a value over 4096 characters with its constraint error.
    return set_value(connection,
                     "INSERT INTO app_meta (key, value, updated_at) VALUES (?1, ?2, ?3) ON "
                     "CONFLICT(key) DO UPDATE SET value=excluded.value, "
                     "updated_at=excluded.updated_at",
                     key, value);
}

Result<std::optional<std::string>> commercial_value_get(Connection& connection,
                                                        std::string_view key) {
    return get_value(connection, "SELECT value FROM commercial_state WHERE key = ?1", key);
}

Status commercial_value_set(Connection& connection, std::string_view key, std::string_view value) {
    if (value.size() > kCommercialValueLimit)
        return fail("commercial metadata exceeds storage limits");
    return set_value(connection,
                     "INSERT INTO commercial_state (key, value, updated_at) VALUES (?1, ?2, ?3) ON "
                     "CONFLICT(key) DO UPDATE SET value=excluded.value, "
                     "updated_at=excluded.updated_at",
                     key, value);
}

Status commercial_value_delete(Connection& connection, std::string_view key) {
    auto st = connection.prepare("DELETE FROM commercial_state WHERE key = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto bound = st->bind(1, key); !bound) return bound;
    return st->run();
}

}  // namespace klv::database
