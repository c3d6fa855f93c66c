// A saved password read for a remote operation on a session bus where no Secret Service runs (a
// private dbus-daemon without a keyring daemon): the operation's error says that the keyring
// cannot be reached and why, as the command line does, not only that the read failed.
#include <gtest/gtest.h>

#include "app/connect_server/connect_server.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::connect_server {
namespace {

[[maybe_unused]] auto* const g_bus = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::BusOnly));

Result<std::optional<std::string>> read_saved_password() {
    return vault::platform::get_secret("server::3f2b0c9e-5c1a-4d7e-9d52-0a1b2c3d4e5f");
}

TEST(KeyringGone, ASavedPasswordReadSaysWhyTheKeyringFailed) {
    auto gone = remote_err(read_saved_password());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "keyring.unavailable");
    EXPECT_EQ(gone.error().message(),
              "the desktop keyring (Secret Service) cannot be reached: no program provides it on "
              "this session's D-Bus (The name org.freedesktop.secrets was not provided by any "
              ".service files). Kelvantrim keeps its secrets there: use it in a desktop session, "
              "or start a Secret Service (such as gnome-keyring) on this session's D-Bus, then "
              "try again");

    // A keyring that answers with a refusal names the refusal.
    vault::platform::ScopedMemoryKeyring keyring;
    keyring->fail_with("the collection is locked");
    auto locked = remote_err(read_saved_password());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code(), "remote.operation_failed");
    EXPECT_EQ(locked.error().message(),
              "failed to read secret from keyring: the collection is locked");
}

}  // namespace
}  // namespace klv::connect_server
