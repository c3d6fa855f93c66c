#include "tunnels/retries.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "support/process.hpp"

namespace klv::tunnel_manager {
namespace {

using namespace std::chrono_literals;

TEST(RetryTable, DelaysDoubleFromFiveSecondsUpToTenMinutes) {
    const std::vector<std::chrono::seconds> expected = {5s,   10s,  20s,  40s,  80s,
                                                        160s, 320s, 600s, 600s, 600s};
    for (std::uint32_t n = 1; n <= expected.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(retry_delay(n, 0), expected[n - 1]);
        EXPECT_EQ(retry_delay(n, 19), std::chrono::milliseconds(expected[n - 1]) * 81 / 100);
    }
    EXPECT_EQ(retry_delay(1, 19), 4050ms);
    EXPECT_EQ(retry_delay(32, 0), 600s);
    EXPECT_EQ(retry_delay(UINT32_MAX, 0), 600s);
}

TEST(RetryTable, NextAttemptFollowsTheDelayOnTheGivenClock) {
    clock::testing::ManualClock clock;
    TunnelRetries table;
    const std::string id = "tunnel-a";
    EXPECT_TRUE(table.is_due(id, clock.now()));
    for (std::uint32_t n = 1; n <= 10; ++n) {
        SCOPED_TRACE(n);
        table.record_failure(id, "connection refused", clock.now());
        const auto delay = retry_delay(n, jitter_percent(id, n));
        EXPECT_GE(delay, retry_delay(n, 0) * 81 / 100);
        EXPECT_EQ(table.state(id)->next_attempt, clock.now() + delay);
        EXPECT_FALSE(table.is_due(id, clock.now()));
        clock.advance(delay - 10ms);
        EXPECT_FALSE(table.is_due(id, clock.now()));
        clock.advance(10ms);
        EXPECT_TRUE(table.is_due(id, clock.now()));
    }
    EXPECT_EQ(table.state(id)->failures, 10u);
}

// Python's own hash of bytes is SipHash-1-3 with zero keys when PYTHONHASHSEED is 0.
TEST(RetryTable, JitterMatchesPythonsSipHash13) {
    const std::vector<std::string> ids = {
        "t", "tunnel-a", "550e8400-e29b-41d4-a716-446655440000", "t\xc3\xbcnnel-\xe2\x86\x92",
        "a-much-longer-identifier-that-spans-several-blocks-of-eight"};
    const std::vector<std::uint32_t> counts = {1, 2, 31, 32, 4294967295u};
    std::string script =
        "import sys\nfor line in sys.stdin:\n    h, n = line.split()\n"
        "    b = bytes.fromhex(h) + b'\\xff' + int(n).to_bytes(4, 'little')\n"
        "    print(hash(b) % 2**64 % 20)\n";
    std::string input;
    std::vector<unsigned> ours;
    for (const auto& id : ids)
        for (auto n : counts) {
            std::string hex;
            for (unsigned char c : id)
                hex += fmt::format("{:02x}", c);
            input += fmt::format("{} {}\n", hex.empty() ? "" : hex, n);
            ours.push_back(jitter_percent(id, n));
        }
    test::ProcessOptions options;
    options.env["PYTHONHASHSEED"] = "0";
    options.stdin_data = input;
    auto r = test::run_process({"/usr/bin/python3", "-c", script}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream out(r.out);
    for (std::size_t i = 0; i < ours.size(); ++i) {
        unsigned theirs = 99;
        out >> theirs;
        EXPECT_EQ(ours[i], theirs) << "case " << i;
    }
}

TEST(RetryTable, FinalPhrasesLeaveNoNextAttempt) {
    struct Case {
        std::string message;
        bool final;
    };
    const std::vector<Case> cases = {
        {"ssh: user@host: Permission denied (publickey).", true},
        {"Received disconnect: Too many authentication failures", true},
        {"Host key verification failed.", true},
        {"@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @", true},
        {"No stored password for web-1", true},
        {"no stored password for web-1; save one or sign in with a key", true},
        {"permission denied", false},
        {"host key verification failed", false},
        {"SSH tunnel did not become ready within 12 seconds", false},
    };
    clock::testing::ManualClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TunnelRetries table;
        table.record_failure("t", c.message, clock.now());
        EXPECT_EQ(!table.state("t")->next_attempt.has_value(), c.final);
        clock.advance(1h);
        EXPECT_EQ(table.is_due("t", clock.now()), !c.final);
    }
}

TEST(RetryTable, ChangedForgetAndClear) {
    clock::testing::ManualClock clock;
    TunnelRetries table;
    EXPECT_TRUE(table.record_failure("a", "boom", clock.now()));
    EXPECT_FALSE(table.record_failure("a", "boom", clock.now()));
    EXPECT_TRUE(table.record_failure("a", "bang", clock.now()));
    EXPECT_EQ(table.state("a")->last_error, "bang");
    EXPECT_EQ(table.state("a")->failures, 3u);
    table.forget("nobody");
    EXPECT_EQ(table.size(), 1u);
    table.forget("a");
    EXPECT_FALSE(table.state("a"));
    EXPECT_TRUE(table.record_failure("a", "bang", clock.now()));
    EXPECT_EQ(table.state("a")->failures, 1u);
    table.record_failure("b", "Permission denied", clock.now());
    EXPECT_FALSE(table.is_due("b", clock.now() + 1h));
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.is_due("b", clock.now()));
}

}  // namespace
}  // namespace klv::tunnel_manager
