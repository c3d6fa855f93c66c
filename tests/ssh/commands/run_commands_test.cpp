// run_remote and the snippet commands against the loopback sshd and the real database, audit
// log and policy. The snippet-template check and the sync mark are stand-ins until the runbook
// engine and the sync engine exist: these tests prove only what the commands do with their
// answers (a template with a snippet placeholder is refused; the shared list is empty).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runbooks/substitution.hpp"
#include "ssh/commands/commands_fixture.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class RunCommands : public CommandsWorld {};

TEST_F(RunCommands, RunRemoteReturnsTheOutputAndAuditsOneRun) {
    auto ran =
        call("run_remote", {{"serverId", "s1"}, {"command", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(ran.ok) << ran.value.dump();
    EXPECT_EQ(ran.text, R"({"stdout":"out\n","stderr":"err\n","exit_code":3,"success":false})");
    EXPECT_EQ(audit_rows(*state), (std::vector<AuditRow>{{"remote.run", "ok", std::nullopt, 1}}));
    EXPECT_EQ(audit_column("server_id", "remote.run"), std::vector<std::string>{"s1"});

    auto missing = call("run_remote", {{"serverId", "s1"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("missing required key command"),
              std::string::npos);
}

TEST_F(RunCommands, APolicyAgainstRemoteCommandsRefusesTheRun) {
    const auto marker = remote_home / "ran";
    apply_policy({{"execution.remote_commands", false}});
    auto ran = call("run_remote", {{"serverId", "s1"}, {"command", "touch " + marker.string()}});
    ASSERT_FALSE(ran.ok);
    EXPECT_EQ(ran.value["code"], "policy.denied") << ran.value.dump();
    EXPECT_EQ(ran.value["context"]["policy"], "execution.remote_commands");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(
        audit_rows(*state),
        (std::vector<AuditRow>{{"remote.run", "denied", "policy execution.remote_commands", 1}}));
}

TEST_F(RunCommands, SnippetSaveRefusalsUpdatesAndDeletes) {
    redaction::register_secret("hunter2-very-secret");
    struct Refusal {
        const char* what;
        json input;
        std::string field;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {"invalid input",
         {{"label", " "}, {"command", "uptime"}},
         "snippet",
         "snippet label is required"},
        {"snippet placeholder inside double quotes",
         {{"label", "Greet"}, {"command", "echo \"{{?x}}\""}},
         "command",
         "snippet value {{?x}} must not be placed inside quotes or backticks; values are quoted "
         "automatically, so use a bare {{?x}}"},
        {"snippet default that is not one shell word",
         {{"label", "Id"}, {"command", "echo {{?x:$(id)}}"}},
         "command",
         "the default of {{?x}} may only contain ASCII letters, digits and . _ - / : @ % + = , ~ "
         "(no spaces, quotes, $, brackets or other shell characters); change it in the snippet"},
        {"registered secret in the command",
         {{"label", "Login"}, {"command", "mysql -p hunter2-very-secret"}},
         "snippet",
         std::string(kKnownSecretMessage)},
        {"registered secret in a tag",
         {{"label", "Login"}, {"command", "uptime"}, {"tags", {"hunter2-very-secret"}}},
         "snippet",
         std::string(kKnownSecretMessage)},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        auto saved = call("command_snippet_save", {{"input", r.input}});
        ASSERT_FALSE(saved.ok);
        EXPECT_EQ(saved.value["code"], "validation.invalid_value");
        EXPECT_EQ(saved.value["context"]["field"], r.field);
        EXPECT_EQ(saved.value["message"], r.message);
        EXPECT_EQ(saved.value.dump().find("hunter2"), std::string::npos);
    }
    auto none = call("command_snippets_list", json::object());
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.value, json::array());

    auto created =
        call("command_snippet_save",
             {{"input", {{"label", " Disk "}, {"command", "df -h"}, {"tags", {"Ops"}}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string id = created.value["id"];
    EXPECT_EQ(created.value["label"], "Disk");
    EXPECT_EQ(created.value["tags"], json({"ops"}));
    auto updated = call("command_snippet_save",
                        {{"input", {{"id", id}, {"label", "Disk usage"}, {"command", "df -hT"}}}});
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    EXPECT_EQ(updated.value["id"], id);
    EXPECT_EQ(updated.value["created_at"], created.value["created_at"]);

    // A secret registered after the save is masked on the way out.
    redaction::register_secret("df -hT");
    auto listed = call("command_snippets_list", json::object());
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["command"], std::string(redaction::kMask));
    EXPECT_EQ(listed.value[0]["label"], "Disk usage");

    auto unknown = call("command_snippet_delete", {{"id", "no-such-snippet"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value["context"]["field"], "id");
    EXPECT_EQ(unknown.value["message"], "this snippet no longer exists");
    auto deleted = call("command_snippet_delete", {{"id", id}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_EQ(call("command_snippets_list", json::object()).value, json::array());
    auto again = call("command_snippet_delete", {{"id", id}});
    EXPECT_EQ(again.value["message"], "this snippet no longer exists");

    EXPECT_EQ(
        audit_rows(*state),
        (std::vector<AuditRow>{
            {"snippet.save", "failed", "created \u00b7 validation.invalid_value (snippet)", 1},
            {"snippet.save", "failed", "created \u00b7 validation.invalid_value (command)", 1},
            {"snippet.save", "failed", "created \u00b7 validation.invalid_value (command)", 1},
            {"snippet.save", "failed", "created \u00b7 validation.invalid_value (snippet)", 2},
            {"snippet.save", "ok", "created", 1},
            {"snippet.save", "ok", "updated", 1},
            // the second refusal of a gone id is counted in the first one's entry
            {"snippet.delete", "failed", "validation.invalid_value (id)", 2},
            {"snippet.delete", "ok", std::nullopt, 1},
        }));
    EXPECT_EQ(audit_column("target", "snippet.delete"),
              (std::vector<std::string>{"<null>", "Disk usage"}));
}

TEST_F(RunCommands, SharedSnippetsAreEmptyUntilTeamVaultsExist) {
    auto shared = call("snippets_shared_list", json::object());
    ASSERT_TRUE(shared.ok) << shared.value.dump();
    EXPECT_EQ(shared.value, json::array());
}

TEST_F(RunCommands, LockedWorkspaceRefusesEveryCommand) {
    const auto key = home_ / ".ssh" / "id_test";
    ASSERT_EQ(
        run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()})
            .exit_code,
        0);
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"run_remote", {{"serverId", "s1"}, {"command", "true"}}},
        {"command_snippets_list", json::object()},
        {"command_snippet_save", {{"input", {{"label", "a"}, {"command", "b"}}}}},
        {"command_snippet_delete", {{"id", "x"}}},
        {"snippets_shared_list", json::object()},
        {"ssh_key_install", {{"serverId", "s1"}, {"publicKeyPath", key.string() + ".pub"}}},
        {"ssh_key_generate_security_key",
         {{"type", "ed25519-sk"}, {"path", (home_ / ".ssh" / "id_sk").string()}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value["code"], "app.locked") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(remote_home / ".ssh"));
    EXPECT_EQ(audit_rows(*state), std::vector<AuditRow>{});
}

}  // namespace
}  // namespace klv::test
