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
