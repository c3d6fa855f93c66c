#include "team/store/vaults.hpp"

#include <limits>

#include "base/time.hpp"
#include "base/try.hpp"

namespace klv::team_store {

namespace {

constexpr std::string_view kColumns =
    "vault_id, org_id, purpose, subject_user_id, role, key_epoch, sealed_vault_key, "
    "sealed_by_user_id, next_sealed_vault_key, next_sealed_by_user_id, cursor, last_sync_at, "
    "last_error";

Result<std::string> required_text(const sqlite::Statement& row, int column, std::string_view name) {
    if (row.is_null(column))
        return fail("team vault column " + std::string(name) + " is unexpectedly null");
    return row.column_text(column);
}

std::optional<std::vector<std::uint8_t>> optional_blob(const sqlite::Statement& row, int column) {
    if (row.is_null(column)) return std::nullopt;
    auto view = row.column_blob_view(column);
    return std::vector<std::uint8_t>(view.begin(), view.end());
}

Result<std::vector<TeamVault>> collect(sqlite::Statement& stmt) {
    std::vector<TeamVault> out;
    for (;;) {
        if (!KLV_TRY(stmt.step())) break;
        out.push_back(KLV_TRY(row_to_vault(stmt)));
    }
    return out;
}

Result<std::optional<TeamVault>> first(sqlite::Statement& stmt) {
    if (!KLV_TRY(stmt.step())) return std::optional<TeamVault>{};
    return std::optional<TeamVault>{KLV_TRY(row_to_vault(stmt))};
}

Status bind_blob(sqlite::Statement& stmt, int index,
                 const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return stmt.bind(index, std::nullopt);
    return stmt.bind_blob(index, *bytes);
}

}  // namespace

Result<TeamVault> row_to_vault(const sqlite::Statement& row) {
    if (row.column_count() < 13) return fail("a team vault row has too few columns");
    TeamVault v;
    v.vault_id = KLV_TRY(required_text(row, 0, "vault_id"));
    v.org_id = KLV_TRY(required_text(row, 1, "org_id"));
    v.purpose = KLV_TRY(required_text(row, 2, "purpose"));
    v.subject_user_id = row.column_optional_text(3);
    v.role = KLV_TRY(required_text(row, 4, "role"));
    const std::int64_t epoch = row.column_int64(5);
    if (epoch < 0 || epoch > std::numeric_limits<std::uint32_t>::max())
        return fail("team vault key epoch out of range");
    v.key_epoch = static_cast<std::uint32_t>(epoch);
    v.sealed_vault_key = optional_blob(row, 6);
    v.sealed_by_user_id = row.column_optional_text(7);
    v.next_sealed_vault_key = optional_blob(row, 8);
    v.next_sealed_by_user_id = row.column_optional_text(9);
    const std::int64_t cursor = row.column_int64(10);
    v.cursor = cursor < 0 ? 0 : static_cast<std::uint64_t>(cursor);
    v.last_sync_at = row.column_optional_text(11);
    v.last_error = row.column_optional_text(12);
    return v;
}

Result<std::vector<TeamVault>> vaults(sqlite::Connection& c) {
    auto stmt = KLV_TRY(c.prepare("SELECT " + std::string(kColumns) +
                                  " FROM team_vault_state ORDER BY org_id, purpose, vault_id"));
    return collect(stmt);
}

Result<std::optional<TeamVault>> vault(sqlite::Connection& c, std::string_view vault_id) {
    auto stmt = KLV_TRY(c.prepare("SELECT " + std::string(kColumns) +
                                  " FROM team_vault_state WHERE vault_id = ?1"));
    KLV_TRY(stmt.bind(1, vault_id));
    return first(stmt);
}

Result<std::optional<TeamVault>> vault_for(sqlite::Connection& c, std::string_view org_id,
                                           std::string_view purpose,
                                           const std::optional<std::string>& subject_user_id) {
    auto stmt = KLV_TRY(c.prepare("SELECT " + std::string(kColumns) +
                                  " FROM team_vault_state WHERE org_id = ?1 AND purpose = ?2 "
                                  "AND subject_user_id IS ?3"));
    KLV_TRY(stmt.bind(1, org_id));
    KLV_TRY(stmt.bind(2, purpose));
    KLV_TRY(stmt.bind(3, subject_user_id));
    return first(stmt);
}

Status upsert_vault(sqlite::Connection& c, const TeamVault& v) {
    auto stmt = KLV_TRY(c.prepare(
        "INSERT INTO team_vault_state (vault_id, org_id, purpose, subject_user_id, role, "
        "key_epoch, sealed_vault_key, sealed_by_user_id, next_sealed_vault_key, "
        "next_sealed_by_user_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT (vault_id) DO UPDATE SET role = excluded.role, key_epoch = "
        "excluded.key_epoch, "
        "sealed_vault_key = excluded.sealed_vault_key, "
        "sealed_by_user_id = excluded.sealed_by_user_id, "
        "next_sealed_vault_key = excluded.next_sealed_vault_key, "
        "next_sealed_by_user_id = excluded.next_sealed_by_user_id, "
        "updated_at = excluded.updated_at"));
    KLV_TRY(stmt.bind(1, v.vault_id));
    KLV_TRY(stmt.bind(2, v.org_id));
    KLV_TRY(stmt.bind(3, v.purpose));
    KLV_TRY(stmt.bind(4, v.subject_user_id));
    KLV_TRY(stmt.bind(5, v.role));
    KLV_TRY(stmt.bind(6, static_cast<std::int64_t>(v.key_epoch)));
    KLV_TRY(bind_blob(stmt, 7, v.sealed_vault_key));
    KLV_TRY(stmt.bind(8, v.sealed_by_user_id));
    KLV_TRY(bind_blob(stmt, 9, v.next_sealed_vault_key));
    KLV_TRY(stmt.bind(10, v.next_sealed_by_user_id));
    KLV_TRY(stmt.bind(11, time::store_now()));
    return stmt.run();
}

}  // namespace klv::team_store
