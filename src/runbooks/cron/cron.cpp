#include "runbooks/cron/cron.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

namespace klv::runbook_schedules {
namespace {

using namespace std::chrono;
using local_time::LocalSeconds;

constexpr std::string_view kBlanks = " \t\n\r\f\v";
constexpr std::string_view kEnterFive = "enter a cron expression with five fields";
constexpr std::string_view kUseFive = "use five fields: minute hour day-of-month month day-of-week";
constexpr std::string_view kTooOften = "schedules may run at most every 5 minutes";
constexpr std::string_view kNeverRuns = "this cron expression never runs";
// How far ahead one search for the next run looks: wide enough for a day of the month that
// falls on a given weekday only every 28 years.
constexpr int kSearchYears = 30;
// Local readings whose instants may come after a later reading's: the largest change of a
// zone's offset at one transition, with a margin.
constexpr seconds kOffsetSpread = hours(4);

enum class Field { minute, hour, day_of_month, month, day_of_week };

struct Bounds {
    int low;
    int high;
};

constexpr Bounds bounds_of(Field f) {
    switch (f) {
        case Field::minute:
            return {0, 59};
        case Field::hour:
            return {0, 23};
        case Field::day_of_month:
            return {1, 31};
        case Field::month:
            return {1, 12};
        case Field::day_of_week:
            return {0, 7};
    }
    return {0, 0};
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of at most a few digits; longer ones are out of every field's bounds anyway.
int number_of(std::string_view s) {
    int v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        if (v > 1000) return 1000;
    }
    return v;
}

std::string refusal(std::string_view message) {
    return fmt::format("invalid cron expression: {}", message);
}

// Month and day names to numbers; a Sunday that ends a range is 7.
std::string with_numbers(std::string_view field, Field which) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    static constexpr std::array<std::string_view, 7> kDays = {"SUN", "MON", "TUE", "WED",
                                                              "THU", "FRI", "SAT"};
    std::string out;
    for (std::size_t i = 0; i < field.size();) {
        bool replaced = false;
        if (i + 3 <= field.size()) {
            const std::string_view word = field.substr(i, 3);
            if (which == Field::month) {
                for (std::size_t m = 0; m < kMonths.size(); ++m)
                    if (word == kMonths[m]) {
                        out += std::to_string(m + 1);
                        replaced = true;
                    }
            } else if (which == Field::day_of_week) {
                for (std::size_t d = 0; d < kDays.size(); ++d)
                    if (word == kDays[d]) {
                        const bool ends_range = d == 0 && !out.empty() && out.back() == '-';
                        out += std::to_string(ends_range ? 7 : d);
                        replaced = true;
                    }
            }
        }
        if (replaced) {
            i += 3;
        } else {
            out.push_back(field[i]);
            ++i;
        }
    }
    return out;
}

struct Parsed {
    std::bitset<64> values;
    bool last_day = false;
    bool last_weekday = false;
    std::bitset<32> nearest_weekday;
    std::uint8_t nth[7] = {};
};

std::expected<void, std::string> set_range(Parsed& p, int from, int to, int step) {
    for (int v = from; v <= to; v += step)
        p.values.set(static_cast<std::size_t>(v));
    return {};
}

std::expected<void, std::string> parse_element(std::string_view e, Field which, Parsed& p) {
    const Bounds b = bounds_of(which);
    const bool day_field = which == Field::day_of_month || which == Field::day_of_week;
    if (e.find('#') != std::string_view::npos) {
        if (which != Field::day_of_week)
            return std::unexpected(refusal("Nth specifier # not allowed in the current field."));
        const auto hash = e.find('#');
        const auto day = e.substr(0, hash);
        const auto nth = e.substr(hash + 1);
        if (!all_digits(day) || !(all_digits(nth) || nth == "L"))
            return std::unexpected(refusal(fmt::format("Invalid pattern: {}", e)));
        const int d = number_of(day);
        if (d > 7) return std::unexpected(refusal("Number out of bounds."));
        int bit = 5;
        if (nth != "L") {
            const int k = number_of(nth);
            if (k < 1 || k > 5) return std::unexpected(refusal("Number out of bounds."));
            bit = k - 1;
        }
        p.nth[d % 7] |= static_cast<std::uint8_t>(1u << bit);
        return {};
    }
    if (e.find('L') != std::string_view::npos) {
        if (!day_field) return std::unexpected(refusal("L not allowed in the current field."));
        if (which == Field::day_of_month) {
            if (e == "L") {
                p.last_day = true;
                return {};
            }
            if (e == "LW") {
                p.last_weekday = true;
                return {};
            }
            return std::unexpected(refusal(fmt::format("Invalid pattern: {}", e)));
        }
        // nL: the last such weekday of the month.
        const auto day = e.substr(0, e.size() - 1);
        if (e.back() != 'L' || !all_digits(day))
            return std::unexpected(refusal(fmt::format("Invalid pattern: {}", e)));
        const int d = number_of(day);
        if (d > 7) return std::unexpected(refusal("Number out of bounds."));
        p.nth[d % 7] |= 1u << 5;
        return {};
    }
    if (e.find('W') != std::string_view::npos) {
        const auto day = e.substr(0, e.size() - 1);
        if (which != Field::day_of_month || e.back() != 'W' || !all_digits(day))
            return std::unexpected(refusal(fmt::format("Invalid pattern: {}", e)));
        const int d = number_of(day);
        if (d < 1 || d > 31)
            return std::unexpected(refusal("Day for closest weekday out of bounds."));
        p.nearest_weekday.set(static_cast<std::size_t>(d));
        return {};
    }
    if (const auto slash = e.find('/'); slash != std::string_view::npos) {
        const auto range = e.substr(0, slash);
        const auto step_text = e.substr(slash + 1);
        if (!all_digits(step_text))
            return std::unexpected(refusal("Invalid range syntax in stepping."));
        const int step = number_of(step_text);
        if (step == 0) return std::unexpected(refusal("Step cannot be zero."));
        int from = b.low;
        int to = b.high == 7 ? 6 : b.high;
        if (range != "*") {
            const auto dash = range.find('-');
            // A step needs "*" or a range before it ("5/15" is refused, not guessed at).
            if (dash == std::string_view::npos) {
                return std::unexpected(refusal("Invalid stepped range syntax."));
            } else {
                const auto lo = range.substr(0, dash);
                const auto hi = range.substr(dash + 1);
                if (!all_digits(lo) || !all_digits(hi))
                    return std::unexpected(refusal("Invalid stepped range syntax."));
                from = number_of(lo);
                to = number_of(hi);
            }
            if (from < b.low || from > b.high || to < b.low || to > b.high || from > to)
                return std::unexpected(refusal("Range is out of bounds in stepping."));
        }
        return set_range(p, from, to, step);
    }
    if (e == "*") return set_range(p, b.low, b.high, 1);
    if (const auto dash = e.find('-'); dash != std::string_view::npos) {
        const auto lo = e.substr(0, dash);
        const auto hi = e.substr(dash + 1);
        if (!all_digits(lo) || !all_digits(hi))
            return std::unexpected(refusal("Invalid range syntax."));
        const int from = number_of(lo);
        const int to = number_of(hi);
        if (from < b.low || to > b.high || from > to)
            return std::unexpected(refusal("Range out of bounds."));
        return set_range(p, from, to, 1);
    }
    if (all_digits(e)) {
        const int v = number_of(e);
        if (v < b.low || v > b.high) return std::unexpected(refusal("Number out of bounds."));
        p.values.set(static_cast<std::size_t>(v));
        return {};
    }
    return std::unexpected(refusal(fmt::format("Invalid pattern: {}", e)));
}

std::expected<Parsed, std::string> parse_field(std::string_view field, Field which) {
    const std::string text = with_numbers(field, which);
    constexpr std::string_view kAllowed = "0123456789*,-/";
    for (char c : text) {
        const bool allowed =
            kAllowed.find(c) != std::string_view::npos ||
            ((which == Field::day_of_month || which == Field::day_of_week) && c == 'L') ||
            (which == Field::day_of_month && c == 'W') || (which == Field::day_of_week && c == '#');
        // L, W and # in the other fields get their own messages below.
        const bool later = c == 'L' || c == '#';
        if (!allowed && !later)
            return std::unexpected(
                refusal(fmt::format("Pattern contains illegal characters: {}", field)));
    }
    Parsed p;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const std::string_view element = std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        if (element.empty())
            return std::unexpected(refusal(fmt::format("Component error: {}", field)));
        if (auto st = parse_element(element, which, p); !st) return std::unexpected(st.error());
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return p;
}

// --- the calendar ---------------------------------------------------------------------------

struct Civil {
    year_month_day date;
    int hour = 0;
    int minute = 0;
};

Civil civil_of(LocalSeconds l) {
    const auto s = sys_seconds(l.since_epoch);
    const auto day = floor<days>(s);
    const auto rest = duration_cast<minutes>(s - day).count();
    return {year_month_day(day), static_cast<int>(rest / 60), static_cast<int>(rest % 60)};
}

LocalSeconds local_of(const year_month_day& date, int hour, int minute) {
    const auto s = sys_days(date) + hours(hour) + minutes(minute);
    return {duration_cast<seconds>(s.time_since_epoch())};
}

unsigned last_day_of(const year_month_day& d) {
    return static_cast<unsigned>(year_month_day_last(d.year(), month_day_last(d.month())).day());
}

unsigned weekday_of(const year_month_day& d) {
    return weekday(sys_days(d)).c_encoding();
}

unsigned weekday_of(year y, month m, unsigned day) {
    return weekday_of(year_month_day(y, m, std::chrono::day(day)));
}

// The weekday closest to day n of the month, never in another month; 0 when n is past its end.
unsigned nearest_weekday_to(year y, month m, unsigned n, unsigned last) {
    if (n > last) return 0;
    const unsigned w = weekday_of(y, m, n);
    if (w == 6) return n == 1 ? 3 : n - 1;         // Saturday: Friday, or Monday the 3rd
    if (w == 0) return n == last ? n - 2 : n + 1;  // Sunday: Monday, or Friday before the end
    return n;
}

bool day_of_month_matches(const CronExpression& e, const year_month_day& d) {
    const unsigned day = static_cast<unsigned>(d.day());
    const unsigned last = last_day_of(d);
    if (e.days.test(day)) return true;
    if (e.last_day && day == last) return true;
    if (e.last_weekday) {
        const unsigned w = weekday_of(d.year(), d.month(), last);
        const unsigned lw = w == 6 ? last - 1 : w == 0 ? last - 2 : last;
        if (day == lw) return true;
    }
    if (e.nearest_weekday.any()) {
        for (unsigned n = 1; n <= 31; ++n)
            if (e.nearest_weekday.test(n) &&
                nearest_weekday_to(d.year(), d.month(), n, last) == day)
                return true;
    }
    return false;
}

bool day_of_week_matches(const CronExpression& e, const year_month_day& d) {
    const unsigned w = weekday_of(d);
    if (e.weekdays.test(w)) return true;
    const std::uint8_t nth = e.nth[w];
    if (nth == 0) return false;
    const unsigned day = static_cast<unsigned>(d.day());
    if ((nth >> ((day - 1) / 7)) & 1u) return true;
    if ((nth & (1u << 5)) && day + 7 > last_day_of(d)) return true;
    return false;
}

bool day_matches(const CronExpression& e, const year_month_day& d) {
    const bool dom = day_of_month_matches(e, d);
    const bool dow = day_of_week_matches(e, d);
    if (!e.both_days && e.day_of_month_restricted && e.day_of_week_restricted) return dom || dow;
    return dom && dow;
}

// The first local reading at or after `from` that every field matches, within the search years.
std::optional<LocalSeconds> next_local(const CronExpression& e, LocalSeconds from) {
    // Runs fall on whole minutes: a reading with seconds starts at the next one.
    Civil c = civil_of({duration_cast<seconds>(ceil<minutes>(from.since_epoch))});
    const year end_year = c.date.year() + years(kSearchYears);
    while (c.date.year() < end_year) {
        if (!e.months.test(static_cast<unsigned>(c.date.month()))) {
            const auto first = year_month_day(c.date.year(), c.date.month(), day(1)) + months(1);
            c = {first, 0, 0};
            continue;
        }
        if (!day_matches(e, c.date)) {
            c = {year_month_day(sys_days(c.date) + days(1)), 0, 0};
            continue;
        }
        int h = c.hour;
        while (h < 24 && !e.hours.test(static_cast<std::size_t>(h)))
            ++h;
        if (h == 24) {
            c = {year_month_day(sys_days(c.date) + days(1)), 0, 0};
            continue;
        }
        int m = h == c.hour ? c.minute : 0;
        while (m < 60 && !e.minutes.test(static_cast<std::size_t>(m)))
            ++m;
        if (m == 60) {
            if (h == 23) {
                c = {year_month_day(sys_days(c.date) + days(1)), 0, 0};
            } else {
                c = {c.date, h + 1, 0};
            }
            continue;
        }
        return local_of(c.date, h, m);
    }
    return std::nullopt;
}

LocalSeconds operator+(LocalSeconds l, seconds s) {
    return {l.since_epoch + s};
}

// The instant a gap ends: the first instant after the reading's offset changes around it.
Instant gap_end(const local_time::Zone& zone, LocalSeconds l) {
    const auto before = local_time::offset_at(zone, Instant(l.since_epoch - days(1)));
    const auto after = local_time::offset_at(zone, Instant(l.since_epoch + days(1)));
    Instant lo(l.since_epoch - after);   // still before the change
    Instant hi(l.since_epoch - before);  // after it
    while (hi - lo > seconds(1)) {
        const Instant mid = lo + (hi - lo) / 2;
        if (local_time::offset_at(zone, mid) == before)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

// The instants at which a matching local reading runs.
void runs_of(const CronExpression& e, const local_time::Zone& zone, LocalSeconds l,
             std::vector<Instant>& out) {
    out.clear();
    const auto occ = local_time::from_local(zone, l);
    switch (occ.kind) {
        case local_time::Occurrence::Kind::once:
            out.push_back(occ.first);
            break;
        case local_time::Occurrence::Kind::twice:
            out.push_back(occ.first);
            if (!e.fixed_time) out.push_back(occ.second);
            break;
        case local_time::Occurrence::Kind::never:
            if (e.fixed_time) {
                const Instant end = gap_end(zone, l);
                if (civil_of(local_time::to_local(zone, end)).date == civil_of(l).date)
                    out.push_back(end);
            }
            break;
    }
}

}  // namespace

std::expected<CronExpression, std::string> parse_cron(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::unexpected(std::string(kEnterFive));
    text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    if (text.size() > kMaxCronBytes) return std::unexpected(std::string(kEnterFive));
    if (text.find('@') != std::string_view::npos) return std::unexpected(std::string(kUseFive));
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < text.size();) {
        const auto end = std::min(text.find_first_of(kBlanks, i), text.size());
        std::string field(text.substr(i, end - i));
        for (char& c : field)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        fields.push_back(std::move(field));
        i = text.find_first_not_of(kBlanks, end);
        if (i == std::string_view::npos) break;
    }
    if (fields.size() != 5) return std::unexpected(std::string(kUseFive));

    CronExpression e;
    e.text = std::string(text);
    std::string dow = fields[4];
    if (!dow.empty() && dow.front() == '+') {
        e.both_days = true;
        dow.erase(0, 1);
        if (dow.empty())
            return std::unexpected(refusal(fmt::format("Component error: {}", fields[4])));
    }
    auto minute = parse_field(fields[0], Field::minute);
    if (!minute) return std::unexpected(minute.error());
    auto hour = parse_field(fields[1], Field::hour);
    if (!hour) return std::unexpected(hour.error());
    auto dom = parse_field(fields[2], Field::day_of_month);
    if (!dom) return std::unexpected(dom.error());
    auto month = parse_field(fields[3], Field::month);
    if (!month) return std::unexpected(month.error());
    auto week = parse_field(dow, Field::day_of_week);
    if (!week) return std::unexpected(week.error());

    for (std::size_t i = 0; i < 60; ++i)
        e.minutes[i] = minute->values[i];
    for (std::size_t i = 0; i < 24; ++i)
        e.hours[i] = hour->values[i];
    for (std::size_t i = 1; i <= 31; ++i)
        e.days[i] = dom->values[i];
    for (std::size_t i = 1; i <= 12; ++i)
        e.months[i] = month->values[i];
    for (std::size_t i = 0; i < 7; ++i)
        e.weekdays[i] = week->values[i];
    if (week->values[7]) e.weekdays[0] = true;
    e.last_day = dom->last_day;
    e.last_weekday = dom->last_weekday;
    e.nearest_weekday = dom->nearest_weekday;
    std::copy(std::begin(week->nth), std::end(week->nth), std::begin(e.nth));
    e.day_of_month_restricted = fields[2] != "*";
    e.day_of_week_restricted = dow != "*";
    e.fixed_time = all_digits(fields[0]) && all_digits(fields[1]);
    return e;
}

std::optional<Instant> next_after(const CronExpression& e, Instant after,
                                  const local_time::Zone& zone) {
    // A reading's instant is the reading less the offset then. Around a change of offset a later
    // reading may run earlier (the repeated hour), so the search starts at the smallest offset
    // near the instant and goes on while a reading could still give an earlier run.
    const std::array<seconds, 3> nearby = {local_time::offset_at(zone, after - kOffsetSpread),
                                           local_time::offset_at(zone, after),
                                           local_time::offset_at(zone, after + kOffsetSpread)};
    const auto [low, high] = std::minmax_element(nearby.begin(), nearby.end());
    const seconds spread = *high - *low;
    LocalSeconds cursor{after.time_since_epoch() + *low};

    std::optional<Instant> best;
    LocalSeconds best_local;
    std::vector<Instant> runs;
    while (true) {
        const auto found = next_local(e, cursor);
        if (!found) break;
        if (best && found->since_epoch > best_local.since_epoch + spread + kOffsetSpread) break;
        runs_of(e, zone, *found, runs);
        for (const Instant run : runs)
            if (run > after && (!best || run < *best)) {
                best = run;
                best_local = *found;
            }
        if (best && spread == seconds(0)) break;
        cursor = *found + seconds(60);
    }
    return best;
}

std::string local_text(Instant at, const local_time::Zone& zone) {
    const auto offset = local_time::offset_at(zone, at);
    const auto local = local_time::to_local(zone, at);
    const Civil c = civil_of(local);
    const long long off_minutes = duration_cast<minutes>(offset).count();
    const long long abs_minutes = off_minutes < 0 ? -off_minutes : off_minutes;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00{}{:02}:{:02}",
                       static_cast<int>(c.date.year()), static_cast<unsigned>(c.date.month()),
                       static_cast<unsigned>(c.date.day()), c.hour, c.minute,
                       off_minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
}

std::expected<std::vector<std::string>, std::string> preview_runs(std::string_view text,
                                                                  Instant from,
                                                                  const local_time::Zone& zone) {
    auto parsed = parse_cron(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Instant horizon = from + seconds(kFrequencyHorizonSeconds);
    std::vector<Instant> runs;
    Instant cursor = from;
    for (std::size_t i = 0; i < kFrequencyOccurrences; ++i) {
        const auto next = next_after(*parsed, cursor, zone);
        if (!next || *next > horizon) break;
        if (!runs.empty() && *next - runs.back() < seconds(kMinRunGapSeconds))
            return std::unexpected(std::string(kTooOften));
        if (runs.size() < kFrequencyOccurrences) runs.push_back(*next);
        cursor = *next;
    }
    if (runs.empty()) return std::unexpected(std::string(kNeverRuns));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < runs.size() && i < kPreviewRuns; ++i)
        out.push_back(local_text(runs[i], zone));
    return out;
}

}  // namespace klv::runbook_schedules
