#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_lock_commands/watcher.hpp"
#include "lock_fixture.hpp"
#include "store/app_lock/verifier.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::test {
namespace {

namespace lock = klv::app_lock;
namespace platform = klv::vault::platform;
using namespace std::chrono_literals;

constexpr app_lock_watcher::Options kFast{.idle_interval = 20ms, .recheck_interval = 20ms};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class AppLockWatchers : public ::testing::Test {
  protected:
    platform::ScopedMemoryKeyring keyring;
    Recorder recorder;
};

TEST_F(AppLockWatchers, IdleWatcherLocksAtTheTimeoutAndTellsThePageOnce) {
    auto world = LockWorld::without_lock();
    ASSERT_TRUE(world->call("app_lock_set_passphrase", {{"next", kPass}}).ok);
    recorder.take_calls();
    // The default 15 minutes are reached 300 ms from now.
    const auto offset = std::chrono::minutes(15) - 300ms;
    world->state->app_lock.status()->activity = lock::Activity{
        std::chrono::steady_clock::now() - offset, std::chrono::system_clock::now() - offset};

    auto watcher = app_lock_watcher::spawn(world->registry, kFast);
    ASSERT_TRUE(watcher.has_value());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(world->state->app_lock.is_locked());
    ASSERT_TRUE(eventually([&] { return recorder.event_count() == 1; }, 2s));
    EXPECT_TRUE(world->state->app_lock.is_locked());
    std::this_thread::sleep_for(200ms);  // further passes do nothing more
    EXPECT_EQ(recorder.event_count(), 1u);
    EXPECT_EQ(recorder.events.front(), "app-lock-engaged null");
    EXPECT_EQ(recorder.take_calls().size(), 5u);
    (*watcher)->stop();
    EXPECT_TRUE((*watcher)->finished());
}

TEST_F(AppLockWatchers, IdleWatcherWaitsForAppStateAndLeavesAnUnconfiguredLockAlone) {
    dispatch::StateRegistry empty;
    EXPECT_FALSE(app_lock_watcher::idle_pass(empty));
    auto world = LockWorld::without_lock();
    world->state->app_lock.status()->activity = lock::Activity{
        std::chrono::steady_clock::now() - 24h, std::chrono::system_clock::now() - 24h};
    EXPECT_FALSE(app_lock_watcher::idle_pass(world->registry));
    EXPECT_FALSE(world->state->app_lock.is_locked());
    EXPECT_EQ(recorder.event_count(), 0u);
}

TEST_F(AppLockWatchers, IdleWatcherReadsTheTimeoutOnEveryPass) {
    auto world = LockWorld::without_lock();
    ASSERT_TRUE(world->call("app_lock_set_passphrase", {{"next", kPass}}).ok);
    world->state->app_lock.status()->activity = lock::Activity{
        std::chrono::steady_clock::now() - 5min, std::chrono::system_clock::now() - 5min};
    EXPECT_FALSE(app_lock_watcher::idle_pass(world->registry));
    {
        auto settings = settings::AppSettings::defaults();
        settings.app_lock_timeout_minutes = 2;
        auto db = world->state->db.lock();
        ASSERT_TRUE(database::save_settings(*db, settings));
    }
    EXPECT_TRUE(app_lock_watcher::idle_pass(world->registry));
}

TEST_F(AppLockWatchers, RecheckFindsTheVerifierWithoutLocking) {
    ScopedLog log;
    auto world = std::make_unique<LockWorld>(false);
    // The start-up verification could not read the keyring.
    world->state->app_lock.settle_verification({lock::VerifierProbe::Kind::Unavailable, "down"});
    ASSERT_TRUE(world->state->app_lock.status()->recheck);
    ASSERT_TRUE(platform::set_secret(lock::kVerifierRef, *lock::derive_verifier(kPass)));
    keyring->fail_with("still down");
    auto watcher = app_lock_watcher::spawn_recheck(world->registry, kFast);
    ASSERT_TRUE(watcher.has_value());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE((*watcher)->finished());  // keeps trying while the keyring stays unreadable
    EXPECT_FALSE(world->state->app_lock.required());

    keyring->fail_with(std::nullopt);
    ASSERT_TRUE(eventually([&] { return (*watcher)->finished(); }));
    EXPECT_TRUE(world->state->app_lock.required());
    EXPECT_FALSE(world->state->app_lock.is_locked());
    EXPECT_FALSE(world->state->app_lock.status()->recheck);
    EXPECT_TRUE(world->flag());
    EXPECT_EQ(recorder.event_count(), 1u);
    EXPECT_EQ(
        log.count(" INFO  found an app-lock passphrase in the OS keyring; the idle lock applies "
                  "from now on\n"),
        1u)
        << log.text();
}

TEST_F(AppLockWatchers, RecheckEndsWhenTheVerifierIsAbsent) {
    auto world = std::make_unique<LockWorld>(false);
    world->state->app_lock.settle_verification({lock::VerifierProbe::Kind::Unavailable, "down"});
    auto watcher = app_lock_watcher::spawn_recheck(world->registry, kFast);
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(eventually([&] { return (*watcher)->finished(); }));
    EXPECT_FALSE(world->state->app_lock.required());
    EXPECT_FALSE(world->flag());
    EXPECT_EQ(recorder.event_count(), 0u);
}

TEST_F(AppLockWatchers, StoppingAWatcherEndsItsThreadAtOnce) {
    dispatch::StateRegistry empty;
    auto watcher = app_lock_watcher::spawn_recheck(empty, {});  // would sleep 300 s
    ASSERT_TRUE(watcher.has_value());
    watcher->reset();  // a watcher that did not wake would hold the test until its timeout
}

}  // namespace
}  // namespace klv::test
