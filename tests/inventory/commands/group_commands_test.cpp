// Folder move and rename and the folder-defaults commands, end to end through the dispatcher:
// what lands in the servers and group_defaults rows, the replies and the audit rows.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inventory/commands/folder_fixture.hpp"
#include "inventory/identities.hpp"
#include "support/org_policy.hpp"

namespace klv::test {
namespace {
using nlohmann::json;

using FolderCommands = InventoryCommands;

// A refusal's field and message.
std::string refusal(const Answer& answer) {
    return answer.value["context"].value("field", "") + ": " + answer.value.value("message", "");
}

TEST_F(FolderCommands, EveryCommandIsRefusedWhileLockedWithoutAnAuditRow) {
    add_server("s1", "a");
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"server_move_to_group", {{"id", "s1"}, {"group", "b"}}},
        {"server_group_rename", {{"from", "a"}, {"to", "b"}}},
        {"group_defaults_save",
         {{"defaults", {{"group_name", "a"}, {"port", 2}}}, {"keepDiffering", false}}},
        {"group_defaults_delete", {{"groupName", "a"}}},
        {"ssh_config_list", json::object()},
        {"ssh_config_resolve", {{"alias", "web"}}},
        {"server_desktop_shortcut_create", {{"id", "s1"}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value.value("code", ""), "app.locked") << name << answer.value.dump();
    }
    EXPECT_EQ(filing(), "s1=a:22");
    EXPECT_EQ(defaults_rows(), "");
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST_F(FolderCommands, MoveTakesTheNewFolderDefaultsUnlessTheServerKeepsItsOwn) {
    add_server("s1", std::nullopt);
    add_server("s2", std::nullopt, 2022);
    add_server("s3", "old", 2222);
    add_server("s4", "old", 2022);
    exec("INSERT INTO group_defaults (group_name, port, updated_at) VALUES ('prod/eu', 2222, 't')");
    exec(R"(UPDATE servers SET overrides_json = '["port"]' WHERE id = 's2')");

    auto moved = call("server_move_to_group", {{"id", "s1"}, {"group", " prod / eu "}});
    ASSERT_TRUE(moved.ok) << moved.value.dump();
    EXPECT_TRUE(moved.value.is_null());
    ASSERT_TRUE(call("server_move_to_group", {{"id", "s2"}, {"group", "prod/eu"}}).ok);
    // Out of a folder, with null or a blank path; the values stay until edited.
    ASSERT_TRUE(call("server_move_to_group", {{"id", "s3"}, {"group", nullptr}}).ok);
    ASSERT_TRUE(call("server_move_to_group", {{"id", "s4"}, {"group", "  "}}).ok);
    EXPECT_EQ(filing(), "s1=prod/eu:2222 s2=prod/eu:2022 s3=-:2222 s4=-:2022");

    auto bad = call("server_move_to_group", {{"id", "s1"}, {"group", "a\nb"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(refusal(bad), "group_name: the group name must be a single line");
    auto missing = call("server_move_to_group", {{"id", "nope"}, {"group", "x"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value.value("code", ""), "internal.unexpected") << missing.value.dump();
    EXPECT_EQ(filing(), "s1=prod/eu:2222 s2=prod/eu:2022 s3=-:2222 s4=-:2022");

    const auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (AuditRow{"server.save", "ok", "moved to folder prod/eu"}));
    EXPECT_EQ(rows[1], (AuditRow{"server.save", "ok", "moved to folder prod/eu"}));
    EXPECT_EQ(rows[2], (AuditRow{"server.save", "ok", "taken out of its folder"}));
    EXPECT_EQ(rows[3], (AuditRow{"server.save", "ok", "taken out of its folder"}));
    EXPECT_EQ(rows[4].outcome, "failed");
    EXPECT_EQ(rows[5].outcome, "failed");
}

TEST_F(FolderCommands, RenameMovesSubfoldersButNotLookalikesOrManagedServers) {
    add_server("s1", "a");
    add_server("s2", "a/b");
    add_server("s3", " a / b /c");
    add_server("s4", "ab");
    add_server("s5", "a/b");
    exec("UPDATE servers SET org_grant_id = 'g1' WHERE id = 's5'");

    auto renamed = call("server_group_rename", {{"from", "a"}, {"to", "x"}});
    ASSERT_TRUE(renamed.ok) << renamed.value.dump();
    EXPECT_EQ(renamed.value, json::parse(R"({"updated":["s1","s2","s3"],"failed":[]})"));
    EXPECT_EQ(filing(), "s1=x:22 s2=x/b:22 s3=x/b/c:22 s4=ab:22 s5=a/b:22");
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"group.rename", "ok", "3 servers updated"}}));
}

TEST_F(FolderCommands, RenameCarriesFolderDefaultsAndRefusesCollisions) {
    struct Case {
        const char* name;
        const char* defaults;  // rows (path, port)
        const char* from;
        const char* to;
        bool managed;
        std::uint16_t port;   // of both servers before, as their folders gave it
        const char* refusal;  // empty: succeeds
        const char* filing;
        const char* defaults_after;
        const char* detail;
    } cases[] = {
        {"both folders have defaults", "('a', 2001), ('x', 2002)", "a", "x", false, 2001,
         "to: the folder 'x' has defaults of its own; remove them first", "s1=a:2001 s2=a/b:2001",
         "a:2001 x:2002", nullptr},
        {"only the new folder has defaults", "('x', 2002)", "a", "x", false, 22, "",
         "s1=x:2002 s2=x/b:2002", "x:2002", "2 servers updated"},
        {"into its own subfolder", "('a', 2001), ('a/b', 2003)", "a", "a/b", false, 2001, "",
         "s1=a/b:2001 s2=a/b/b:2003", "a/b:2001 a/b/b:2003", "2 servers updated"},
        {"only managed servers", "", "a", "x", true, 22,
         "from: nothing under this folder can be renamed here; servers an organization manages "
         "keep their folder",
         "s1=a:22 s2=a/b:22", "", nullptr},
        {"the same path spelt apart", "('a', 2001)", " a ", "a", false, 2001, "",
         "s1=a:2001 s2=a/b:2001", "a:2001", "0 servers updated"},
        {"an empty new path", "", "a", " / ", false, 22, "to: a group is required",
         "s1=a:22 s2=a/b:22", "", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        exec("DELETE FROM servers; DELETE FROM group_defaults; DELETE FROM audit_log");
        if (*k.defaults)
            exec(fmt::format(
                "INSERT INTO group_defaults (group_name, port, updated_at) SELECT column1, "
                "column2, 't' FROM (VALUES {})",
                k.defaults));
        add_server("s1", "a", k.port);
        add_server("s2", "a/b", k.port);
        if (k.managed) exec("UPDATE servers SET org_grant_id = 'g1'");

        auto answer = call("server_group_rename", {{"from", k.from}, {"to", k.to}});
        if (*k.refusal) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(refusal(answer), k.refusal);
        } else {
            EXPECT_TRUE(answer.ok) << answer.value.dump();
        }
        EXPECT_EQ(filing(), k.filing);
        EXPECT_EQ(defaults_rows(), k.defaults_after);
        auto rows = audit_rows(*state);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].action, "group.rename");
        EXPECT_EQ(rows[0].outcome, *k.refusal ? "failed" : "ok");
        if (k.detail) {
            EXPECT_EQ(rows[0].detail, k.detail);
        }
    }
}

