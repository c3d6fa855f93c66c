// runbook_secret_save into a real Secret Service (gnome-keyring on a private bus): the value is
// stored under the runbook secret's reference and reads back as given.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "runbooks/commands/commands.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

class RunbookSecretSave : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        dispatch::CommandTable table;
        runbook_commands::register_commands(table);
        serve(std::move(table));
    }
};

TEST_F(RunbookSecretSave, StoresTheValueUnderItsReference) {
    auto saved = call("runbook_secret_save", {{"name", "db_pw-2"}, {"secret", "s3cret value"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto read = vault::platform::get_secret("runbook-secret::db_pw-2");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->value_or(""), "s3cret value");
    auto refused = call("runbook_secret_save", {{"name", "bad name"}, {"secret", "s3cret value"}});
    EXPECT_EQ(refused.field(), "name");
}

}  // namespace
}  // namespace klv::test
