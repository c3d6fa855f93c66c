#include "store/settings/app_lock_flag.hpp"

namespace klv::app_lock {

Status ensure_flag_table(database::Connection& connection) {
    return connection.exec(
        "CREATE TABLE IF NOT EXISTS app_lock_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

Status store_configured_flag(database::Connection& connection, bool configured) {
    if (auto st = ensure_flag_table(connection); !st) return st;
    auto stmt =
        connection.prepare(configured ? "INSERT INTO app_lock_meta (key, value) VALUES (?1, '1')\n"
                                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value"
                                      : "DELETE FROM app_lock_meta WHERE key = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind(1, kConfiguredKey); !st) return st;
    return stmt->run();
}

Result<bool> load_configured_flag(database::Connection& connection) {
    if (auto st = ensure_flag_table(connection); !st) return std::unexpected(std::move(st.error()));
    auto stmt = connection.prepare("SELECT value FROM app_lock_meta WHERE key = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind(1, kConfiguredKey); !st) return std::unexpected(std::move(st.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row && !stmt->is_null(0) && stmt->column_text(0) == "1";
}

}  // namespace klv::app_lock
