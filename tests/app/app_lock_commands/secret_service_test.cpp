// The app-lock commands against a real Secret Service (gnome-keyring on a private bus).
#include <gtest/gtest.h>

#include "lock_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::test {
namespace {

namespace platform = klv::vault::platform;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

TEST(AppLockWithSecretService, SetLockUnlockAndResetAfterTheVerifierIsLost) {
    Recorder recorder;
    auto world = LockWorld::without_lock();
    ASSERT_TRUE(world->call("app_lock_set_passphrase", {{"next", kPass}}).ok);
    auto stored = SecretServiceEnvironment::peer().secret_tool(
        {"lookup", "username", std::string(app_lock::kVerifierRef)});
    EXPECT_EQ(stored.out.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored.out;

    ASSERT_TRUE(world->call("app_lock_engage").ok);
    EXPECT_EQ(world->call("app_lock_unlock", {{"passphrase", "wrong passphrase"}}).code(),
              "app_lock.incorrect");
    ASSERT_TRUE(world->call("app_lock_unlock", {{"passphrase", kPass}}).ok);
    ASSERT_TRUE(world->call("app_lock_engage").ok);

    // The verifier disappears from the keyring (another program removed it).
    ASSERT_TRUE(platform::set_secret("operator::alert-email-password", "smtp secret"));
    ASSERT_TRUE(platform::set_secret("server::kept-elsewhere", "x-secret"));
    ASSERT_TRUE(platform::delete_secret(app_lock::kVerifierRef));
    auto state = world->call("app_lock_state");
    EXPECT_EQ(state.value["recovery"]["kind"], "verifier_missing");
    auto reset = world->call("app_lock_reset", {{"confirmation", "RESET"}});
    ASSERT_TRUE(reset.ok) << reset.value.dump();
    EXPECT_EQ(reset.value["configured"], false);
    EXPECT_EQ(platform::get_secret("operator::alert-email-password").value(), std::nullopt);
    // Only references this device's data names are wiped.
    EXPECT_EQ(platform::get_secret("server::kept-elsewhere").value(), std::string("x-secret"));
}

}  // namespace
}  // namespace klv::test
