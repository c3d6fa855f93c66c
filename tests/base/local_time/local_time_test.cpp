// The local-time helper against Python's zoneinfo over the 2025 clock changes of Berlin and New
// York, and the choice of the local zone from TZ.

#include "base/local_time/local_time.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/local_time/zone_oracle.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using local_time::Instant;
using local_time::LocalSeconds;
using local_time::Occurrence;
using std::chrono::seconds;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kQuarter = 900;

std::string answer(const Occurrence& o) {
    switch (o.kind) {
        case Occurrence::Kind::once:
            return fmt::format("once {}", o.first.time_since_epoch().count());
        case Occurrence::Kind::twice:
            return fmt::format("twice {} {}", o.first.time_since_epoch().count(),
                               o.second.time_since_epoch().count());
        case Occurrence::Kind::never:
            return "never";
    }
    return "?";
}

TEST(LocalTime, OffsetsAndWallClockReadingsMatchZoneinfoOverTheTransitionDays) {
    std::vector<std::string> queries;
    std::vector<std::string> ours;
    for (const auto& [name, day] : kTransitionDays) {
        const auto zone = local_time::zone(name);
        ASSERT_TRUE(zone) << name;
        // Instants from half a day before to half a day after the day, and every wall-clock
        // reading of the day itself.
        for (std::int64_t t = day * kDay - kDay / 2; t <= (day + 1) * kDay + kDay / 2;
             t += kQuarter) {
            queries.push_back(fmt::format("offset {} {}", name, t));
            ours.push_back(
                fmt::format("{}", local_time::offset_at(*zone, Instant(seconds(t))).count()));
        }
        for (std::int64_t l = day * kDay; l <= (day + 1) * kDay; l += kQuarter) {
            queries.push_back(fmt::format("local {} {}", name, l));
            ours.push_back(answer(local_time::from_local(*zone, LocalSeconds{seconds(l)})));
        }
    }
    const auto oracle = ask_zone_oracle(queries);
    std::size_t gaps = 0, folds = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(ours[i], oracle[i]) << queries[i];
        gaps += ours[i] == "never";
        folds += ours[i].starts_with("twice");
    }
    // Each zone's gap and fold is an hour: four quarter hours each.
    EXPECT_EQ(gaps, 8u);
    EXPECT_EQ(folds, 8u);
}

TEST(LocalTime, ToLocalIsTheInstantPlusItsOffset) {
    const auto berlin = local_time::zone("Europe/Berlin");
    ASSERT_TRUE(berlin);
    // 2025-03-30 00:59:59 UTC is 01:59:59 CET; a second later it is 03:00:00 CEST.
    const std::int64_t jump = 20177 * kDay + 3600;
    EXPECT_EQ(local_time::to_local(*berlin, Instant(seconds(jump - 1))).since_epoch.count(),
              20177 * kDay + 2 * 3600 - 1);
    EXPECT_EQ(local_time::to_local(*berlin, Instant(seconds(jump))).since_epoch.count(),
              20177 * kDay + 3 * 3600);
    EXPECT_FALSE(local_time::zone("Europe/Nowhere"));
    EXPECT_EQ(local_time::Zone().name(), "UTC");
}

TEST(LocalTime, TheLocalZoneComesFromTzThenTheSystem) {
    const std::string system = [] {
        ScopedEnv env;
        env.set("TZ", std::nullopt);
        return local_time::testing::read_local_zone().name();
    }();
    struct Case {
        std::optional<std::string> tz;
        std::string expected;  // "" for the system's zone
        bool warns;
    };
    const Case cases[] = {
        {":Europe/Berlin", "Europe/Berlin", false},
        {"America/New_York", "America/New_York", false},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "", true},
        {std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        ScopedLog log;
        ScopedEnv env;
        env.set("TZ", c.tz);
        const auto zone = local_time::testing::read_local_zone();
        const std::string expected = c.expected.empty() ? system : c.expected;
        EXPECT_EQ(zone.name(), expected) << c.tz.value_or("(unset)");
        EXPECT_EQ(log.count(fmt::format("local time: TZ={} names no time zone; using {}",
                                        c.tz.value_or(""), expected)),
                  c.warns ? 1u : 0u)
            << c.tz.value_or("(unset)");
    }
}

TEST(LocalTime, TestsCanFixTheLocalZone) {
    const auto ny = local_time::zone("America/New_York");
    ASSERT_TRUE(ny);
    local_time::testing::set_local_zone(*ny);
    EXPECT_EQ(local_time::local_zone().name(), "America/New_York");
    local_time::testing::set_local_zone(local_time::Zone());
    EXPECT_EQ(local_time::local_zone().name(), "UTC");
}

}  // namespace
}  // namespace klv::test
