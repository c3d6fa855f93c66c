// AppLock against a real Secret Service (gnome-keyring on a private bus, one per test process,
// so the fixed references "app-lock::verifier" and "app-lock::biometric" are this test's own).

#include "store/app_lock/app_lock.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/app_info.hpp"
#include "base/threads.hpp"
#include "store/app_lock/verifier.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::app_lock {
namespace {

using namespace std::chrono_literals;
using test::SecretServiceEnvironment;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(test::SecretServicePeer::Mode::Keyring));

constexpr std::string_view kPassphrase = "open sesame, please";

class AppLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        (void)vault::platform::delete_secret(kVerifierRef);
        (void)vault::platform::delete_secret(kBiometricRef);
    }
    void TearDown() override { redaction::testing::reset(); }

    static std::string store_verifier(std::string_view passphrase = kPassphrase) {
        auto verifier = derive_verifier(passphrase);
        EXPECT_TRUE(verifier);
        EXPECT_TRUE(vault::platform::set_secret(kVerifierRef, *verifier));
        return *verifier;
    }

    // An unlocked, configured lock, as after a correct passphrase.
    static void unlock(AppLock& lock) {
        auto status = lock.status();
        status->locked = false;
        status->activity = Activity::now();
    }

    static bool stored_outside(std::string_view reference) {
        return SecretServiceEnvironment::peer()
                   .secret_tool({"lookup", "service", std::string(app_info::kLegacyAppId),
                                 "username", std::string(reference)})
                   .exit_code == 0;
    }
};

TEST_F(AppLockTest, StartWithTheFlagIsLockedConfiguredAndSettled) {
    AppLock lock(true);
    EXPECT_TRUE(lock.is_locked());
    EXPECT_TRUE(lock.required());
    EXPECT_TRUE(lock.require_settled());
    auto settled = lock.settle();
    EXPECT_TRUE(settled.settled);
}

TEST_F(AppLockTest, UnsettledStatusAnswersStillVerifyingAfterTheWait) {
    AppLock lock(false, 100ms);
    auto state = lock.state(5min);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->configured);
    EXPECT_TRUE(state->locked);
    EXPECT_EQ(state->idle_lock_in_secs, std::nullopt);
    ASSERT_TRUE(state->recovery);
    EXPECT_EQ(recovery_kind_name(state->recovery->kind), "still_verifying");
    EXPECT_EQ(state->recovery->message, kStillVerifyingMessage);
    EXPECT_FALSE(state->recovery->reset_allowed);

    auto refused = lock.require_settled();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LockErrorKind::StillVerifying);
    EXPECT_EQ(refused.error().message, kStillVerifyingMessage);
}

TEST_F(AppLockTest, VerificationWakesWaitersAndSettlesTheState) {
    struct Case {
        const char* name;
        VerifierProbe probe;
        bool record_flag, locked, configured, recheck;
    } cases[] = {
        {"verifier found", {VerifierProbe::Kind::Present, {}}, true, true, true, false},
        {"no verifier", {VerifierProbe::Kind::Missing, {}}, false, false, false, false},
        {"keyring unreadable",
         {VerifierProbe::Kind::Unavailable, "no bus"},
         false,
         false,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppLock lock(false);  // waiters wait up to 5 s
        std::atomic<bool> woke_settled{false};
        auto waiter =
            threads::spawn("settle-waiter", [&] { woke_settled = lock.settle().settled; });
        ASSERT_TRUE(waiter);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lock.settle_verification(c.probe), c.record_flag);
        waiter->join();
        EXPECT_TRUE(woke_settled);
        EXPECT_EQ(lock.is_locked(), c.locked);
        EXPECT_EQ(lock.required(), c.configured);
        EXPECT_EQ(lock.status()->recheck, c.recheck);
        // Only the first verification counts.
        EXPECT_FALSE(lock.settle_verification({VerifierProbe::Kind::Present, {}}));
        EXPECT_EQ(lock.required(), c.configured);
    }
}

TEST_F(AppLockTest, ProbeSeesTheKeyring) {
    AppLock lock(true);
    EXPECT_EQ(lock.probe().kind, VerifierProbe::Kind::Missing);
    store_verifier();
    EXPECT_EQ(lock.probe().kind, VerifierProbe::Kind::Present);
}

TEST_F(AppLockTest, LockedStatusCarriesTheRecoveryForAMissingVerifier) {
    AppLock lock(true);
    auto state = lock.state(5min);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->configured && state->locked);
    ASSERT_TRUE(state->recovery);
    EXPECT_EQ(recovery_kind_name(state->recovery->kind), "verifier_missing");
    EXPECT_TRUE(state->recovery->reset_allowed);
    EXPECT_EQ(
        state->recovery->message.rfind("The app-lock verifier is missing from the OS keyring, "
                                       "so your passphrase cannot be checked. You can reset",
                                       0),
        0u);

    store_verifier();
    state = lock.state(5min);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->recovery);
    EXPECT_EQ(state->idle_lock_in_secs, std::nullopt);
}

