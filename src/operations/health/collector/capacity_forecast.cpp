#include "operations/health/collector/capacity_forecast.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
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

// A least-squares line through the hourly means: their count, the span they cover, their means
// (times in days from now) and the sums of squares and products about the means.
struct Line {
    std::uint64_t hours = 0;
    double span_hours = 0;
    double mx = 0, my = 0, sxx = 0, sxy = 0, syy = 0;
};

Line exact_line(const Points& points) {
    Line l;
    l.span_hours = (points.last_max_x - points.first_min_x) * 24.0;
    l.hours = points.xy.size();
    if (points.xy.empty()) return l;
    const double n = double(points.xy.size());
    double mx = 0, my = 0;
    for (const auto& [x, y] : points.xy) {
        mx += x;
        my += y;
    }
    mx /= n;
    my /= n;
    double sxx = 0, sxy = 0, syy = 0;
    for (const auto& [x, y] : points.xy) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
        syy += (y - my) * (y - my);
    }
    l.mx = mx;
    l.my = my;
    l.sxx = sxx;
    l.sxy = sxy;
    l.syy = syy;
    return l;
}

DiskForecast fit(std::string mount, double latest, const Line* line) {
    DiskForecast f;
    f.mount = std::move(mount);
    f.latest_percent = latest;
    f.status = "insufficient_data";
    if (line) {
        f.span_hours = line->span_hours;
        f.hours_sampled = line->hours;
    }
    if (!line || f.hours_sampled < 12 || f.span_hours < 48) return f;

    const double mx = line->mx, my = line->my;
    const double sxx = line->sxx, sxy = line->sxy, syy = line->syy;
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

// The members of a JSON object whose values are numbers, in their order. The compact form the
// samples are written in is read directly; any other text goes through the JSON library. False
// when the text is not a JSON object. The views point into `text` or into `keys`.
bool numeric_members(std::string_view text, std::vector<std::pair<std::string_view, double>>& out,
                     std::string& keys) {
    out.clear();
    const auto general = [&] {
        out.clear();
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_object()) return false;
        keys.clear();
        std::vector<std::pair<std::size_t, double>> at;
        for (const auto& [key, value] : parsed.items()) {
            if (!value.is_number()) continue;
            at.emplace_back(keys.size(), value.get<double>());
            keys += key;
            keys.push_back('\0');
        }
        for (const auto& [offset, value] : at)
            out.emplace_back(std::string_view(keys.c_str() + offset), value);
        return true;
    };
    const auto digits = [&](std::size_t& i) {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i > from;
    };
    std::size_t i = 0;
    if (text.empty() || text[i++] != '{') return general();
    if (i < text.size() && text[i] == '}') return i + 1 == text.size() || general();
    for (;;) {
        if (i >= text.size() || text[i++] != '"') return general();
        const std::size_t key_from = i;
        while (i < text.size() && text[i] != '"' && text[i] != '\\' &&
               static_cast<unsigned char>(text[i]) >= 0x20)
            ++i;
        if (i >= text.size() || text[i] != '"') return general();
        const std::string_view key = text.substr(key_from, i - key_from);
        if (++i >= text.size() || text[i++] != ':') return general();
        if (text.compare(i, 4, "null") == 0) {
            i += 4;
        } else {
            // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, the JSON number and nothing else.
            const std::size_t from = i;
            if (i < text.size() && text[i] == '-') ++i;
            if (i < text.size() && text[i] == '0')
                ++i;
            else if (!digits(i))
                return general();
            if (i < text.size() && text[i] == '.' && !digits(++i)) return general();
            if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
                ++i;
                if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
                if (!digits(i)) return general();
            }
            double value = 0;
            const auto r = std::from_chars(text.data() + from, text.data() + i, value);
            if (r.ec != std::errc() || r.ptr != text.data() + i) return general();
            out.emplace_back(key, value);
        }
        if (i >= text.size()) return general();
        if (text[i] == '}') return i + 1 == text.size() || general();
        if (text[i++] != ',') return general();
    }
}

