// The runbook commands as the page calls them: runbook_validate_yaml's reply text with its keys in
// order, the dispatcher's missing-field refusal and the lock gate; runbooks_list's order over a
// real database file.
#include "runbooks/commands/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"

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

// Built-in ones first, then by name with case ignored (a plain byte sort would put "Zed" before
// "alpha"); every key of the record as the page reads it.
TEST_F(RunbookCommands, ListPutsBuiltInFirstThenNamesIgnoringCase) {
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(
            "INSERT INTO runbooks (id, name, description, content_yaml, builtin, created_at, "
            "updated_at) VALUES ('u1', 'Zed', 'last', 'name: Zed\nsteps: []\n', 0, 't1', 't2'), "
            "('b1', 'Zulu check', '', 'y', 1, 't', 't'), ('u2', 'alpha', '', 'y', 0, 't', 't'), "
            "('b2', 'apt audit', '', 'y', 1, 't', 't'), ('u3', 'Beta', '', 'y', 0, 't', 't')"));
    }
    auto reply = call("runbooks_list");
    ASSERT_TRUE(reply.ok) << reply.text;
    std::vector<std::string> ids;
    for (const auto& r : reply.value)
        ids.push_back(r["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"b2", "b1", "u2", "u3", "u1"}));
    EXPECT_TRUE(reply.text.ends_with(
        R"({"id":"u1","name":"Zed","description":"last","content_yaml":"name: Zed\nsteps: []\n",)"
        R"("builtin":false,"created_at":"t1","updated_at":"t2"}])"))
        << reply.text;

    set_locked(*state, true);
    EXPECT_EQ(call("runbooks_list").code(), "app.locked");
}

}  // namespace
}  // namespace klv::test
