// The desktop notice sink: what a notice reaches with and without a sink, a refusing sink, the
// scoped sinks of tests, and notices shown outside the sink's lock.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatch/desktop_notices.hpp"

namespace klv::test {
namespace {

namespace notices = dispatch::desktop_notices;
using Shown = std::vector<std::pair<std::string, std::string>>;

notices::Sink recording(Shown& shown) {
    return [&shown](std::string_view title, std::string_view body) -> Status {
        shown.emplace_back(title, body);
        return {};
    };
}

TEST(DesktopNotices, WithoutASinkANoticeFailsAndReachesNothing) {
    auto sent = notices::send("Build done", "make finished");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "no desktop notification service");
}

TEST(DesktopNotices, TheInstalledSinkGetsEachNoticeAsGivenAndItsRefusalIsTheResult) {
    Shown outer_shown, inner_shown;
    {
        notices::ScopedSink outer(recording(outer_shown));
        ASSERT_TRUE(notices::send("web-1", "tests passed"));
        {
            notices::ScopedSink inner(recording(inner_shown));
            ASSERT_TRUE(notices::send("", "\xE2\x9C\x93 line one\nline two"));
            {
                notices::ScopedSink refusing([](std::string_view, std::string_view) -> Status {
                    return fail("the notification server refused");
                });
                auto refused = notices::send("web-2", "ignored");
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().display(), "the notification server refused");
            }
            ASSERT_TRUE(notices::send("db-1", ""));
        }
        ASSERT_TRUE(notices::send("web-1", "again"));
    }
    EXPECT_EQ(outer_shown, (Shown{{"web-1", "tests passed"}, {"web-1", "again"}}));
    EXPECT_EQ(inner_shown, (Shown{{"", "\xE2\x9C\x93 line one\nline two"}, {"db-1", ""}}));
    // Every scope restored what it replaced, down to no sink at all.
    EXPECT_FALSE(notices::send("late", "after the window"));
}

TEST(DesktopNotices, SetSinkHandsBackTheOneItReplaces) {
    Shown first_shown;
    EXPECT_FALSE(notices::set_sink(recording(first_shown)));
    auto first = notices::set_sink(nullptr);
    ASSERT_TRUE(first);
    EXPECT_FALSE(notices::send("t", "b"));
    ASSERT_TRUE(first("t", "b"));
    EXPECT_EQ(first_shown, (Shown{{"t", "b"}}));
}

// A slow notification server holds up only its own notice: the second notice is shown while the
// first is still waiting, and a sink may replace the sink while it runs.
TEST(DesktopNotices, ANoticeIsShownOutsideTheSinksLock) {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    notices::ScopedSink slow([&](std::string_view title, std::string_view) -> Status {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        if (title == "first" &&
            !changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; }))
            return fail("the second notice never arrived");
        return {};
    });
    auto first = std::async(std::launch::async, [] { return notices::send("first", "slow"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 1; }));
    }
    EXPECT_TRUE(notices::send("second", "quick"));
    EXPECT_TRUE(first.get());

    Shown replaced_shown;
    notices::ScopedSink replacing([&](std::string_view, std::string_view) -> Status {
        (void)notices::set_sink(recording(replaced_shown));
        return {};
    });
    ASSERT_TRUE(notices::send("one", "replaces"));
    ASSERT_TRUE(notices::send("two", "recorded"));
    EXPECT_EQ(replaced_shown, (Shown{{"two", "recorded"}}));
}

}  // namespace
}  // namespace klv::test