// An hourly mean of one mount: `x` and the bounds in days from now, `u` in days from the start
// of the window's first hour.
struct Bucket {
    std::int64_t hour;
    double x, y, min_x, max_x, u;
};

// A mount's line as running sums over its hourly means, in hour order: times `u` in days since
// the window's first hour began and values less `ref` (the first mean added), so that a flat disk
// sums to exact zeros; `first` and `last` are the julian days of the first bucket's first sample
// and the last one's last.
struct Sums {
    std::uint64_t hours = 0;
    double ref = 0, u = 0, v = 0, uu = 0, uv = 0, vv = 0, first = 0, last = 0;

    void put(double bu, double y) {
        if (hours == 0) {
            ref = y;
            u = v = uu = uv = vv = 0;
        }
        const double d = y - ref;
        u += bu;
        v += d;
        uu += bu * bu;
        uv += bu * d;
        vv += d * d;
        ++hours;
    }
    // A bucket after every one added so far.
    void add(double bu, double y, double min_jd, double max_jd) {
        if (hours == 0) first = min_jd;
        put(bu, y);
        last = max_jd;
    }
    // A bucket before every one added so far.
    void add_first(double bu, double y, double min_jd, double max_jd) {
        if (hours == 0) last = max_jd;
        put(bu, y);
        first = min_jd;
    }
    // The line, its times moved to days from now (`u_now` is now in the sums' time). False where
    // the sums about the means cancel to within what rounding leaves of the sums themselves: the
    // exact reading of the hours is left to judge those.
    bool line(double u_now, Line& out) const {
        out = Line{};
        out.hours = hours;
        out.span_hours = (last - first) * 24.0;
        if (hours == 0) return true;
        const double n = double(hours);
        const double mu = u / n, mv = v / n;
        out.mx = mu - u_now;
        out.my = ref + mv;
        out.sxx = uu - u * mu;
        out.sxy = uv - u * mv;
        out.syy = vv - v * mv;
        if (hours < 12 || out.span_hours < 48) return true;  // too few to fit at all
        constexpr double kCancelled = 1e-4;
        if (!(out.sxx > kCancelled * uu)) return false;
        // Means that differ from the first only by rounding (a disk that did not change, its
        // hourly means not all exactly its value) leave nothing but rounding to fit: the exact
        // reading of the hours gives what a reading of the samples would.
        const double rounding = 1e-9 * std::max(1.0, std::abs(ref));
        if (vv <= n * rounding * rounding) return false;
        if (!(out.syy > kCancelled * vv)) return false;
        return true;
    }
};

// The sums kept for a server's mounts over the closed hours after its window's first hour.
struct Kept {
    std::int64_t to_hour = 0;
    std::vector<Sums> sums;  // by mount, in the order given
};

// The kept sums when every mount has them for a window that starts in `first_hour`.
Result<std::optional<Kept>> kept_sums(sqlite::Connection& c, std::string_view server_id,
                                      const std::vector<std::string_view>& mounts,
                                      std::int64_t first_hour) {
    auto stmt = KLV_TRY(c.prepare(
        "SELECT mount, from_hour, to_hour, hours, ref_percent, sum_day, sum_percent, sum_day_day,\n"
        "                    sum_day_percent, sum_percent_percent, first_day, last_day\n"
        "             FROM health_disk_fits WHERE server_id = ?1"));
    KLV_TRY(stmt.bind(1, server_id));
    Kept kept;
    kept.sums.resize(mounts.size());
    std::vector<bool> found(mounts.size(), false);
    std::optional<std::int64_t> to_hour;
    while (KLV_TRY(stmt.step())) {
        const auto it = std::lower_bound(mounts.begin(), mounts.end(), stmt.column_view(0));
        if (it == mounts.end() || *it != stmt.column_view(0)) continue;
        if (stmt.column_int64(1) != first_hour) return std::nullopt;
        if (to_hour && *to_hour != stmt.column_int64(2)) return std::nullopt;
        to_hour = stmt.column_int64(2);
        const auto i = std::size_t(it - mounts.begin());
        Sums& s = kept.sums[i];
        const std::int64_t hours = stmt.column_int64(3);
        if (hours < 0) return std::nullopt;
        s.hours = std::uint64_t(hours);
        s.ref = stmt.column_double(4);
        s.u = stmt.column_double(5);
        s.v = stmt.column_double(6);
        s.uu = stmt.column_double(7);
        s.uv = stmt.column_double(8);
        s.vv = stmt.column_double(9);
        s.first = stmt.column_double(10);
        s.last = stmt.column_double(11);
        found[i] = true;
    }
    if (!to_hour || std::find(found.begin(), found.end(), false) != found.end())
        return std::nullopt;
    kept.to_hour = *to_hour;
    return kept;
}