TEST_F(FolderCommands, DefaultsSaveRewritesTheFolderOrKeepsDifferingValues) {
    add_server("s1", "f", 2201);
    add_server("s2", "f/sub", 2222);
    add_server("s3", "g", 2201);
    const auto save = [&](json defaults, bool keep) {
        return call("group_defaults_save", {{"defaults", defaults}, {"keepDiffering", keep}});
    };

    auto kept = save({{"group_name", " f "}, {"port", 2222}}, true);
    ASSERT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_EQ(kept.value, json::parse(R"({"updated":["s1","s2"],"failed":[]})"));
    EXPECT_EQ(filing(), "s1=f:2201 s2=f/sub:2222 s3=g:2201");
    EXPECT_EQ(text("SELECT overrides_json FROM servers WHERE id = 's1'"), R"(["port"])");
    EXPECT_EQ(text("SELECT overrides_json FROM servers WHERE id = 's2'"), "<null>");

    // Without keeping: every server that does not list the port as its own takes the new one.
    ASSERT_TRUE(save({{"group_name", "f"}, {"port", 2300}}, false).ok);
    EXPECT_EQ(filing(), "s1=f:2201 s2=f/sub:2300 s3=g:2201");

    auto empty = save({{"group_name", "nobody/here"}, {"port", 2}}, false);
    EXPECT_EQ(empty.value, json::parse(R"({"updated":[],"failed":[]})"));

    const std::pair<json, const char*> refused[] = {
        {{{"group_name", " "}, {"port", 2}}, "group_name: a group is required"},
        {{{"group_name", "f"}, {"port", 0}}, "port: SSH port must be between 1 and 65535"},
        {{{"group_name", "f"}, {"identity_id", "gone"}}, "identity: the identity no longer exists"},
        {{{"group_name", "f"}, {"username", "-oProxyCommand=x"}}, nullptr},
    };
    for (const auto& [defaults, message] : refused) {
        auto answer = save(defaults, true);
        EXPECT_FALSE(answer.ok) << defaults.dump();
        if (message) {
            EXPECT_EQ(refusal(answer), message);
        }
    }
    EXPECT_EQ(defaults_rows(), "f:2300 nobody/here:2");
    EXPECT_EQ(filing(), "s1=f:2201 s2=f/sub:2300 s3=g:2201");

    // Repeats for one folder within seconds share one row that counts them; refusals of
    // different fields each keep their own.
    const auto rows = audit_rows(*state);
    EXPECT_EQ(rows, (std::vector<AuditRow>{
                        {"group_defaults.save", "ok", "2 servers updated", 2},
                        {"group_defaults.save", "ok", "0 servers updated"},
                        {"group_defaults.save", "failed", "validation.invalid_value (group_name)"},
                        {"group_defaults.save", "failed", "validation.invalid_value (port)"},
                        {"group_defaults.save", "failed", "validation.invalid_value (identity)"},
                        {"group_defaults.save", "failed", "validation.invalid_value (username)"},
                    }));
}

