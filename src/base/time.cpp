#include "base/time.hpp"

#include <fmt/format.h>

namespace klv::time {

std::string format_rfc3339(Clock::time_point t, Fraction fraction, Offset offset) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns_total / 1'000'000'000;
    long long ns = ns_total % 1'000'000'000;
    if (ns < 0) {
        ns += 1'000'000'000;
        --secs;
    }
    const sys_days day = floor<days>(sys_seconds{seconds{secs}});
    const year_month_day ymd{day};
    const long long sod = secs - duration_cast<seconds>(day.time_since_epoch()).count();
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    sod / 3600, (sod / 60) % 60, sod % 60);
    switch (fraction) {
        case Fraction::kNone:
            break;
        case Fraction::kMillis:
            out += fmt::format(".{:03}", ns / 1'000'000);
            break;
        case Fraction::kMicros:
            out += fmt::format(".{:06}", ns / 1'000);
            break;
        case Fraction::kNanos:
            out += fmt::format(".{:09}", ns);
            break;
        case Fraction::kAuto:
            if (ns == 0) break;
            if (ns % 1'000'000 == 0)
                out += fmt::format(".{:03}", ns / 1'000'000);
            else if (ns % 1'000 == 0)
                out += fmt::format(".{:06}", ns / 1'000);
            else
                out += fmt::format(".{:09}", ns);
            break;
    }
    out += offset == Offset::kZ ? "Z" : "+00:00";
    return out;
}

}  // namespace klv::time

namespace klv::rfc3339 {
namespace {

bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
    if (at + n > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<time::Clock::time_point> parse(std::string_view text) {
    using namespace std::chrono;
    int y, mo, d, h, mi, s;
    if (!digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
        !digits(text, 17, 2, s))
        return std::nullopt;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                              day(static_cast<unsigned>(d))};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::size_t at = 19;
    long long fraction_ns = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t n = 0;
        long long scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (n < 9) fraction_ns += (text[at] - '0') * scale;
            scale /= 10;
            ++n;
            ++at;
        }
        if (n == 0 || n > 9) return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    int offset_minutes = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_minutes = (text[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) +
                       nanoseconds(fraction_ns) - minutes(offset_minutes);
    return time_point_cast<time::Clock::duration>(local);
}

}  // namespace klv::rfc3339
