#include "team/store/member_keys.hpp"

#include "base/time.hpp"
#include "base/try.hpp"

namespace klv::team_store {

Result<std::optional<OrgMemberKey>> member_key(sqlite::Connection& c, std::string_view org_id) {
    auto stmt = KLV_TRY(c.prepare(
        "SELECT org_id, key_item_id, key_path, public_key, fingerprint, published_fingerprint "
        "FROM org_member_keys WHERE org_id = ?1"));
    KLV_TRY(stmt.bind(1, org_id));
    if (!KLV_TRY(stmt.step())) return std::optional<OrgMemberKey>{};
    for (int i = 0; i < 5; ++i)
        if (stmt.is_null(i)) return fail("a member key column is unexpectedly null");
    return std::optional<OrgMemberKey>{
        OrgMemberKey{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                     stmt.column_text(3), stmt.column_text(4), stmt.column_optional_text(5)}};
}

Status save_member_key(sqlite::Connection& c, const OrgMemberKey& key) {
    auto stmt = KLV_TRY(c.prepare(
        "INSERT INTO org_member_keys (org_id, key_item_id, key_path, public_key, fingerprint, "
        "published_fingerprint, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT (org_id) DO UPDATE SET key_item_id = excluded.key_item_id, "
        "key_path = excluded.key_path, public_key = excluded.public_key, "
        "fingerprint = excluded.fingerprint, "
        "published_fingerprint = excluded.published_fingerprint"));
    KLV_TRY(stmt.bind(1, key.org_id));
    KLV_TRY(stmt.bind(2, key.key_item_id));
    KLV_TRY(stmt.bind(3, key.key_path));
    KLV_TRY(stmt.bind(4, key.public_key));
    KLV_TRY(stmt.bind(5, key.fingerprint));
    KLV_TRY(stmt.bind(6, key.published_fingerprint));
    KLV_TRY(stmt.bind(7, time::store_now()));
    return stmt.run();
}

}  // namespace klv::team_store