TEST_F(FolderCommands, DefaultsThatDefineNothingRemoveTheRowAndParentsStillApply) {
    add_server("s1", "p/c", 22);
    exec(
        "INSERT INTO group_defaults (group_name, port, updated_at) VALUES ('p', 2100, 't'), "
        "('p/c', 2200, 't')");
    auto answer =
        call("group_defaults_save",
             {{"defaults", {{"group_name", "p/c"}, {"username", "  "}}}, {"keepDiffering", false}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(defaults_rows(), "p:2100");
    EXPECT_EQ(filing(), "s1=p/c:2100");
}

TEST_F(FolderCommands, PolicyRefusalChangesNothing) {
    add_server("s1", "f", 2201);
    OrgPolicy org;
    {
        auto c = state->db.lock();
        org.apply(*c, {{"servers.edit", false}});
    }
    const std::pair<const char*, json> calls[] = {
        {"group_defaults_save",
         {{"defaults", {{"group_name", "f"}, {"port", 2}}}, {"keepDiffering", true}}},
        {"group_defaults_delete", {{"groupName", "f"}}},
        {"server_group_rename", {{"from", "f"}, {"to", "g"}}},
        {"server_move_to_group", {{"id", "s1"}, {"group", "g"}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value["context"].value("policy", ""), "servers.edit")
            << name << answer.value.dump();
    }
    EXPECT_EQ(filing(), "s1=f:2201");
    EXPECT_EQ(defaults_rows(), "");
    EXPECT_EQ(text("SELECT overrides_json FROM servers"), "<null>");
    for (const auto& row : audit_rows(*state))
        EXPECT_EQ(row.outcome, "denied") << row;
}

TEST_F(FolderCommands, DefaultsDeleteUsesTheNameExactlyAsSent) {
    add_server("s1", "prod", 2200);
    exec("INSERT INTO group_defaults (group_name, port, updated_at) VALUES ('prod', 2200, 't')");
    ASSERT_TRUE(call("group_defaults_delete", {{"groupName", " prod "}}).ok);
    EXPECT_EQ(defaults_rows(), "prod:2200");
    auto deleted = call("group_defaults_delete", {{"groupName", "prod"}});
    ASSERT_TRUE(deleted.ok);
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_EQ(defaults_rows(), "");
    // The servers keep what the defaults gave them until they are saved again.
    EXPECT_EQ(filing(), "s1=prod:2200");
    // Both targets clean to the same text, so the two deletes share one row.
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"group_defaults.delete", "ok", std::nullopt, 2}}));
}

}  // namespace
}  // namespace klv::test
