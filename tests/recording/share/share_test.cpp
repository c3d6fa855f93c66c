// The rules of a shared recording that need no vault: its duration in milliseconds, the
// retention bound on its start, and the refusal of one too large to share. (Sharing through the
// team vault, queued once per source: tests/team/commands/shared_commands_test.cpp.)

#include "recording/share/share.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace klv::test {
namespace {

TEST(RecordingShareRules, DurationsRetentionAndSizes) {
    const std::vector<std::pair<double, std::uint64_t>> durations = {
        {-0.4, 0}, {0.0005, 1}, {2.4994, 2499}, {1.25, 1250}, {1e30, UINT64_MAX}};
    for (const auto& [secs, ms] : durations)
        EXPECT_EQ(recording_share::duration_ms_of(secs), ms) << secs;

    using namespace std::chrono;
    const auto now = sys_days{year{2026} / 12 / 28} + hours(12);
    const auto at = [](system_clock::time_point t) {
        return klv::time::format_rfc3339(t, klv::time::Fraction::kNone, klv::time::Offset::kZ);
    };
    struct Case {
        std::string started;
        bool expired;
    };
    const auto base = floor<seconds>(now);
    const std::vector<Case> cases = {
        {at(base - days(30)), false},  {at(base - days(30) - seconds(1)), true},
        {at(base + hours(23)), false}, {at(base + hours(25)), true},
        {"yesterday", true},           {"2026-12-28T13:00:00+02:00", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recording_share::expired(c.started, 30, now), c.expired) << c.started;

    EXPECT_EQ(recording_share::too_large(261885).message(),
              "This recording is too large to share: it takes 256 KB, and a shared recording can "
              "take at most 255 KB. Share a shorter recording or export it instead.");
}

}  // namespace
}  // namespace klv::test
