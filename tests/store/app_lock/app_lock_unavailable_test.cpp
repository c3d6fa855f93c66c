// AppLock when the OS keyring cannot be read: a private bus with no Secret Service on it.

#include <gtest/gtest.h>

#include "store/app_lock/app_lock.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::app_lock {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::BusOnly));

TEST(AppLockWithoutKeyring, ProbeStatusAndCheckReportTheKeyring) {
    AppLock lock(true);
    const auto probe = lock.probe();
    ASSERT_EQ(probe.kind, VerifierProbe::Kind::Unavailable);
    EXPECT_EQ(probe.error.rfind("failed to read secret from keyring: ", 0), 0u) << probe.error;

    auto state = lock.state(5min);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->recovery);
    EXPECT_EQ(recovery_kind_name(state->recovery->kind), "keyring_unavailable");
    EXPECT_FALSE(state->recovery->reset_allowed);
    EXPECT_EQ(state->recovery->message,
              "The OS keyring is unavailable, so your passphrase cannot be checked (" +
                  probe.error +
                  "). Unlock or start your keyring service (for example gnome-keyring or KWallet) "
                  "and try again.");

    for (int attempt = 0; attempt < 4; ++attempt) {
        auto r = lock.check_passphrase("any passphrase at all");
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().lock_error());
        EXPECT_EQ(r.error().lock_error()->kind, LockErrorKind::KeyringUnavailable);
        EXPECT_EQ(r.error().display(),
                  "The OS keyring is unavailable, so the passphrase cannot be checked (" +
                      probe.error + "). Unlock or start your keyring service and try again.");
    }
    EXPECT_EQ(lock.throttle()->failures, 0u) << "keyring failures are not wrong passphrases";
    EXPECT_FALSE(lock.biometric_status().enabled);
}

TEST(AppLockWithoutKeyring, StartUpVerificationOpensTheLockAndAsksForARecheck) {
    AppLock lock(false);
    EXPECT_FALSE(lock.settle_verification(lock.probe()));
    EXPECT_FALSE(lock.is_locked());
    EXPECT_FALSE(lock.required());
    EXPECT_TRUE(lock.status()->recheck);
}

}  // namespace
}  // namespace klv::app_lock
