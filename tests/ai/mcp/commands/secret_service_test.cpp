// The MCP secrets in a real Secret Service (gnome-keyring on a private bus): the envelope kept
// under "mcp::<id>", the start-up preload's count, the app-lock reset's references and the delete.
#include <gtest/gtest.h>

#include "ai/mcp/commands/commands.hpp"
#include "ai/mcp/mcp_world.hpp"
#include "ai/mcp/secrets.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

TEST(McpWithSecretService, SecretsLiveInTheKeyringUntilTheProfileGoes) {
    TempDir dir;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (dir / "data").string());
    redaction::testing::reset();
    mcp_client::McpServerInput input;
    input.name = "keyring";
    input.command = "/bin/true";
    input.env =
        std::map<std::string, std::string>{{"API_KEY", "real-keyring-value-1"}, {"PLAIN", "p"}};
    auto saved = mcp_client::save_server(input);
    ASSERT_TRUE(saved) << saved.error().message();
    const std::string ref = "mcp::" + saved->id;
    auto stored = SecretServiceEnvironment::peer().secret_tool({"lookup", "username", ref});
    EXPECT_EQ(
        stored.out,
        R"({"env":{"API_KEY":"real-keyring-value-1","PLAIN":"p"},"headers":{},"bearerToken":null})");
    auto empty = mcp_client::McpServerInput{};
    empty.name = "no secrets";
    empty.command = "/bin/true";
    ASSERT_TRUE(mcp_client::save_server(empty));

    redaction::testing::reset();
    EXPECT_EQ(mcp_client::preload_secrets(), 1u);
    EXPECT_EQ(redaction::redact_now("real-keyring-value-1"), redaction::kMask);

    namespace lock = commands::app_lock::reactions;
    lock::clear();
    mcp_client::register_reactions();
    auto steps = lock::wipe_steps();
    ASSERT_EQ(steps.size(), 1u);
    auto refs = steps[0].outside();
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->size(), 2u);
    EXPECT_NE(std::find(refs->begin(), refs->end(), ref), refs->end());
    lock::clear();

    ASSERT_TRUE(mcp_client::delete_server(saved->id));
    EXPECT_EQ(SecretServiceEnvironment::peer().secret_tool({"lookup", "username", ref}).out, "");
    redaction::testing::reset();
}

}  // namespace
}  // namespace klv::test
