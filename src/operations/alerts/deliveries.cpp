#include "operations/alerts/deliveries.hpp"

#include <algorithm>

#include "base/try.hpp"

namespace klv::operations::alerts {

namespace {

AlertDelivery row_delivery(const sqlite::Statement& row) {
    AlertDelivery d;
    d.alert_id = row.column_text(0);
    d.channel = row.column_text(1);
    d.ok = row.column_int64(2) != 0;
    d.detail = row.column_optional_text(3);
    d.at = row.column_text(4);
    return d;
}

}  // namespace

Status record_delivery(sqlite::Connection& c, const AlertDelivery& d) {
    auto stmt = KLV_TRY(
        c.prepare("INSERT OR REPLACE INTO alert_deliveries (alert_id, channel, ok, detail, at)\n"
                  "SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM operator_alerts WHERE "
                  "id = ?1)"));
    KLV_TRY(stmt.bind(1, d.alert_id));
    KLV_TRY(stmt.bind(2, d.channel));
    KLV_TRY(stmt.bind(3, std::int64_t(d.ok ? 1 : 0)));
    KLV_TRY(stmt.bind(4, d.detail));
    KLV_TRY(stmt.bind(5, d.at));
    return stmt.run();
}

Result<std::vector<AlertDelivery>> alert_deliveries(sqlite::Connection& c, std::int64_t limit) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT d.alert_id, d.channel, d.ok, d.detail, d.at FROM alert_deliveries d\n"
                  "JOIN (SELECT id FROM operator_alerts ORDER BY COALESCE(last_seen_at, fired_at) "
                  "DESC LIMIT ?1) a ON a.id = d.alert_id\n"
                  "ORDER BY d.alert_id, d.channel"));
    KLV_TRY(stmt.bind(1, std::clamp<std::int64_t>(limit, 1, 1000)));
    std::vector<AlertDelivery> out;
    while (KLV_TRY(stmt.step()))
        out.push_back(row_delivery(stmt));
    return out;
}

Result<std::vector<AlertDelivery>> last_failures(sqlite::Connection& c) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT alert_id, channel, ok, detail, at FROM alert_deliveries d WHERE ok = 0 "
                  "AND at = (SELECT MAX(at) FROM alert_deliveries e WHERE e.ok = 0 AND e.channel "
                  "= d.channel) GROUP BY channel ORDER BY channel"));
    std::vector<AlertDelivery> out;
    while (KLV_TRY(stmt.step()))
        out.push_back(row_delivery(stmt));
    return out;
}

}  // namespace klv::operations::alerts
