#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace klv::clock {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(ManualClock, StandsStillAndMovesBothTimesOnAdvance) {
    ManualClock clock;
    const auto mono = clock.now();
    const auto wall = clock.wall_now();
    EXPECT_EQ(clock.now(), mono);
    clock.advance(90s);
    EXPECT_EQ(clock.now() - mono, 90s);
    EXPECT_EQ(clock.wall_now() - wall, 90s);
    clock.set_wall(wall);
    EXPECT_EQ(clock.wall_now(), wall);
    EXPECT_EQ(clock.now() - mono, 90s);
}

TEST(ManualClock, SleepWakesOnlyOnceItsDeadlineIsReached) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep_for(10s);
        woke = true;
    });
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(9s);
    // Still parked: the move fell short of the deadline.
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_FALSE(woke);
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.waiters(), 0u);
}

// A move that makes a sleeper due takes it out of the count at once, before it has woken, so
// that a test that moves the time and then waits for n waiters never counts the old ones.
TEST(ManualClock, ASleeperMadeDueNoLongerCountsBeforeItWakes) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { clock.sleep_for(10s); });
    threads.emplace_back([&] {
        std::unique_lock lock(m);
        clock.wait_for(cv, lock, 10s, [] { return false; });
    });
    threads.emplace_back([&] { clock.sleep_for(20s); });
    ASSERT_TRUE(clock.await_waiters(3));
    clock.advance(10s);
    EXPECT_EQ(clock.waiters(), 1u);  // only the one due at 20 s
    clock.advance(10s);
    EXPECT_EQ(clock.waiters(), 0u);
    for (auto& t : threads)
        t.join();
}

TEST(ManualClock, ConditionWaitEndsOnItsDeadlineOrItsCondition) {
    struct Case {
        const char* name;
        bool notify;  // set the condition and notify instead of moving the time
        bool expected;
    };
    for (const Case& c : {Case{"deadline", false, false}, Case{"condition", true, true}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        std::mutex m;
        std::condition_variable cv;
        bool flag = false;
        std::optional<bool> result;
        std::thread waiter([&] {
            std::unique_lock lock(m);
            const bool r = clock.wait_for(cv, lock, 60s, [&] { return flag; });
            result = r;
        });
        ASSERT_TRUE(clock.await_waiters(1));
        if (c.notify) {
            {
                std::lock_guard lock(m);
                flag = true;
            }
            cv.notify_all();
        } else {
            clock.advance(30s);
            ASSERT_TRUE(clock.await_waiters(1));
            clock.advance(30s);
        }
        waiter.join();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(clock.waiters(), 0u);
    }
}

TEST(ManualClock, ManyWaitersAllWakeWithNoLostMove) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    constexpr int kThreads = 8;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (i % 2 == 0) {
                clock.sleep_for(5s);
            } else {
                std::unique_lock lock(m);
                clock.wait_for(cv, lock, 5s, [] { return false; });
            }
            ++done;
        });
    }
    ASSERT_TRUE(clock.await_waiters(kThreads));
    clock.advance(5s);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(done, kThreads);
}

TEST(SystemClock, WaitReturnsTheConditionAtItsDeadline) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    EXPECT_FALSE(system().wait_for(cv, lock, 1ms, [] { return false; }));
    EXPECT_TRUE(system().wait_for(cv, lock, 1h, [] { return true; }));
    EXPECT_LE(system().wall_now() - std::chrono::system_clock::now(), 1s);
}

// A poll loop of an hour on the stepping clock runs in moments of real time, and a wait that
// its condition ends returns at once without moving the time.
TEST(SteppingClock, SleepsAndWaitsMoveItByTheWholePause) {
    testing::SteppingClock clock;
    const auto start = clock.now();
    const auto real = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i)
        clock.sleep_for(1min);
    EXPECT_EQ(clock.now() - start, 1h);

    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    EXPECT_FALSE(clock.wait_for(cv, lock, 30s, [] { return false; }));
    EXPECT_EQ(clock.now() - start, 1h + 30s);
    EXPECT_TRUE(clock.wait_for(cv, lock, 30s, [] { return true; }));
    EXPECT_EQ(clock.now() - start, 1h + 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - real, 20s);
    EXPECT_EQ(clock.wall_ms() / 1000,
              std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
                  .count());
}

}  // namespace
}  // namespace klv::clock
