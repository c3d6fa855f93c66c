#include "operations/capacity_forecast.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/try.hpp"

namespace klv::capacity_forecast {

namespace {

constexpr std::size_t kMaxMounts = 16;
constexpr auto kWindow = std::chrono::seconds(604800);

std::string stamp(time::Clock::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kAuto, time::Offset::kPlusZero);
}

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Points {
    std::vector<std::pair<double, double>> xy;
    double first_min_x = 0;
    double last_max_x = 0;
};

DiskForecast fit(std::string mount, double latest, const Points* points) {
    DiskForecast f;
    f.mount = std::move(mount);
    f.latest_percent = latest;
    f.status = "insufficient_data";
    if (points) {
        f.span_hours = (points->last_max_x - points->first_min_x) * 24.0;
        f.hours_sampled = points->xy.size();
    }
    if (!points || f.hours_sampled < 12 || f.span_hours < 48) return f;

    const double n = double(points->xy.size());
    double mx = 0, my = 0;
    for (const auto& [x, y] : points->xy) {
        mx += x;
        my += y;
    }
    mx /= n;
    my /= n;
    double sxx = 0, sxy = 0, syy = 0;
    for (const auto& [x, y] : points->xy) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
        syy += (y - my) * (y - my);
    }
    if (!(std::isfinite(sxx) && sxx > 0)) return f;
    const double slope = sxy / sxx;
    f.slope_per_day = slope;
    f.status = "not_growing";
    if (!(syy > 0)) return f;
    f.r_squared = std::min(sxy * sxy / (sxx * syy), 1.0);
    if (!(slope > 0)) return f;
    const double b = my - slope * mx;
    const auto days_to = [&](double level) -> std::optional<double> {
        if (latest >= level) return 0.0;
        const double d = std::max((level - b) / slope, 0.0);
        if (d <= 365) return d;
        return std::nullopt;
    };
    f.days_to_90 = days_to(90);
    f.days_to_100 = days_to(100);
    if (!f.days_to_90 && !f.days_to_100) return f;
    f.status = "forecast";
    if (*f.r_squared >= 0.9 && f.span_hours >= 120)
        f.confidence = "high";
    else if (*f.r_squared >= 0.6 && f.span_hours >= 72)
        f.confidence = "medium";
    else
        f.confidence = "low";
    return f;
}

}  // namespace

std::string shortest(double value) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::optional<std::string> disk_use_json(const std::vector<health_collector::DiskInfo>& disks) {
    std::vector<std::pair<std::string, double>> kept;
    for (const auto& d : disks) {
        if (d.filesystem == "overlay") continue;
        if (kept.size() == kMaxMounts) break;
        const std::uint64_t sum = d.used_kb + d.avail_kb < d.used_kb
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : d.used_kb + d.avail_kb;
        const double pct = sum != 0 ? double(d.used_kb) * 100.0 / double(sum) : d.use_percent;
        kept.emplace_back(d.mount, std::round(pct * 100.0) / 100.0);
    }
    if (kept.empty()) return std::nullopt;
    // The later of two disks on one mount wins: keep the last of each after a stable sort.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i + 1 < kept.size() && kept[i + 1].first == kept[i].first) continue;
        if (out.size() > 1) out.push_back(',');
        out += json_string(kept[i].first);
        out.push_back(':');
        const double v = kept[i].second;
        if (!std::isfinite(v)) {
            out += "null";
            continue;
        }
        std::string text = shortest(v);
        if (text.find('.') == std::string::npos) text += ".0";
        out += text;
    }
    out.push_back('}');
    return out;
}

Result<std::vector<DiskForecast>> disk_forecasts(sqlite::Connection& c, std::string_view server_id,
                                                 time::Clock::time_point now) {
    std::map<std::string, double> latest;
    {
        auto stmt =
            KLV_TRY(c.prepare("SELECT disks_json FROM health_history\n"
                              "             WHERE server_id = ?1 AND disks_json IS NOT NULL\n"
                              "             ORDER BY sampled_at DESC, id DESC LIMIT 1"));
        KLV_TRY(stmt.bind(1, server_id));
        if (!KLV_TRY(stmt.step())) return std::vector<DiskForecast>{};
        const auto parsed = nlohmann::json::parse(stmt.column_view(0), nullptr, false);
        if (!parsed.is_object()) return fail("the newest sample's disk use is not a JSON object");
        for (const auto& [mount, value] : parsed.items())
            if (value.is_number()) latest.emplace(mount, value.get<double>());
    }

    std::map<std::string, Points> points;
    {
        auto stmt = KLV_TRY(c.prepare(
            "SELECT mount, AVG(x), AVG(percent), MIN(x), MAX(x) FROM (\n"
            "            SELECT d.key AS mount, d.value AS percent,\n"
            "                   julianday(h.sampled_at) - julianday(?2) AS x,\n"
            "                   CAST(julianday(h.sampled_at) * 24 AS INTEGER) AS hour\n"
            "            FROM health_history h, json_each(h.disks_json) d\n"
            "            WHERE h.server_id = ?1 AND h.sampled_at >= ?3 AND h.disks_json IS NOT "
            "NULL\n"
            "              AND json_type(d.value) IN ('integer','real')\n"
            "         ) GROUP BY mount, hour ORDER BY mount, hour"));
        KLV_TRY(stmt.bind(1, server_id));
        KLV_TRY(stmt.bind(2, stamp(now)));
        KLV_TRY(stmt.bind(3, stamp(now - kWindow)));
        while (KLV_TRY(stmt.step())) {
            for (int col = 1; col <= 4; ++col)
                if (stmt.is_null(col)) return fail("a disk-use bucket could not be read");
            auto [it, fresh] = points.try_emplace(stmt.column_text(0));
            Points& p = it->second;
            if (fresh) p.first_min_x = stmt.column_double(3);
            p.last_max_x = stmt.column_double(4);
            p.xy.emplace_back(stmt.column_double(1), stmt.column_double(2));
        }
    }

    std::vector<DiskForecast> out;
    out.reserve(latest.size());
    for (const auto& [mount, value] : latest) {
        const auto it = points.find(mount);
        out.push_back(fit(mount, value, it == points.end() ? nullptr : &it->second));
    }
    return out;
}

}  // namespace klv::capacity_forecast
