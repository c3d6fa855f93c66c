#include "base/time.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace klv::time {
namespace {

using namespace std::chrono;

TEST(Time, Rfc3339Forms) {
    // 2025-03-01T08:15:02 UTC
    const Clock::time_point base =
        sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{2};
    struct Case {
        nanoseconds extra;
        Fraction fraction;
        Offset offset;
        const char* want;
    } cases[] = {
        {0ns, Fraction::kAuto, Offset::kPlusZero, "2025-03-01T08:15:02+00:00"},
        {417ms, Fraction::kAuto, Offset::kPlusZero, "2025-03-01T08:15:02.417+00:00"},
        {417100us, Fraction::kAuto, Offset::kPlusZero, "2025-03-01T08:15:02.417100+00:00"},
        {417000001ns, Fraction::kAuto, Offset::kPlusZero, "2025-03-01T08:15:02.417000001+00:00"},
        {417999ms / 1000, Fraction::kMillis, Offset::kZ, "2025-03-01T08:15:02.417Z"},
        {0ns, Fraction::kMillis, Offset::kZ, "2025-03-01T08:15:02.000Z"},
        {1ns, Fraction::kMillis, Offset::kZ, "2025-03-01T08:15:02.000Z"},
        {999999999ns, Fraction::kNone, Offset::kZ, "2025-03-01T08:15:02Z"},
        {5us, Fraction::kMicros, Offset::kPlusZero, "2025-03-01T08:15:02.000005+00:00"},
    };
    for (const Case& c : cases) {
        auto t = base + duration_cast<Clock::duration>(c.extra);
        EXPECT_EQ(format_rfc3339(t, c.fraction, c.offset), c.want);
    }
}

TEST(Time, BeforeEpochAndLeapDay) {
    const Clock::time_point t =
        sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + 500ms;
    EXPECT_EQ(format_rfc3339(t, Fraction::kAuto, Offset::kZ), "1969-12-31T23:59:59.500Z");
    const Clock::time_point leap = sys_days{year{2024} / 2 / 29};
    EXPECT_EQ(format_rfc3339(leap, Fraction::kAuto, Offset::kPlusZero),
              "2024-02-29T00:00:00+00:00");
}

TEST(Time, NowHelpersHaveTheirShapes) {
    EXPECT_TRUE(
        std::regex_match(log_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_TRUE(std::regex_match(
        store_now(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

}  // namespace
}  // namespace klv::time
