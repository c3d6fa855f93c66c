#include "operations/alerts/health_samples.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "operations/alerts/alert_words.hpp"
#include "operations/health/collector/capacity_forecast.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::operations::alerts {

namespace {

constexpr std::int64_t kTrimEverySecs = 3600;
constexpr std::size_t kOsNameChars = 128;
constexpr std::int64_t kRunWindow = 20;

std::string stamp(time::Clock::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kAuto, time::Offset::kPlusZero);
}

std::int64_t whole_seconds(time::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Said once per server while the process runs.
void warn_future_once(std::string_view server_id, const std::string& stored,
                      const std::string& now) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> said;
    {
        std::lock_guard lock(mutex);
        if (!said.emplace(server_id).second) return;
    }
    startup_report::warn(fmt::format(
        "health samples: the newest sample of server {} is dated after now ({} > {}); recording "
        "goes on",
        server_id, stored, now));
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < n; ++count) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return std::string(text.substr(0, at));
}

std::optional<std::string> stored_os_name(std::string_view os_name) {
    const std::string masked = redaction::redact_now(utf8::trim(os_name));
    const std::string cut = first_chars(utf8::trim(masked), kOsNameChars);
    if (cut.empty()) return std::nullopt;
    return cut;
}

// A rule's value in a stored sample, for the consecutive test.
double stored_value(const HealthPoint& p, std::string_view metric) {
    if (metric == "cpu_percent") return p.cpu_percent;
    if (metric == "mem_percent") return p.mem_percent;
    if (metric == "swap_percent") return p.swap_percent;
    if (metric == "load1") return p.load1;
    if (metric == "max_disk_percent") return p.max_disk_percent;
    if (metric == "failed_services") return double(p.failed_services);
    return 0;
}

double snapshot_value(const health_collector::HealthSnapshot& s, std::string_view metric) {
    if (metric == "cpu_percent") return s.cpu_percent;
    if (metric == "mem_percent") return s.mem_percent;
    if (metric == "swap_percent") return s.swap_percent;
    if (metric == "load1") return s.load1;
    if (metric == "max_disk_percent") return max_disk_percent(s);
    if (metric == "failed_services") return double(s.failed_services.size());
    return 0;
}

bool raised_elsewhere(std::string_view metric) {
    return metric == "host_unreachable" || metric == "check_failed" || metric == "tls_certificate";
}

HealthPoint row_point(const sqlite::Statement& row) {
    HealthPoint p;
    p.server_id = row.column_text(0);
    p.sampled_at = row.column_text(1);
    p.cpu_percent = row.column_double(2);
    p.mem_percent = row.column_double(3);
    p.swap_percent = row.column_double(4);
    p.load1 = row.column_double(5);
    p.net_rx_rate = row.column_double(6);
    p.net_tx_rate = row.column_double(7);
    p.max_disk_percent = row.column_double(8);
    const std::int64_t failed = row.column_int64(9);
    p.failed_services = std::uint32_t(
        std::clamp<std::int64_t>(failed, 0, std::numeric_limits<std::uint32_t>::max()));
    return p;
}

constexpr const char* kHistorySelect =
    "SELECT server_id,sampled_at,cpu_percent,mem_percent,swap_percent,load1,\n"
    "                net_rx_rate,net_tx_rate,max_disk_percent,failed_services\n"
    "         FROM health_history WHERE server_id=?1";

// The number of earlier samples that form one unbroken run with the first of `points`.
std::size_t unbroken_run(const std::vector<HealthPoint>& points, std::int64_t gap_secs) {
    std::size_t run = 0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const auto newer = rfc3339::parse(points[i].sampled_at);
        const auto older = rfc3339::parse(points[i + 1].sampled_at);
        if (!newer || !older) break;
        const std::int64_t apart = whole_seconds(*newer - *older);
        if (apart < 0 || apart > gap_secs) break;
        ++run;
    }
    return run;
}

Status trim_if_due(sqlite::Connection& c, std::string_view server_id, clock::Clock& clock) {
    const auto mono = clock.now();
    {
        PrunedAt& pruned = HEALTH_PRUNED_AT();
        std::lock_guard lock(pruned.mutex);
        const auto it = pruned.at.find(std::string(server_id));
        if (it != pruned.at.end()) {
            const auto since = mono - it->second;
            if (since < std::chrono::seconds(kTrimEverySecs)) return {};
        }
        pruned.at.insert_or_assign(std::string(server_id), mono);
    }
    auto stmt =
        KLV_TRY(c.prepare("DELETE FROM health_history WHERE id IN (\n"
                          "            SELECT id FROM health_history WHERE server_id=?1\n"
                          "            ORDER BY sampled_at DESC, id DESC LIMIT -1 OFFSET ?2\n"
                          "         )"));
    KLV_TRY(stmt.bind(1, server_id));
    KLV_TRY(stmt.bind(2, kKeptSamples));
    KLV_TRY(stmt.run());
    // The hourly means of hours before the oldest sample kept describe nothing any more.
    auto hours =
        KLV_TRY(c.prepare("DELETE FROM health_disk_hours WHERE server_id = ?1 AND hour < (\n"
                          "            SELECT CAST(julianday(sampled_at) * 24 AS INTEGER) FROM "
                          "health_history\n"
                          "            WHERE server_id = ?1 ORDER BY sampled_at LIMIT 1)"));
    KLV_TRY(hours.bind(1, server_id));
    return hours.run();
}

}  // namespace

