#pragma once
// Disk capacity forecasts: the per-mount use each stored health sample carries (`disks_json`),
// and a least-squares line per mount over the last seven days of hourly means, with the days
// until 90 % and 100 % and a confidence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "models/record.hpp"
#include "operations/health/collector/health_snapshot.hpp"
#include "store/sqlite.hpp"

namespace klv::capacity_forecast {

struct DiskForecast {
    std::string mount;
    double latest_percent = 0;
    double span_hours = 0;
    std::uint64_t hours_sampled = 0;
    std::string status;  // "forecast", "insufficient_data" or "not_growing"
    std::optional<double> slope_per_day;
    std::optional<double> r_squared;
    std::optional<std::string> confidence;  // "low", "medium" or "high"
    std::optional<double> days_to_90;
    std::optional<double> days_to_100;
    bool operator==(const DiskForecast&) const = default;
};

// The compact object of mount to use percent (two decimals, null when not finite) of at most 16
// disks that are not "overlay", in byte order of the mount; nothing when no disk qualifies.
std::optional<std::string> disk_use_json(const std::vector<health_collector::DiskInfo>& disks);

// One forecast per mount of the newest sample that has disk use, in byte order of the mount. A
// member of that sample that is not a number gets no forecast, and values that are not numbers
// never enter the hourly means, so one unreadable value silences nothing else; nor does a sample
// whose disk use is not a JSON object. The means of whole hours come from those kept as samples
// are written (`health_disk_hours`), the rest from the samples. Each mount's line is kept as
// running sums (`health_disk_fits`) for the next forecast whose window starts in the same hour, so
// that one made every sample reads about one row per mount; a connection that may not write keeps
// none. The caller holds the database lock.
Result<std::vector<DiskForecast>> disk_forecasts(sqlite::Connection& c, std::string_view server_id,
                                                 time::Clock::time_point now);

// A double in its shortest form that reads back the same, in fixed notation.
std::string shortest(double value);

}  // namespace klv::capacity_forecast

template <>
struct klv::records::Schema<klv::capacity_forecast::DiskForecast> {
    using R = klv::capacity_forecast::DiskForecast;
    static constexpr std::string_view name = "DiskForecast";
    static constexpr auto fields =
        std::tuple{field("mount", &R::mount, kRequired),
                   field("latest_percent", &R::latest_percent, kRequired),
                   field("span_hours", &R::span_hours, kRequired),
                   field("hours_sampled", &R::hours_sampled, kRequired),
                   field("status", &R::status, kRequired),
                   field("slope_per_day", &R::slope_per_day),
                   field("r_squared", &R::r_squared),
                   field("confidence", &R::confidence),
                   field("days_to_90", &R::days_to_90),
                   field("days_to_100", &R::days_to_100)};
};
