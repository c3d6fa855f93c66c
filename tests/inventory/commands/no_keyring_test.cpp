// The server commands where no Secret Service answers (a private bus without a keyring daemon):
// a key server is saved as anywhere else, and a password is refused as an unreachable keyring
// with its reason, never as an internal error.

#include <gtest/gtest.h>

#include <string>

#include "inventory/commands/server_fixture.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::BusOnly));

class ServerWithoutKeyring : public CommandWorld {
    void SetUp() override {
        CommandWorld::SetUp();
        commands::servers::install_server_runtime({});
    }
};

TEST_F(ServerWithoutKeyring, KeyServersAreSavedAndPasswordsAreRefusedWithTheReason) {
    EXPECT_FALSE(save(server("web")).empty());

    auto refused = call("server_save", {{"input", server("db", {{"auth_type", "password"},
                                                                {"private_key_path", nullptr},
                                                                {"secret", "Kv-never-7f3a"}})}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "keyring.unavailable") << refused.value.dump();
    EXPECT_EQ(refused.value["retryable"], true);
    EXPECT_TRUE(refused.value["message"].get<std::string>().starts_with(
        "the desktop keyring (Secret Service) cannot be reached: no program provides it on this "
        "session's D-Bus"))
        << refused.value.dump();
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers WHERE name = 'db'"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers WHERE name = 'web'"), "1");
}

}  // namespace
}  // namespace klv::test