TEST_F(AppLockTest, IdleLockCountdown) {
    AppLock lock(true);
    // Locked: no countdown.
    ASSERT_TRUE(lock.state(5min));
    EXPECT_EQ(lock.state(5min)->idle_lock_in_secs, std::nullopt);
    // Unlocked with no recorded activity: none either.
    lock.status()->locked = false;
    EXPECT_EQ(lock.state(5min)->idle_lock_in_secs, std::nullopt);
    lock.touch();
    auto secs = lock.state(5min)->idle_lock_in_secs;
    ASSERT_TRUE(secs);
    EXPECT_TRUE(*secs == 299 || *secs == 300) << *secs;
    // Past the timeout it is 0, never negative.
    lock.status()->activity = Activity{std::chrono::steady_clock::now() - 10min,
                                       std::chrono::system_clock::now() - 10min};
    EXPECT_EQ(lock.state(5min)->idle_lock_in_secs, 0u);
    // Not configured: nothing to count down.
    lock.status()->configured = false;
    auto state = lock.state(5min);
    EXPECT_EQ(state->idle_lock_in_secs, std::nullopt);
    EXPECT_FALSE(state->recovery);
    EXPECT_FALSE(state->configured);
}

TEST_F(AppLockTest, TouchRecordsActivityOnlyWhileUnlocked) {
    AppLock lock(true);
    lock.touch();
    EXPECT_FALSE(lock.status()->activity);
    lock.status()->locked = false;
    lock.touch();
    EXPECT_TRUE(lock.status()->activity);
}

TEST_F(AppLockTest, IdleEnforcementLocksOnlyAnIdleConfiguredWorkspace) {
    AppLock lock(true);
    EXPECT_FALSE(lock.enforce_idle_timeout(1s)) << "already locked";
    unlock(lock);
    EXPECT_FALSE(lock.enforce_idle_timeout(5min));
    EXPECT_FALSE(lock.is_locked());
    // A wall clock set back by more than 120 s counts as idle for ever.
    lock.status()->activity =
        Activity{std::chrono::steady_clock::now(), std::chrono::system_clock::now() + 121s};
    EXPECT_TRUE(lock.enforce_idle_timeout(24h));
    EXPECT_TRUE(lock.is_locked());

    AppLock unconfigured(false);
    unconfigured.settle_verification({VerifierProbe::Kind::Missing, {}});
    unconfigured.touch();
    unconfigured.status()->activity =
        Activity{std::chrono::steady_clock::now() - 1h, std::chrono::system_clock::now() - 1h};
    EXPECT_FALSE(unconfigured.enforce_idle_timeout(1s));
}

TEST_F(AppLockTest, WrongPassphrasesAreThrottled) {
    const auto verifier = store_verifier();
    AppLock lock(true);
    auto expect_incorrect = [&](const char* what) {
        auto r = lock.check_passphrase("wrong passphrase");
        ASSERT_FALSE(r) << what;
        ASSERT_TRUE(r.error().lock_error()) << r.error().display();
        EXPECT_EQ(r.error().lock_error()->kind, LockErrorKind::IncorrectPassphrase) << what;
        EXPECT_EQ(r.error().display(), "Incorrect app-lock passphrase.");
    };
    expect_incorrect("first");
    EXPECT_FALSE(lock.throttle()->blocked_until);
    expect_incorrect("second");
    EXPECT_FALSE(lock.throttle()->blocked_until);
    expect_incorrect("third");
    ASSERT_TRUE(lock.throttle()->blocked_until);
    const auto blocked_until = *lock.throttle()->blocked_until;

    // During the block even the right passphrase is refused, and the block is not extended.
    auto during = lock.check_passphrase(kPassphrase);
    ASSERT_FALSE(during);
    const auto* throttled = during.error().lock_error();
    ASSERT_TRUE(throttled);
    EXPECT_EQ(throttled->kind, LockErrorKind::Throttled);
    ASSERT_TRUE(throttled->retry_secs);
    EXPECT_GE(*throttled->retry_secs, 1u);
    EXPECT_LE(*throttled->retry_secs, 2u);
    EXPECT_EQ(throttled->message, fmt::format("Too many incorrect passphrases. Try again in {} "
                                              "seconds.",
                                              *throttled->retry_secs));
    EXPECT_EQ(*lock.throttle()->blocked_until, blocked_until);
    EXPECT_EQ(lock.throttle()->failures, 3u);

    // The block runs out; the fourth failure blocks for 4 s.
    lock.throttle()->blocked_until = std::chrono::steady_clock::now() - 1ms;
    expect_incorrect("fourth");
    const auto left = *lock.throttle()->blocked_until - std::chrono::steady_clock::now();
    EXPECT_GT(left, 3s);
    EXPECT_LE(left, 4s);

    // A correct passphrase after the block clears the counter.
    lock.throttle()->blocked_until = std::chrono::steady_clock::now() - 1ms;
    auto opened = lock.check_passphrase(kPassphrase);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, verifier);
    EXPECT_EQ(lock.throttle()->failures, 0u);
    EXPECT_FALSE(lock.throttle()->blocked_until);
    expect_incorrect("after success");
    EXPECT_FALSE(lock.throttle()->blocked_until);
}

