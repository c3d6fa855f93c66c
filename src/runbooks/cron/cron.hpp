#pragma once
// Five-field cron expressions (minute, hour, day of month, month, day of week) read by our own
// parser, their next run time after an instant in a local time zone, and the preview of the next
// runs a schedule editor shows, with the checks that a schedule neither runs too often nor never.
//
// Daylight saving: when minute and hour are each one number the expression is a fixed-time job.
// A time in a gap then runs at the first valid time after it on the same day (and not at all when
// the gap ends at midnight), and a repeated time runs once, at its first occurrence. Every other
// expression is an interval job: times in a gap are skipped and repeated times run at both.
//
// Module klv_cron (src/runbooks/cron/): our own five-field cron reader (Debian ships no C or C++
// cron library) in `runbook_schedules::`: `CronExpression`, `parse_cron` (names in any case,
// ranges, lists, steps, L, LW, nW, n#k, nL, `+` for both day fields; `?`, `@` shortcuts and seconds
// refused), `next_after` walking month, day, hour and minute in a local zone with the fixed-time
// and interval rules at daylight-saving changes, `preview_runs` with the frequency and never-runs
// checks, `local_text`, the limits as constants.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/local_time/local_time.hpp"

namespace klv::runbook_schedules {

using local_time::Instant;

// The longest accepted text after trimming, in bytes.
inline constexpr std::size_t kMaxCronBytes = 128;
// Two consecutive runs lie at least this far apart.
inline constexpr std::int64_t kMinRunGapSeconds = 300;
// The frequency check looks at no more occurrences than these, and no further ahead.
inline constexpr std::size_t kFrequencyOccurrences = 5000;
inline constexpr std::int64_t kFrequencyHorizonSeconds = 157'852'800;  // 1827 days
// The editor's preview lists this many run times.
inline constexpr std::size_t kPreviewRuns = 5;

struct CronExpression {
    std::string text;  // trimmed, as written
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<32> days;             // 1..31
    std::bitset<13> months;           // 1..12
    std::bitset<7> weekdays;          // 0 (Sunday) .. 6
    bool last_day = false;            // L in the day of month
    bool last_weekday = false;        // LW
    std::bitset<32> nearest_weekday;  // nW
    // Per weekday, the occurrences in the month it matches on: bits 0..4 for the first to the
    // fifth, bit 5 for the last.
    std::uint8_t nth[7] = {};
    bool day_of_month_restricted = false;
    bool day_of_week_restricted = false;
    bool both_days = false;   // "+" before the day of week: both day fields must match
    bool fixed_time = false;  // minute and hour are each one number
};

// The expression, or the text that says why it is refused.
std::expected<CronExpression, std::string> parse_cron(std::string_view text);

// The first run strictly after the instant, or nothing when it never runs again.
std::optional<Instant> next_after(const CronExpression& expr, Instant after,
                                  const local_time::Zone& zone = local_time::local_zone());

// The next runs after `from` as local RFC 3339 times with their offset, once the expression is
// read and passes the frequency check; else the refusal.
std::expected<std::vector<std::string>, std::string> preview_runs(
    std::string_view text, Instant from, const local_time::Zone& zone = local_time::local_zone());

// A local time with the zone's offset at that instant, whole seconds ("2026-03-01T07:30:00+01:00").
std::string local_text(Instant at, const local_time::Zone& zone);

}  // namespace klv::runbook_schedules
