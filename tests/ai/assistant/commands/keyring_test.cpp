// The Anthropic key commands against a real Secret Service (gnome-keyring on a private bus): the
// trimmed key is the keyring's entry, masked once stored, and removed by a save of blanks.
#include <gtest/gtest.h>

#include "ai/assistant/commands/commands.hpp"
#include "app/dispatch/command_world.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

class KeyWithSecretService : public DispatchTest {
  protected:
    void SetUp() override {
        open_state();
        dispatch::CommandTable table;
        commands::ai_suggest::register_commands(table);
        serve(std::move(table));
        redaction::testing::reset();
    }
    void TearDown() override { redaction::testing::reset(); }
    static std::string stored() {
        return SecretServiceEnvironment::peer()
            .secret_tool({"lookup", "username", "ai-suggest::anthropic-key"})
            .out;
    }
};

TEST_F(KeyWithSecretService, TheKeyIsTheKeyringsEntryUntilRemoved) {
    EXPECT_EQ(call("ai_suggest_key_status").text, "false");
    EXPECT_EQ(call("ai_suggest_key_save", {{"key", "  sk-ant-real-keyring-1  "}}).text, "true");
    EXPECT_EQ(stored(), "sk-ant-real-keyring-1");
    EXPECT_EQ(call("ai_suggest_key_status").text, "true");
    EXPECT_EQ(redaction::redact_now("key sk-ant-real-keyring-1"),
              "key " + std::string(redaction::kMask));
    EXPECT_EQ(call("ai_suggest_key_save", {{"key", "   "}}).text, "false");
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(call("ai_suggest_key_status").text, "false");
}

}  // namespace
}  // namespace klv::test
