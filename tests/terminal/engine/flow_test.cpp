// Acknowledged output: the output thread holds back above 2 MiB unacknowledged, goes on once the
// page is back to 512 KiB, and gives up waiting after the stall limit; acknowledgements are
// capped at what was sent and never go down.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "terminal/engine/engine_fixture.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kHighWater = 2 * kMiB;
constexpr std::uint64_t kChunk = 32768;  // one read

// `bytes` bytes of "a" without line ends (the terminal changes nothing in them).
SpawnSpec output_of(std::uint64_t bytes) {
    return test::shell("head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' a");
}

class Flow : public test::Engine {
  protected:
    void TearDown() override { testing::set_stall_limit(30s); }

    // Waits until the output thread has passed the high-water mark and stopped.
    std::uint64_t paused(const std::string& id, test::Capture& capture, std::uint64_t above) {
        EXPECT_TRUE(capture.wait([&](test::Capture& c) { return c.delivered > above; }));
        EXPECT_TRUE(test::eventually([&] { return testing::output_waiting(pty, id); }, 10s));
        return capture.bytes();
    }
};

TEST_F(Flow, WithoutAcknowledgementTheOutputStopsAfterTheChunkThatCrossesTheMark) {
    auto capture = start("flow", output_of(3 * kMiB));
    const auto first = paused("flow", *capture, kHighWater);
    EXPECT_LE(first, kHighWater + kChunk);
    EXPECT_FALSE(capture->exit);

    // Back to 512 KiB unacknowledged: the rest comes.
    pty.acknowledge("flow", first - 512 * 1024);
    ASSERT_TRUE(capture->wait_for_exit(10s));
    EXPECT_EQ(capture->bytes(), 3 * kMiB);
    EXPECT_EQ(*capture->exit, 0u);
}

TEST_F(Flow, AnAcknowledgementAboveTheLowMarkDoesNotResumeButTheStallLimitDoes) {
    testing::set_stall_limit(1500ms);
    auto capture = start("stall", output_of(3 * kMiB));
    const auto first = paused("stall", *capture, kHighWater);
    const auto acked_at = std::chrono::steady_clock::now();
    // Still more than 512 KiB behind: no resume, but the progress restarts the stall clock.
    pty.acknowledge("stall", first - 512 * 1024 - 1);
    ASSERT_TRUE(capture->wait_for_exit(20s));
    EXPECT_GE(std::chrono::steady_clock::now() - acked_at, 1500ms);
    EXPECT_EQ(capture->bytes(), 3 * kMiB);
}

TEST_F(Flow, AcknowledgementsAreCappedAtWhatWasSentAndNeverGoDown) {
    struct Case {
        std::string what;
        std::uint64_t first;  // 0: the bytes delivered so far
        std::optional<std::uint64_t> then;
    };
    const Case cases[] = {
        {"more than was sent", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
        {"less than before", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto capture = start("acks", output_of(5 * kMiB));
        const auto first = paused("acks", *capture, kHighWater);
        pty.acknowledge("acks", c.first ? c.first : first);
        if (c.then) pty.acknowledge("acks", *c.then);
        // Acknowledged up to `first` exactly: the next pause is 2 MiB further on.
        const auto second = paused("acks", *capture, first + kHighWater);
        EXPECT_LE(second, first + kHighWater + kChunk);
        EXPECT_FALSE(capture->exit);
        pty.acknowledge("acks", second);
        ASSERT_TRUE(capture->wait_for_exit(10s));
        EXPECT_EQ(capture->bytes(), 5 * kMiB);
        ASSERT_TRUE(test::eventually([&] { return !pty.is_running("acks"); }, 5s));
    }
    // Unknown ids are ignored.
    pty.acknowledge("nobody", 10);
}

TEST_F(Flow, CloseWakesAnOutputThreadThatWaitsForTheAcknowledgement) {
    auto capture = start("waiting", output_of(3 * kMiB));
    paused("waiting", *capture, kHighWater);
    pty.close("waiting");
    ASSERT_TRUE(capture->wait_for_exit(5s));
    EXPECT_EQ(*capture->exit, std::nullopt);
}

}  // namespace
}  // namespace klv