PrunedAt& HEALTH_PRUNED_AT() {
    static PrunedAt pruned;
    return pruned;
}

double max_disk_percent(const health_collector::HealthSnapshot& s) {
    double best = 0;
    bool any = false;
    for (const auto& d : s.disks) {
        if (std::isnan(d.use_percent)) continue;
        best = any ? std::max(best, d.use_percent) : d.use_percent;
        any = true;
    }
    return best;
}

bool matches_threshold(const AlertRule& rule, double value) {
    if (std::isnan(value)) return false;
    const double t = rule.threshold;
    if (rule.comparison == "gt") return value > t;
    if (rule.comparison == "gte") return value >= t;
    if (rule.comparison == "lt") return value < t;
    if (rule.comparison == "lte") return value <= t;
    if (rule.comparison == "within") return value < t;
    return false;
}

Result<std::vector<HealthPoint>> health_history(sqlite::Connection& c, std::string_view server_id,
                                                std::int64_t limit) {
    auto stmt = KLV_TRY(
        c.prepare(std::string(kHistorySelect) + " ORDER BY sampled_at DESC, id DESC LIMIT ?2"));
    KLV_TRY(stmt.bind(1, server_id));
    const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, kKeptSamples);
    KLV_TRY(stmt.bind(2, clamped));
    std::vector<HealthPoint> out;
    // Room for the whole answer at once: growing by doubling would hold two copies at its peak.
    out.reserve(std::size_t(clamped));
    while (KLV_TRY(stmt.step()))
        out.push_back(row_point(stmt));
    if (out.size() < out.capacity() / 2) out.shrink_to_fit();
    return out;
}

