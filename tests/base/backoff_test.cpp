#include "base/backoff.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using Sec = std::chrono::seconds;

TEST(Backoff, TheBaseDoublesToItsCapAndNeverWraps) {
    struct Case {
        Sec first, cap;
        std::uint32_t doublings;
        Sec want;
    };
    const auto huge = Sec(std::numeric_limits<Sec::rep>::max() / 2 + 1);
    for (const auto& c : std::vector<Case>{
             {5s, 900s, 0, 5s},
             {5s, 900s, 1, 10s},
             {5s, 900s, 7, 640s},
             {5s, 900s, 8, 900s},   // 1280 s is past the cap
             {5s, 900s, 62, 900s},  // 5·2^62 does not fit in 64 bits
             {5s, 900s, 63, 900s},  // a shift by the whole width
             {5s, 900s, UINT32_MAX, 900s},
             {huge, Sec::max(), 1, Sec::max()},  // one doubling past the range: the cap
             {huge, Sec::max(), 0, huge},
             {1800s, 1800s, 5, 1800s},
             {0s, 900s, 40, 0s},  // nothing to double
         }) {
        SCOPED_TRACE(testing::Message() << c.first.count() << " s, " << c.doublings);
        EXPECT_EQ(Backoff<Sec>::base({c.first, c.cap}, c.doublings), c.want);
    }
}

TEST(Backoff, JitterScalesBetweenItsBoundsAndRoundsToTheTick) {
    struct Case {
        double from, to, fraction;
        std::uint32_t doublings;
        Ms want;
    };
    for (const auto& c : std::vector<Case>{
             {0.8, 1.2, 0.0, 0, 4000ms},
             {0.8, 1.2, 0.5, 0, 5000ms},
             {0.8, 1.2, 255.0 / 256, 2, Ms(23969)},  // 20 s · (0.8 + 0.4 · 255/256) is 23968.75 ms
             {1.0, 0.8, 0.95, 0, 4050ms},  // less 19 %: exact, though 0.81 is not in binary
             {1.0, 0.8, 0.95, 7, Ms(486'000)},
             {1.0, 0.8, 5.0, 3, 0ms},  // a factor at or below zero waits nothing
             {1.0, 0.8, 9.0, 3, 0ms},
             {1.0, 1.0, 0.7, 1, 10'000ms},  // no jitter
         }) {
        SCOPED_TRACE(testing::Message() << c.from << ".." << c.to << " at " << c.fraction);
        EXPECT_EQ(Backoff<Ms>::delay({5s, 600s, c.from, c.to}, c.doublings, c.fraction), c.want);
    }
}

TEST(Backoff, NextWalksTheStepsAndResetStartsAgain) {
    std::vector<double> fractions = {0.0, 0.5, 0.999, 0.25, 0.0};
    std::size_t drawn = 0;
    Backoff<Ms> plain({1s, 30s});
    Backoff<Ms> jittered({1s, 30s, 0.5, 1.5}, [&] { return fractions[drawn++]; });
    const std::vector<Ms> want_plain = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::size_t i = 0; i < want_plain.size(); ++i)
        EXPECT_EQ(plain.next(), want_plain[i]) << i;
    EXPECT_EQ(plain.steps(), want_plain.size());
    plain.reset();
    EXPECT_EQ(plain.steps(), 0u);
    EXPECT_EQ(plain.next(), 1s);
    EXPECT_EQ(plain.next(), 2s);

    EXPECT_EQ(jittered.next(), 500ms);
    EXPECT_EQ(jittered.next(), 2s);
    EXPECT_EQ(jittered.next(), Ms(5996));  // 4 s · 1.499
    jittered.reset();
    EXPECT_EQ(jittered.next(), 750ms);  // the jitter source keeps its own course
    EXPECT_EQ(drawn, 4u);
}

TEST(Backoff, ARandomJitterStaysWithinItsBounds) {
    const Backoff<Ms>::Policy p{5s, 900s, 0.8, 1.2};
    bool low = false, high = false;
    for (int i = 0; i < 4000; ++i) {
        const double f = random_fraction();
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
        const Ms d = Backoff<Ms>::delay(p, 3, f);
        ASSERT_GE(d, 32s);
        ASSERT_LE(d, 48s);
        low = low || d < 34s;
        high = high || d > 46s;
    }
    EXPECT_TRUE(low && high) << "the draws cover the range";
}

}  // namespace
}  // namespace klv
