#include "team/store/links.hpp"

#include "base/time.hpp"
#include "base/try.hpp"

namespace klv::team_store {

Status link_inventory(sqlite::Connection& c, std::string_view org_id, std::string_view server_ref,
                      std::string_view local_server_id) {
    auto stmt = KLV_TRY(c.prepare(
        "INSERT INTO org_inventory_links (org_id, server_ref, local_server_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (org_id, server_ref) DO UPDATE SET "
        "local_server_id = excluded.local_server_id"));
    KLV_TRY(stmt.bind(1, org_id));
    KLV_TRY(stmt.bind(2, server_ref));
    KLV_TRY(stmt.bind(3, local_server_id));
    KLV_TRY(stmt.bind(4, time::store_now()));
    return stmt.run();
}

Result<std::vector<std::pair<std::string, std::string>>> links_of(
    sqlite::Connection& c, std::string_view local_server_id) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT org_id, server_ref FROM org_inventory_links WHERE local_server_id = ?1 "
                  "ORDER BY org_id, server_ref"));
    KLV_TRY(stmt.bind(1, local_server_id));
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        if (!KLV_TRY(stmt.step())) break;
        if (stmt.is_null(0) || stmt.is_null(1)) return fail("an inventory link column is null");
        out.emplace_back(stmt.column_text(0), stmt.column_text(1));
    }
    return out;
}

Result<std::optional<std::string>> linked_server(sqlite::Connection& c, std::string_view org_id,
                                                 std::string_view server_ref) {
    auto stmt = KLV_TRY(c.prepare(
        "SELECT local_server_id FROM org_inventory_links WHERE org_id = ?1 AND server_ref = ?2"));
    KLV_TRY(stmt.bind(1, org_id));
    KLV_TRY(stmt.bind(2, server_ref));
    if (!KLV_TRY(stmt.step())) return std::optional<std::string>{};
    if (stmt.is_null(0)) return fail("an inventory link column is null");
    return std::optional<std::string>{stmt.column_text(0)};
}

}  // namespace klv::team_store
