// runbook_validate_yaml as the page calls it: the reply text with its keys in order, the
// dispatcher's missing-field refusal, and the lock gate.
#include "runbooks/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/command_world.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class RunbookCommands : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        dispatch::CommandTable table;
        runbook_commands::register_commands(table);
        serve(std::move(table));
    }
};

TEST_F(RunbookCommands, ValidateYamlRepliesWithIssuesAndStepsInOrder) {
    struct Case {
        std::string yaml;
        std::string reply;
    };
    const Case cases[] = {
        {"name: Clean\nsteps:\n  - {name: wipe, command: 'rm -rf build', rollback: 'git checkout "
         "build'}\n  - {name: wait, command: 'sleep 1', timeout_seconds: 0}\n",
         R"({"issues":[{"path":"steps[1].timeout_seconds","line":null,)"
         R"("message":"step 2 timeout must be between 1 and 3600 seconds"}],)"
         R"("steps":[{"destructive":true,"rollback_destructive":false},)"
         R"({"destructive":false,"rollback_destructive":false}]})"},
        {"name: x\nsteps:\n  - name: a\n",
         R"({"issues":[{"path":"steps[0]","line":3,)"
         R"("message":"missing field `command` at line 3 column 5"}],"steps":[]})"},
        {"",
         R"({"issues":[{"path":"","line":null,"message":"EOF while parsing a value"}],"steps":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        auto reply = call("runbook_validate_yaml", {{"contentYaml", c.yaml}});
        ASSERT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.text, c.reply);
    }
}

TEST_F(RunbookCommands, MissingArgumentAndLockedWorkspaceAreRefused) {
    auto missing = call("runbook_validate_yaml", json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.text,
              R"("invalid args `contentYaml` for command `runbook_validate_yaml`: command )"
              R"(runbook_validate_yaml missing required key contentYaml")");

    set_locked(*state, true);
    auto locked = call("runbook_validate_yaml", {{"contentYaml", "name: x\nsteps: []\n"}});
    ASSERT_FALSE(locked.ok);
    EXPECT_EQ(locked.code(), "app.locked") << locked.text;
    EXPECT_EQ(locked.value["context"]["command"], "runbook_validate_yaml");
}

}  // namespace
}  // namespace klv::test