TEST_F(AppLockTest, VerifierErrorsDoNotCountAsFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // nothing: no verifier
        bool configured;
        std::optional<LockErrorKind> kind;  // nothing: a plain error
        std::string message;
    } cases[] = {
        {"missing while configured", std::nullopt, true, LockErrorKind::VerifierMissing,
         "The app-lock verifier is missing from the OS keyring, so the passphrase cannot be "
         "checked. Reset the app lock to continue; resetting deletes every stored secret."},
        {"missing, not configured", std::nullopt, false, std::nullopt,
         "The app lock is not configured on this device."},
        {"unreadable", "$argon2id$v=19$garbage", true, std::nullopt,
         "The stored app-lock verifier is unreadable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)vault::platform::delete_secret(kVerifierRef);
        if (c.stored) {
            ASSERT_TRUE(vault::platform::set_secret(kVerifierRef, *c.stored));
        }
        AppLock lock(true);
        lock.status()->configured = c.configured;
        for (int attempt = 0; attempt < 4; ++attempt) {
            auto r = lock.check_passphrase(kPassphrase);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.message);
            if (c.kind) {
                ASSERT_TRUE(r.error().lock_error());
                EXPECT_EQ(r.error().lock_error()->kind, *c.kind);
            } else {
                EXPECT_TRUE(r.error().plain());
            }
        }
        EXPECT_EQ(lock.throttle()->failures, 0u);
        EXPECT_FALSE(lock.throttle()->blocked_until);
    }
}

TEST_F(AppLockTest, PoisonedStatusKeepsTheWorkspaceClosed) {
    AppLock lock(true);
    lock.settle_verification({VerifierProbe::Kind::Missing, {}});  // no effect: settled
    unlock(lock);
    lock.status()->configured = false;
    ASSERT_FALSE(lock.is_locked());
    try {
        auto status = lock.status();
        status->locked = false;
        throw std::runtime_error("a holder failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.is_locked());
    EXPECT_TRUE(lock.required());
    auto state = lock.state(5min);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().display(), "app lock state is poisoned");
    const auto before = lock.status()->activity->monotonic;
    lock.touch();
    EXPECT_EQ(lock.status()->activity->monotonic, before);
}

TEST_F(AppLockTest, BiometricRecordMustMatchTheCurrentVerifier) {
    const auto verifier = store_verifier();
    AppLock lock(true);
    EXPECT_EQ(lock.biometric_status().available, false);
    EXPECT_FALSE(lock.biometric_status().enabled);

    const auto record_for = [](const std::string& v) {
        return fmt::format(
            R"({{"challenge":"Y2hhbGxlbmdl","token_sha256":"dG9r","verifier_sha256":"{}"}})",
            sha256_b64(v));
    };
    ASSERT_TRUE(vault::platform::set_secret(kBiometricRef, record_for(verifier)));
    ASSERT_TRUE(lock.biometric_record(verifier));
    EXPECT_TRUE(lock.biometric_status().enabled);
    EXPECT_FALSE(lock.biometric_status().available);

    // A new verifier makes the old record stale.
    const auto replaced = store_verifier();
    EXPECT_FALSE(lock.biometric_record(replaced));
    EXPECT_FALSE(lock.biometric_status().enabled);

    lock.forget_biometric();
    EXPECT_FALSE(stored_outside(kBiometricRef));
    lock.forget_biometric();  // nothing stored: nothing to do
    EXPECT_TRUE(stored_outside(kVerifierRef));
}

TEST_F(AppLockTest, BiometricStatusIsOffWhileUnsettled) {
    const auto verifier = store_verifier();
    ASSERT_TRUE(vault::platform::set_secret(
        kBiometricRef, fmt::format(R"(["Y2g=","dG9r","{}"])", sha256_b64(verifier))));
    AppLock lock(false, 10ms);
    EXPECT_FALSE(lock.biometric_status().enabled);
    lock.settle_verification({VerifierProbe::Kind::Present, {}});
    EXPECT_TRUE(lock.biometric_status().enabled);
}

}  // namespace
}  // namespace klv::app_lock
