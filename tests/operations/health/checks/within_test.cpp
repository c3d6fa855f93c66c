// The time-limited wait of the health checks: the value in time, nothing after the limit or a
// raised cancel flag (the work finishing later on its own thread), and nothing with one WARN when
// no thread can be started.

#include "operations/health/within.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/threads.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"

namespace klv::health_monitor {
namespace {

using namespace std::chrono_literals;

TEST(Within, ValueLimitCancelAndAThreadThatCannotStart) {
    EXPECT_EQ(within(5s, [] { return 42; }), 42);

    // Too late: nothing, and the work still ends on its own thread.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(within(200ms,
                     [finished, release] {
                         while (!release->load())
                             std::this_thread::sleep_for(5ms);
                         finished->store(true);
                         return 1;
                     }),
              std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    release->store(true);
    EXPECT_TRUE(test::eventually([&] { return finished->load(); }));

    auto cancel = child_cancel::make_flag();
    cancel->store(true);
    EXPECT_EQ(within(
                  10s,
                  [] {
                      std::this_thread::sleep_for(300ms);
                      return 1;
                  },
                  cancel),
              std::nullopt);

    test::ScopedLog log;
    threads::testing::fail_spawns_named("health-within");
    EXPECT_EQ(within(5s, [] { return 1; }), std::nullopt);
    threads::testing::fail_spawns_named(std::nullopt);
    EXPECT_EQ(log.count("WARN  health monitor: could not start a time-limited wait: "), 1u);
}

}  // namespace
}  // namespace klv::health_monitor