Result<std::vector<OperatorAlert>> record_health(sqlite::Connection& c, std::string_view server_id,
                                                 const health_collector::HealthSnapshot& snapshot,
                                                 std::int64_t gap_secs, clock::Clock& clock) {
    if (!snapshot.rates_available) return std::vector<OperatorAlert>{};
    const auto sampled = clock.wall_now();
    const std::string sampled_at = stamp(sampled);
    {
        auto stmt =
            KLV_TRY(c.prepare("SELECT sampled_at FROM health_history WHERE server_id=?1 ORDER BY "
                              "sampled_at DESC LIMIT 1"));
        KLV_TRY(stmt.bind(1, server_id));
        if (KLV_TRY(stmt.step())) {
            const std::string latest = stmt.column_text(0);
            if (const auto at = rfc3339::parse(latest)) {
                const std::int64_t apart = whole_seconds(sampled - *at);
                if (apart < 0)
                    warn_future_once(server_id, latest, sampled_at);
                else if (apart < kMinSampleSpacingSecs)
                    return std::vector<OperatorAlert>{};
            }
        }
    }

    HealthPoint fresh;
    fresh.server_id = std::string(server_id);
    fresh.sampled_at = sampled_at;
    fresh.cpu_percent = snapshot.cpu_percent;
    fresh.mem_percent = snapshot.mem_percent;
    fresh.swap_percent = snapshot.swap_percent;
    fresh.load1 = snapshot.load1;
    fresh.net_rx_rate = snapshot.net_rx_rate;
    fresh.net_tx_rate = snapshot.net_tx_rate;
    fresh.max_disk_percent = max_disk_percent(snapshot);
    fresh.failed_services = std::uint32_t(std::min<std::size_t>(
        snapshot.failed_services.size(), std::numeric_limits<std::uint32_t>::max()));
    std::int64_t fresh_id = 0;
    {
        auto stmt = KLV_TRY(c.prepare(
            "INSERT INTO health_history (\n"
            "                server_id,sampled_at,cpu_percent,mem_percent,swap_percent,load1,\n"
            "                net_rx_rate,net_tx_rate,max_disk_percent,failed_services,os_name,"
            "disks_json\n"
            "             ) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"));
        KLV_TRY(stmt.bind(1, server_id));
        KLV_TRY(stmt.bind(2, sampled_at));
        KLV_TRY(stmt.bind(3, fresh.cpu_percent));
        KLV_TRY(stmt.bind(4, fresh.mem_percent));
        KLV_TRY(stmt.bind(5, fresh.swap_percent));
        KLV_TRY(stmt.bind(6, fresh.load1));
        KLV_TRY(stmt.bind(7, fresh.net_rx_rate));
        KLV_TRY(stmt.bind(8, fresh.net_tx_rate));
        KLV_TRY(stmt.bind(9, fresh.max_disk_percent));
        KLV_TRY(stmt.bind(10, std::int64_t(fresh.failed_services)));
        KLV_TRY(stmt.bind(11, stored_os_name(snapshot.os_name)));
        KLV_TRY(stmt.bind(12, capacity_forecast::disk_use_json(snapshot.disks)));
        KLV_TRY(stmt.run());
        fresh_id = sqlite3_last_insert_rowid(c.handle());
    }

    KLV_TRY(trim_if_due(c, server_id, clock));

    const auto rules = KLV_TRY(alert_rules(c));
    // The new sample first, then the newest earlier ones: a sample dated after this one (a
    // clock set back) stands second, and its pair with the new one breaks the run.
    std::vector<HealthPoint> recent{fresh};
    {
        auto stmt = KLV_TRY(c.prepare(std::string(kHistorySelect) +
                                      " AND id<>?3 ORDER BY sampled_at DESC, id DESC LIMIT ?2"));
        KLV_TRY(stmt.bind(1, server_id));
        KLV_TRY(stmt.bind(2, kRunWindow - 1));
        KLV_TRY(stmt.bind(3, fresh_id));
        while (KLV_TRY(stmt.step()))
            recent.push_back(row_point(stmt));
    }
    const std::size_t run = unbroken_run(recent, gap_secs);

    const auto now = clock.wall_now();
    const std::string fired_at = stamp(now);
    std::optional<std::vector<capacity_forecast::DiskForecast>> forecasts;
    std::optional<std::string> server;
    std::vector<OperatorAlert> raised;
    for (const auto& rule : rules) {
        if (!covers(rule, server_id) || raised_elsewhere(rule.metric)) continue;
        double value = 0;
        std::string message;
        std::string confidence;
        if (rule.metric == "disk_full_days") {
            if (!forecasts)
                forecasts = KLV_TRY(capacity_forecast::disk_forecasts(c, server_id, now));
            const capacity_forecast::DiskForecast* best = nullptr;
            for (const auto& f : *forecasts)
                if (f.days_to_100 && (!best || *f.days_to_100 < *best->days_to_100)) best = &f;
            if (!best) continue;
            value = *best->days_to_100;
            message = best->mount;
            confidence = best->confidence.value_or("unknown");
        } else {
            value = snapshot_value(snapshot, rule.metric);
        }
        if (!matches_threshold(rule, value)) continue;
        if (KLV_TRY(alert_is_in_cooldown(c, rule, server_id, now))) continue;
        if (rule.consecutive_samples > 1) {
            const std::size_t earlier = rule.consecutive_samples - 1;
            if (run < earlier || recent.size() <= earlier) continue;
            bool all = true;
            for (std::size_t i = 1; i <= earlier && all; ++i)
                all = matches_threshold(rule, rule.metric == "disk_full_days"
                                                  ? 0.0
                                                  : stored_value(recent[i], rule.metric));
            if (!all) continue;
        }
        OperatorAlert alert;
        alert.id = uuid_v4();
        alert.rule_id = rule.id;
        alert.server_id = std::string(server_id);
        alert.metric = rule.metric;
        alert.value = value;
        alert.threshold = rule.threshold;
        if (!server) server = KLV_TRY(alert_words::server_name(c, server_id));
        alert.message = redaction::redact_now(alert_words::say({.metric = rule.metric,
                                                                .comparison = rule.comparison,
                                                                .threshold = rule.threshold,
                                                                .value = value,
                                                                .server = *server,
                                                                .subject = message,
                                                                .confidence = confidence}));
        alert.fired_at = fired_at;
        alert.count = 1;
        raised.push_back(KLV_TRY(record_alert(c, alert, now)));
    }
    return raised;
}

Result<std::vector<AlertRule>> reachability_rules(sqlite::Connection& c,
                                                  std::string_view server_id) {
    auto rules = KLV_TRY(alert_rules(c));
    std::erase_if(rules, [&](const AlertRule& r) {
        return !covers(r, server_id) || r.metric != "host_unreachable";
    });
    return rules;
}

Result<std::optional<ReachabilityAlert>> last_reachability_alert(sqlite::Connection& c,
                                                                 std::string_view rule_id,
                                                                 std::string_view server_id) {
    auto stmt =
        KLV_TRY(c.prepare("SELECT metric, fired_at, COALESCE(last_seen_at, fired_at) AS seen\n"
                          "             FROM operator_alerts\n"
                          "             WHERE rule_id=?1 AND server_id=?2 AND metric IN (?3, ?4)\n"
                          "             ORDER BY seen DESC LIMIT 1"));
    KLV_TRY(stmt.bind(1, rule_id));
    KLV_TRY(stmt.bind(2, server_id));
    KLV_TRY(stmt.bind(3, "host_unreachable"));
    KLV_TRY(stmt.bind(4, "host_recovered"));
    if (!KLV_TRY(stmt.step())) return std::optional<ReachabilityAlert>();
    return std::optional<ReachabilityAlert>(
        ReachabilityAlert{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
}

}  // namespace klv::operations::alerts
