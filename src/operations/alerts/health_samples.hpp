#pragma once
// Health samples: one compact row per recorded snapshot in `health_history` (at most one per
// server every 30 s, the newest 20160 kept), the alert rules judged against each new sample and
// its unbroken run of earlier ones, the history reader and the two reachability queries the
// monitor uses. The caller holds the database lock; sample, evaluation and trim times come from
// the clock it gives.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "operations/health/collector/health_snapshot.hpp"
#include "store/sqlite.hpp"

namespace klv::operations::alerts {

inline constexpr std::int64_t kMinSampleSpacingSecs = 30;
inline constexpr std::int64_t kKeptSamples = 20160;
inline constexpr std::int64_t kDefaultHistoryLimit = 720;

struct HealthPoint {
    std::string server_id;
    std::string sampled_at;
    double cpu_percent = 0;
    double mem_percent = 0;
    double swap_percent = 0;
    double load1 = 0;
    double net_rx_rate = 0;
    double net_tx_rate = 0;
    double max_disk_percent = 0;
    std::uint32_t failed_services = 0;
    bool operator==(const HealthPoint&) const = default;
};

// When each server's history was last trimmed (monotonic), behind its own mutex, which is taken
// after the database lock and never held while a statement runs.
struct PrunedAt {
    std::mutex mutex;
    std::unordered_map<std::string, clock::Mono::time_point> at;
};
PrunedAt& HEALTH_PRUNED_AT();

// Stores the sample (unless it has no rates or comes within 30 s of the server's latest), trims
// the history at most hourly, judges every rule that covers the server and returns the alerts
// raised, in rule order. Two stored samples farther apart than `gap_secs` break a run of
// consecutive samples.
Result<std::vector<OperatorAlert>> record_health(sqlite::Connection& c, std::string_view server_id,
                                                 const health_collector::HealthSnapshot& snapshot,
                                                 std::int64_t gap_secs, clock::Clock& clock);

bool matches_threshold(const AlertRule& rule, double value);

// The server's samples, newest first (ties by id, newest first), at most `limit` clamped to
// 1..20160.
Result<std::vector<HealthPoint>> health_history(sqlite::Connection& c, std::string_view server_id,
                                                std::int64_t limit);

// The enabled rules on "host_unreachable" that cover the server, in rule order.
Result<std::vector<AlertRule>> reachability_rules(sqlite::Connection& c,
                                                  std::string_view server_id);

struct ReachabilityAlert {
    std::string metric;
    std::string fired_at;
    std::string seen;
    bool operator==(const ReachabilityAlert&) const = default;
};
// The latest "host_unreachable" or "host_recovered" alert of the rule for the server.
Result<std::optional<ReachabilityAlert>> last_reachability_alert(sqlite::Connection& c,
                                                                 std::string_view rule_id,
                                                                 std::string_view server_id);

// The largest disk use percent of the snapshot (values that are not numbers ignored, 0 without
// disks).
double max_disk_percent(const health_collector::HealthSnapshot& snapshot);

}  // namespace klv::operations::alerts

template <>
struct klv::records::Schema<klv::operations::alerts::HealthPoint> {
    using R = klv::operations::alerts::HealthPoint;
    static constexpr std::string_view name = "HealthPoint";
    static constexpr auto fields =
        std::tuple{field("server_id", &R::server_id, kRequired),
                   field("sampled_at", &R::sampled_at, kRequired),
                   field("cpu_percent", &R::cpu_percent, kRequired),
                   field("mem_percent", &R::mem_percent, kRequired),
                   field("swap_percent", &R::swap_percent, kRequired),
                   field("load1", &R::load1, kRequired),
                   field("net_rx_rate", &R::net_rx_rate, kRequired),
                   field("net_tx_rate", &R::net_tx_rate, kRequired),
                   field("max_disk_percent", &R::max_disk_percent, kRequired),
                   field("failed_services", &R::failed_services, kRequired)};
};
