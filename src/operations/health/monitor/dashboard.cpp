#include "operations/health/monitor/dashboard.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"

namespace klv::dashboard {

namespace {

std::optional<double> number(const sqlite::Statement& s, int column) {
    if (s.is_null(column)) return std::nullopt;
    return s.column_double(column);
}

int rank(std::string_view status) {
    if (status == "critical") return 0;
    if (status == "warning") return 1;
    if (status == "stale") return 2;
    if (status == "unknown") return 3;
    return 4;
}

Result<std::vector<DashboardServer>> server_rows(sqlite::Connection& c,
                                                 std::chrono::system_clock::time_point now) {
    auto stmt = KLV_TRY(c.prepare(
        "SELECT s.id, s.name, s.environment, h.sampled_at, h.cpu_percent, h.mem_percent,\n"
        "       h.max_disk_percent, h.failed_services,\n"
        "       (SELECT COUNT(*) FROM operator_alerts a\n"
        "         WHERE a.server_id = s.id AND a.acknowledged_at IS NULL),\n"
        "       s.group_name\n"
        "  FROM servers s\n"
        "  LEFT JOIN health_history h ON h.id = (\n"
        "       SELECT h2.id FROM health_history h2 WHERE h2.server_id = s.id\n"
        "        ORDER BY h2.sampled_at DESC LIMIT 1)\n"
        " ORDER BY s.group_name IS NULL, s.group_name, s.name COLLATE NOCASE"));
    std::vector<DashboardServer> rows;
    while (KLV_TRY(stmt.step())) {
        DashboardServer r;
        r.server_id = stmt.column_text(0);
        r.name = stmt.column_text(1);
        r.environment = stmt.column_text(2);
        r.sampled_at = stmt.column_optional_text(3);
        r.cpu_percent = number(stmt, 4);
        r.mem_percent = number(stmt, 5);
        r.max_disk_percent = number(stmt, 6);
        if (!stmt.is_null(7))
            r.failed_services = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(stmt.column_int64(7), 0, UINT32_MAX));
        r.unacknowledged_alerts =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, stmt.column_int64(8)));
        r.group_name = stmt.column_optional_text(9);
        r.status = server_rollup(r, now);
        rows.push_back(std::move(r));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DashboardServer& a, const DashboardServer& b) {
                         return rank(a.status) < rank(b.status);
                     });
    return rows;
}

}  // namespace

std::string server_rollup(const DashboardServer& row, std::chrono::system_clock::time_point now) {
    const bool complete =
        row.cpu_percent && row.mem_percent && row.max_disk_percent && row.failed_services;
    if (!complete) return "unknown";
    bool fresh = false;
    if (row.sampled_at)
        if (auto at = rfc3339::parse(*row.sampled_at))
            fresh =
                std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() <= kFreshSecs;
    if (!fresh) return "stale";
    const double cpu = *row.cpu_percent;
    const double mem = *row.mem_percent;
    const double disk = *row.max_disk_percent;
    // NaN satisfies none of these comparisons.
    if (cpu >= 95 || mem >= 95 || disk >= 95 || *row.failed_services > 0) return "critical";
    if (disk >= 85 || mem >= 85 || cpu >= 80) return "warning";
    return "healthy";
}

Result<std::vector<RecentRunbookRun>> recent_runbooks(sqlite::Connection& c) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT id, runbook_id, server_id, started_at, ended_at, status, trigger\n"
                  "  FROM runbook_runs ORDER BY started_at DESC LIMIT ?1"));
    KLV_TRY(stmt.bind(1, kRecentRuns));
    std::vector<RecentRunbookRun> out;
    while (KLV_TRY(stmt.step()))
        out.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                       stmt.column_text(3), stmt.column_optional_text(4), stmt.column_text(5),
                       stmt.column_text(6)});
    return out;
}

Result<std::vector<RecentMultiHostRun>> recent_multi_host(sqlite::Connection& c) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT id, command, status, started_at, ended_at, host_count, success_count\n"
                  "  FROM multi_host_runs ORDER BY started_at DESC LIMIT ?1"));
    KLV_TRY(stmt.bind(1, kRecentRuns));
    std::vector<RecentMultiHostRun> out;
    while (KLV_TRY(stmt.step()))
        out.push_back({stmt.column_text(0), redaction::redact_now(stmt.column_view(1)),
                       stmt.column_text(2), stmt.column_text(3), stmt.column_text(4),
                       stmt.column_int64(5), stmt.column_int64(6)});
    return out;
}

Result<DashboardSummary> summary_at(sqlite::Connection& c,
                                    std::chrono::system_clock::time_point now) {
    DashboardSummary s;
    s.servers = KLV_TRY(server_rows(c, now));
    s.unacknowledged_alerts = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, KLV_TRY(c.query_int64(
               "SELECT COUNT(*) FROM operator_alerts WHERE acknowledged_at IS NULL"))));
    s.recent_alerts = KLV_TRY(operations::alerts::alerts(c, kRecentAlerts));
    s.recent_runbooks = KLV_TRY(recent_runbooks(c));
    s.recent_multi_host = KLV_TRY(recent_multi_host(c));
    for (const auto& t : KLV_TRY(database::list_tunnels(c))) {
        if (t.status == "active") ++s.active_tunnels;
        if (t.status == "failed") ++s.failed_tunnels;
    }
    s.servers_total = s.servers.size();
    for (const auto& r : s.servers) {
        if (r.status == "healthy")
            ++s.healthy;
        else if (r.status == "warning")
            ++s.warning;
        else if (r.status == "critical")
            ++s.critical;
        else if (r.status == "unknown")
            ++s.unknown;
        else if (r.status == "stale")
            ++s.stale;
    }
    return s;
}

}  // namespace klv::dashboard
