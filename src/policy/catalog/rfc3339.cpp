#include "policy/catalog/rfc3339.hpp"

#include <algorithm>

namespace klv::rfc3339 {

namespace {

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse(std::string_view s) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
    auto year = digits(s, 0, 4);
    if (!year || s.size() < 20 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto month = digits(s, 5, 2);
    auto day = digits(s, 8, 2);
    if (!month || !day) return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto hour = digits(s, 11, 2);
    auto minute = digits(s, 14, 2);
    auto second = digits(s, 17, 2);
    if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(s, pos + 1, 2);
        auto om = digits(s, pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        offset_minutes = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                       std::chrono::day(static_cast<unsigned>(*day))};
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const sys_seconds at = sys_days{ymd} + hours(*hour) + minutes(*minute) +
                           seconds(std::min(*second, 59)) - minutes(offset_minutes);
    // Four-digit years reach past what the clock holds (about 1677 to 2262 in nanoseconds):
    // such a text names no instant this device can hold, rather than one that overflows.
    using Duration = std::chrono::system_clock::duration;
    constexpr auto kLast = duration_cast<seconds>(Duration::max()).count();
    constexpr auto kFirst = duration_cast<seconds>(Duration::min()).count();
    const auto count = at.time_since_epoch().count();
    if (count >= kLast || count <= kFirst) return std::nullopt;
    return time_point_cast<Duration>(at) + duration_cast<Duration>(nanoseconds(nanos));
}

}  // namespace klv::rfc3339