// Replaces the server's kept sums. A connection that may not write (a reader's) keeps none: the
// next forecast reads the hours again, which is all the sums save.
void keep_sums(sqlite::Connection& c, std::string_view server_id,
               const std::vector<std::string_view>& mounts, const std::vector<Sums>& sums,
               std::int64_t from_hour, std::int64_t to_hour) {
    if (!c.exec("SAVEPOINT keep_disk_sums")) return;
    const auto written = [&]() -> Status {
        auto gone = KLV_TRY(c.prepare("DELETE FROM health_disk_fits WHERE server_id = ?1"));
        KLV_TRY(gone.bind(1, server_id));
        KLV_TRY(gone.run());
        auto put = KLV_TRY(c.prepare(
            "INSERT INTO health_disk_fits (server_id, mount, from_hour, to_hour, hours,\n"
            "                    ref_percent, sum_day, sum_percent, sum_day_day, sum_day_percent,\n"
            "                    sum_percent_percent, first_day, last_day)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            const Sums& s = sums[i];
            KLV_TRY(put.reset());
            KLV_TRY(put.bind(1, server_id));
            KLV_TRY(put.bind(2, mounts[i]));
            KLV_TRY(put.bind(3, from_hour));
            KLV_TRY(put.bind(4, to_hour));
            KLV_TRY(put.bind(5, std::int64_t(s.hours)));
            KLV_TRY(put.bind(6, s.ref));
            KLV_TRY(put.bind(7, s.u));
            KLV_TRY(put.bind(8, s.v));
            KLV_TRY(put.bind(9, s.uu));
            KLV_TRY(put.bind(10, s.uv));
            KLV_TRY(put.bind(11, s.vv));
            KLV_TRY(put.bind(12, s.first));
            KLV_TRY(put.bind(13, s.last));
            KLV_TRY(put.run());
        }
        return {};
    }();
    if (!written) (void)c.exec("ROLLBACK TO keep_disk_sums");
    (void)c.exec("RELEASE keep_disk_sums");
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
    std::map<std::string, double, std::less<>> latest;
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

    // The hourly means come from the kept table (`health_disk_hours`) for every whole hour of
    // the window. The hour the window starts in holds samples on both sides of its start, and
    // an hour marked stale (a sample of it deleted or changed) cannot be trusted: those are
    // taken from the samples themselves, with the grouping the kept means follow.
    // One list per mount of the newest sample, in the order of `latest`.
    std::vector<std::string_view> mounts;
    std::vector<std::vector<Bucket>> buckets(latest.size());
    mounts.reserve(latest.size());
    for (const auto& [mount, value] : latest)
        mounts.push_back(mount);
    // Rows come by hour and then mount, so the next row's mount is most often the one after the
    // last: that is tried first, before a search.
    std::size_t next_slot = 0;
    const auto slot_of = [&](std::string_view mount) -> std::ptrdiff_t {
        if (next_slot < mounts.size() && mounts[next_slot] == mount) return next_slot++;
        const auto it = std::lower_bound(mounts.begin(), mounts.end(), mount);
        if (it == mounts.end() || *it != mount) return -1;
        next_slot = std::size_t(it - mounts.begin()) + 1;
        return it - mounts.begin();
    };

    const std::string window_start = stamp(now - kWindow);
    double jd_now = 0;
    std::int64_t first_hour = 0;
    std::int64_t now_hour = 0;
    {
        auto stmt =
            KLV_TRY(c.prepare("SELECT julianday(?1), CAST(julianday(?2) * 24 AS INTEGER),"
                              " CAST(julianday(?1) * 24 AS INTEGER)"));
        KLV_TRY(stmt.bind(1, stamp(now)));
        KLV_TRY(stmt.bind(2, window_start));
        if (!KLV_TRY(stmt.step()) || stmt.is_null(0) || stmt.is_null(1))
            return fail("the forecast window could not be placed");
        jd_now = stmt.column_double(0);
        first_hour = stmt.column_int64(1);
        now_hour = stmt.column_int64(2);
    }
    // Days from the start of the window's first hour, the time the kept sums are counted in.
    const auto days_since_first = [first_hour](std::int64_t hour, double within) {
        return double(hour - first_hour) / 24.0 + within;
    };

    // The samples of an hour read again, between its bounds a second wider on each side; the
    // hour itself is the one SQLite computes from each sample, as the kept rows have it.
    auto reread_stmt = KLV_TRY(
        c.prepare("SELECT julianday(sampled_at), disks_json FROM health_history\n"
                  "             WHERE server_id = ?1 AND sampled_at >= ?2 AND sampled_at >= ?3\n"
                  "               AND sampled_at < ?4 AND disks_json IS NOT NULL"));
    const auto reread = [&](std::int64_t hour) -> Status {
        constexpr std::int64_t kUnixDayZero = 210866760000;  // the Unix epoch in Julian seconds
        struct Sample {
            std::int64_t n = 0;
            double x = 0, y = 0, within = 0, min_x = 0, max_x = 0;
        };
        std::vector<Sample> sums(mounts.size());
        const auto start =
            time::Clock::time_point(std::chrono::seconds(hour * 3600 - kUnixDayZero - 1));
        auto& stmt = reread_stmt;
        KLV_TRY(stmt.reset());
        KLV_TRY(stmt.bind(1, server_id));
        KLV_TRY(stmt.bind(2, window_start));
        KLV_TRY(stmt.bind(3, stamp(start)));
        KLV_TRY(stmt.bind(4, stamp(start + std::chrono::seconds(3602))));
        std::vector<std::pair<std::string_view, double>> members;
        std::string keys;  // the unescaped keys of the members the fallback reader found
        while (KLV_TRY(stmt.step())) {
            if (stmt.is_null(0)) continue;
            const double jd = stmt.column_double(0);
            if (static_cast<std::int64_t>(jd * 24) != hour) continue;
            // Disk use that is not a JSON object adds nothing, as in the kept rows.
            if (!numeric_members(stmt.column_view(1), members, keys)) continue;
            const double x = jd - jd_now;
            const double within = jd - double(hour) / 24.0;
            for (const auto& [mount, value] : members) {
                const auto slot = slot_of(mount);
                if (slot < 0) continue;
                Sample& m = sums[std::size_t(slot)];
                m.min_x = m.n == 0 ? x : std::min(m.min_x, x);
                m.max_x = m.n == 0 ? x : std::max(m.max_x, x);
                ++m.n;
                m.x += x;
                m.y += value;
                m.within += within;
            }
        }
        for (std::size_t i = 0; i < sums.size(); ++i) {
            const Sample& m = sums[i];
            if (m.n > 0)
                buckets[i].push_back(Bucket{hour, m.x / double(m.n), m.y / double(m.n), m.min_x,
                                            m.max_x,
                                            days_since_first(hour, m.within / double(m.n))});
        }
        return {};
    };

    // The hour the window starts in first, then the kept hours in their order; an hour marked
    // stale is set aside and read again from its samples.
    KLV_TRY(reread(first_hour));

    // Most forecasts follow one made a sample earlier: the sums kept then for the closed hours
    // of the same window, with the few hours after them, give each line without reading the
    // week. A kept row's times are days since the window's first hour began, so they are moved
    // to now here.
    auto kept = KLV_TRY(kept_sums(c, server_id, mounts, first_hour));
    if (kept) {
        auto later = KLV_TRY(
            c.prepare("SELECT hour, mount, samples, sum_day, sum_percent, min_day, max_day, stale\n"
                      "             FROM health_disk_hours WHERE server_id = ?1 AND hour > ?2"));
        KLV_TRY(later.bind(1, server_id));
        KLV_TRY(later.bind(2, kept->to_hour));
        std::vector<Sums> lines = kept->sums;
        std::vector<Sums> extended = kept->sums;
        // The first hour's bucket stands before the kept hours.
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            if (buckets[i].empty()) continue;
            const Bucket& b = buckets[i].front();
            lines[i].add_first(b.u, b.y, b.min_x + jd_now, b.max_x + jd_now);
        }
        bool usable = true;
        bool closed = false;
        while (usable && KLV_TRY(later.step())) {
            const std::int64_t hour = later.column_int64(0);
            const std::int64_t n = later.column_int64(2);
            if (later.column_int64(7) != 0 || n <= 0) {
                usable = false;
                break;
            }
            const auto slot = slot_of(later.column_view(1));
            if (slot < 0) continue;
            const double u = days_since_first(hour, later.column_double(3) / double(n));
            const double y = later.column_double(4) / double(n);
            const double min_jd = later.column_double(5), max_jd = later.column_double(6);
            lines[std::size_t(slot)].add(u, y, min_jd, max_jd);
            if (hour < now_hour) {
                extended[std::size_t(slot)].add(u, y, min_jd, max_jd);
                closed = true;
            }
        }
        std::vector<bool> has_first(mounts.size());
        for (std::size_t i = 0; i < mounts.size(); ++i)
            has_first[i] = !buckets[i].empty();
        std::vector<Line> fitted(mounts.size());
        const double u_now = days_since_first(now_hour, jd_now - double(now_hour) / 24.0);
        std::optional<sqlite::Statement> one_mount;
        for (std::size_t i = 0; usable && i < mounts.size(); ++i) {
            if (lines[i].line(u_now, fitted[i])) continue;
            // This mount's hours read whole and fitted exactly, as the full reading would: an
            // hour marked stale read again from its samples.
            if (!one_mount)
                one_mount.emplace(KLV_TRY(c.prepare(
                    "SELECT hour, samples, sum_day, sum_percent, min_day, max_day, stale\n"
                    "             FROM health_disk_hours\n"
                    "             WHERE server_id = ?1 AND hour > ?2 AND mount = ?3")));
            auto& stmt = *one_mount;
            KLV_TRY(stmt.reset());
            KLV_TRY(stmt.bind(1, server_id));
            KLV_TRY(stmt.bind(2, first_hour));
            KLV_TRY(stmt.bind(3, mounts[i]));
            std::vector<Bucket> list;
            if (has_first[i]) list.push_back(buckets[i].front());
            std::vector<std::int64_t> stale_hours;
            while (KLV_TRY(stmt.step())) {
                const std::int64_t hour = stmt.column_int64(0);
                const std::int64_t n = stmt.column_int64(1);
                if (stmt.column_int64(6) != 0 || n <= 0) {
                    stale_hours.push_back(hour);
                    continue;
                }
                const double start = double(hour) / 24.0;
                const double within = stmt.column_double(2) / double(n);
                list.push_back(
                    Bucket{hour, (start - jd_now) + within, stmt.column_double(3) / double(n),
                           stmt.column_double(4) - jd_now, stmt.column_double(5) - jd_now, 0});
            }
            if (!stale_hours.empty()) {
                for (const std::int64_t hour : stale_hours) {
                    const std::size_t before = buckets[i].size();
                    KLV_TRY(reread(hour));
                    if (buckets[i].size() > before) list.push_back(buckets[i].back());
                }
                std::stable_sort(list.begin(), list.end(),
                                 [](const Bucket& a, const Bucket& b) { return a.hour < b.hour; });
            }
            Points p;
            if (!list.empty()) {
                p.first_min_x = list.front().min_x;
                p.last_max_x = list.back().max_x;
            }
            for (const Bucket& b : list)
                p.xy.emplace_back(b.x, b.y);
            fitted[i] = exact_line(p);
        }
        if (usable) {
            if (closed || now_hour - 1 > kept->to_hour)
                keep_sums(c, server_id, mounts, extended, first_hour,
                          std::max(kept->to_hour, now_hour - 1));
            std::vector<DiskForecast> out;
            out.reserve(latest.size());
            std::size_t i = 0;
            for (const auto& [mount, value] : latest) {
                out.push_back(fit(mount, value, lines[i].hours > 0 ? &fitted[i] : nullptr));
                ++i;
            }
            return out;
        }
    }

    std::set<std::int64_t> stale;
    {
        auto stmt = KLV_TRY(
            c.prepare("SELECT hour, mount, samples, sum_day, sum_percent, min_day, max_day, stale\n"
                      "             FROM health_disk_hours WHERE server_id = ?1 AND hour > ?2"));
        KLV_TRY(stmt.bind(1, server_id));
        KLV_TRY(stmt.bind(2, first_hour));
        while (KLV_TRY(stmt.step())) {
            const std::int64_t hour = stmt.column_int64(0);
            const std::int64_t n = stmt.column_int64(2);
            if (stmt.column_int64(7) != 0 || n <= 0) {
                stale.insert(hour);
                continue;
            }
            const auto slot = slot_of(stmt.column_view(1));
            if (slot < 0) continue;  // only the mounts of the newest sample are forecast
            // The hour's start less now is exact; the mean offset within the hour is small.
            const double start = double(hour) / 24.0;
            const double within = stmt.column_double(3) / double(n);
            buckets[std::size_t(slot)].push_back(
                Bucket{hour, (start - jd_now) + within, stmt.column_double(4) / double(n),
                       stmt.column_double(5) - jd_now, stmt.column_double(6) - jd_now,
                       days_since_first(hour, within)});
        }
    }
    if (!stale.empty()) {
        for (auto& list : buckets)
            std::erase_if(list, [&](const Bucket& b) {
                return b.hour != first_hour && stale.contains(b.hour);
            });
        for (const std::int64_t hour : stale)
            KLV_TRY(reread(hour));
        for (auto& list : buckets)
            std::stable_sort(list.begin(), list.end(),
                             [](const Bucket& a, const Bucket& b) { return a.hour < b.hour; });
    }

    // The closed hours' sums kept for the next forecast whose window starts in the same hour.
    std::vector<Sums> sums(mounts.size());
    std::vector<Line> lines(mounts.size());
    std::vector<bool> any(mounts.size(), false);
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        auto& list = buckets[i];
        for (const Bucket& b : list)
            if (b.hour > first_hour && b.hour < now_hour)
                sums[i].add(b.u, b.y, b.min_x + jd_now, b.max_x + jd_now);
        if (list.empty()) continue;
        any[i] = true;
        Points p;
        p.first_min_x = list.front().min_x;
        p.last_max_x = list.back().max_x;
        p.xy.reserve(list.size());
        for (const Bucket& b : list)
            p.xy.emplace_back(b.x, b.y);
        std::vector<Bucket>().swap(list);  // one mount's lists at a time, not two of every one
        lines[i] = exact_line(p);
    }
    keep_sums(c, server_id, mounts, sums, first_hour, std::max(first_hour, now_hour - 1));

    std::vector<DiskForecast> out;
    out.reserve(latest.size());
    std::size_t i = 0;
    for (const auto& [mount, value] : latest) {
        out.push_back(fit(mount, value, any[i] ? &lines[i] : nullptr));
        ++i;
    }
    return out;
}

}  // namespace klv::capacity_forecast
