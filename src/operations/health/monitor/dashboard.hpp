#pragma once
// The operator dashboard: one read of the whole workspace's state (server health by their newest
// sample, open alerts, tunnels, the newest runbook and multi-host runs), recomputed on every
// call; it never writes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "store/sqlite.hpp"

namespace klv::dashboard {

// A sample older than this is stale, whatever the monitor's interval.
inline constexpr std::int64_t kFreshSecs = 600;
inline constexpr std::int64_t kRecentAlerts = 20;
inline constexpr std::int64_t kRecentRuns = 12;

struct DashboardServer {
    std::string server_id;
    std::string name;
    std::string environment;
    std::string status;
    std::optional<std::string> sampled_at;
    std::optional<double> cpu_percent;
    std::optional<double> mem_percent;
    std::optional<double> max_disk_percent;
    std::optional<std::uint32_t> failed_services;
    std::uint64_t unacknowledged_alerts = 0;
    // The server's group, for the table's column and filter.
    std::optional<std::string> group_name;
    bool operator==(const DashboardServer&) const = default;
};

struct RecentRunbookRun {
    std::string id;
    std::string runbook_id;
    std::string server_id;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::string status;
    std::string trigger;
    bool operator==(const RecentRunbookRun&) const = default;
};

struct RecentMultiHostRun {
    std::string id;
    std::string command;
    std::string status;
    std::string started_at;
    std::string ended_at;
    std::int64_t host_count = 0;
    std::int64_t success_count = 0;
    bool operator==(const RecentMultiHostRun&) const = default;
};

struct DashboardSummary {
    std::uint64_t servers_total = 0;
    std::uint64_t healthy = 0;
    std::uint64_t warning = 0;
    std::uint64_t critical = 0;
    std::uint64_t unknown = 0;
    std::uint64_t stale = 0;
    std::uint64_t active_tunnels = 0;
    std::uint64_t failed_tunnels = 0;
    std::uint64_t unacknowledged_alerts = 0;
    std::vector<DashboardServer> servers;
    std::vector<operations::alerts::OperatorAlert> recent_alerts;
    std::vector<RecentRunbookRun> recent_runbooks;
    std::vector<RecentMultiHostRun> recent_multi_host;
    bool operator==(const DashboardSummary&) const = default;
};

// "healthy", "warning", "critical", "unknown" or "stale" of the row's newest sample at `now`.
std::string server_rollup(const DashboardServer& row, std::chrono::system_clock::time_point now);
Result<std::vector<RecentRunbookRun>> recent_runbooks(sqlite::Connection& c);
Result<std::vector<RecentMultiHostRun>> recent_multi_host(sqlite::Connection& c);
// The whole summary, or the first database error (never a partial one).
Result<DashboardSummary> summary_at(sqlite::Connection& c,
                                    std::chrono::system_clock::time_point now);

}  // namespace klv::dashboard

template <>
struct klv::records::Schema<klv::dashboard::DashboardServer> {
    using R = klv::dashboard::DashboardServer;
    static constexpr std::string_view name = "DashboardServer";
    static constexpr auto fields =
        std::tuple{field("server_id", &R::server_id, kRequired),
                   field("name", &R::name, kRequired),
                   field("environment", &R::environment, kRequired),
                   field("status", &R::status, kRequired),
                   field("sampled_at", &R::sampled_at, kRequired),
                   field("cpu_percent", &R::cpu_percent, kRequired | kFloat),
                   field("mem_percent", &R::mem_percent, kRequired | kFloat),
                   field("max_disk_percent", &R::max_disk_percent, kRequired | kFloat),
                   field("failed_services", &R::failed_services, kRequired),
                   field("unacknowledged_alerts", &R::unacknowledged_alerts, kRequired),
                   field("group_name", &R::group_name, kRequired)};
};
template <>
struct klv::records::Schema<klv::dashboard::RecentRunbookRun> {
    using R = klv::dashboard::RecentRunbookRun;
    static constexpr std::string_view name = "RecentRunbookRun";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("runbook_id", &R::runbook_id, kRequired),
                                              field("server_id", &R::server_id, kRequired),
                                              field("started_at", &R::started_at, kRequired),
                                              field("ended_at", &R::ended_at, kRequired),
                                              field("status", &R::status, kRequired),
                                              field("trigger", &R::trigger, kRequired)};
};
template <>
struct klv::records::Schema<klv::dashboard::RecentMultiHostRun> {
    using R = klv::dashboard::RecentMultiHostRun;
    static constexpr std::string_view name = "RecentMultiHostRun";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("command", &R::command, kRequired),
                                              field("status", &R::status, kRequired),
                                              field("started_at", &R::started_at, kRequired),
                                              field("ended_at", &R::ended_at, kRequired),
                                              field("host_count", &R::host_count, kRequired),
                                              field("success_count", &R::success_count, kRequired)};
};
template <>
struct klv::records::Schema<klv::dashboard::DashboardSummary> {
    using R = klv::dashboard::DashboardSummary;
    static constexpr std::string_view name = "DashboardSummary";
    static constexpr auto fields =
        std::tuple{field("servers_total", &R::servers_total, kRequired),
                   field("healthy", &R::healthy, kRequired),
                   field("warning", &R::warning, kRequired),
                   field("critical", &R::critical, kRequired),
                   field("unknown", &R::unknown, kRequired),
                   field("stale", &R::stale, kRequired),
                   field("active_tunnels", &R::active_tunnels, kRequired),
                   field("failed_tunnels", &R::failed_tunnels, kRequired),
                   field("unacknowledged_alerts", &R::unacknowledged_alerts, kRequired),
                   field("servers", &R::servers, kRequired),
                   field("recent_alerts", &R::recent_alerts, kRequired),
                   field("recent_runbooks", &R::recent_runbooks, kRequired),
                   field("recent_multi_host", &R::recent_multi_host, kRequired)};
};
