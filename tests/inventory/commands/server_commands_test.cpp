// Saving, reading, listing, deleting servers and their notes, through the dispatcher.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "inventory/commands/server_fixture.hpp"
#include "store/redaction/redaction.hpp"
#include "store/sqlite.hpp"

namespace klv::test {
namespace {

constexpr std::string_view kInternal = "An unexpected internal error occurred.";

TEST_F(ServerCommands, ChangesAreRefusedWhileLocked) {
    const std::string id = save(server("web"));
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"server_save", {{"input", server("other", {{"secret", "locked-pass"}})}}},
        {"server_delete", {{"id", id}}},
        {"server_notes_save", {{"serverId", id}, {"notes", "n"}}},
        {"servers_bulk_edit", {{"serverIds", {id}}, {"edit", {{"port", 2222}}}}},
        {"servers_list", json::object()},
        {"server_get", {{"id", id}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
    }
    set_locked(*state, false);
    EXPECT_EQ(text("SELECT group_concat(name) FROM servers"), "web");
    EXPECT_EQ(text("SELECT port FROM servers"), "22");
    EXPECT_TRUE(keyring->items().empty());
    // Only the save before the lock is audited.
    EXPECT_EQ(audit_rows(*state), (std::vector<AuditRow>{{"server.save", "ok", std::nullopt, 1}}));
}

TEST_F(ServerCommands, SaveGivesTheIdAndGetReadsTheProfileWithoutItsPassword) {
    auto saved = call("server_save", {{"input", server("web", {{"auth_type", "password"},
                                                               {"private_key_path", nullptr},
                                                               {"secret", "S3cret-pass"},
                                                               {"tags", {"prod"}}})}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    ASSERT_TRUE(saved.value.is_string());
    const std::string id = saved.value;
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(keyring->items(), (Items{{"server::" + id, "S3cret-pass"}}));
    EXPECT_EQ(text("SELECT secret_ref FROM credentials WHERE server_id = '" + id + "'"),
              "server::" + id);

    auto got = call("server_get", {{"id", id}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value["id"], id);
    EXPECT_EQ(got.value["name"], "web");
    EXPECT_EQ(got.value["tags"], json::array({"prod"}));
    EXPECT_EQ(got.value.dump().find("S3cret-pass"), std::string::npos);

    // An edit keeps the id; no password typed keeps the stored one.
    auto edited = call(
        "server_save",
        {{"input",
          server("web2", {{"id", id}, {"auth_type", "password"}, {"private_key_path", nullptr}})}});
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(edited.value, id);
    EXPECT_EQ(call("server_get", {{"id", id}}).value["name"], "web2");
    EXPECT_EQ(keyring->items(), (Items{{"server::" + id, "S3cret-pass"}}));

    EXPECT_EQ(audit_rows(*state), (std::vector<AuditRow>{{"credential.save", "ok", std::nullopt, 1},
                                                         {"server.save", "ok", std::nullopt, 1}}));
    EXPECT_EQ(audit_column("target"), "web (deploy@10.0.0.5:22)|web2 (deploy@10.0.0.5:22)");
    EXPECT_EQ(audit_column("server_id"), id + "|" + id);
}

// The audit names a server reached only over FTP at its FTP port, not at the SSH port its
// record also holds.
TEST_F(ServerCommands, TheAuditNamesAnFtpOnlyServerAtItsFtpPort) {
    for (auto [name, extra] :
         {std::pair{std::string("files"), json{{"protocols", {"ftp"}}, {"ftp_port", 2121}}},
          std::pair{std::string("plain"), json{{"protocols", {"ftp"}}, {"ftp_port", nullptr}}},
          std::pair{std::string("both"),
                    json{{"protocols", {"ssh", "ftp"}}, {"ftp_port", 2121}}}}) {
        extra["auth_type"] = "password";
        extra["private_key_path"] = nullptr;
        extra["secret"] = "Ftp-pass-1";
        auto saved = call("server_save", {{"input", server(name, extra)}});
        ASSERT_TRUE(saved.ok) << name << ": " << saved.value.dump();
    }
    (void)audit_rows(*state);  // once every row is stored
    EXPECT_EQ(audit_column("target"),
              "files (deploy@10.0.0.5:2121)|plain (deploy@10.0.0.5:21)|both (deploy@10.0.0.5:22)");
}

TEST_F(ServerCommands, SaveNormalisesFolderAndAnyDeskId) {
    struct Case {
        json group;
        json anydesk;
        std::string stored_group;
        std::string stored_anydesk;
    };
    const Case cases[] = {
        {" ops / / web ", " 123 456\u00a0789 ", "ops/web", "123456789"},
        {"//  /", "Ops@AD", "<null>", "ops@ad"},
        {nullptr, "   ", "<null>", "<null>"},
    };
    for (const auto& c : cases) {
        const std::string id =
            save(server("web", {{"group_name", c.group}, {"anydesk_id", c.anydesk}}));
        EXPECT_EQ(text("SELECT group_name FROM servers WHERE id = '" + id + "'"), c.stored_group)
            << c.group;
        EXPECT_EQ(text("SELECT anydesk_id FROM servers WHERE id = '" + id + "'"), c.stored_anydesk)
            << c.anydesk;
    }
}

TEST_F(ServerCommands, SaveRefusalsAreAuditedWithTheirMessages) {
    const std::string managed = save(server("granted"));
    const std::string managed_in_group = save(server("granted2", {{"group_name", "acme"}}));
    exec("UPDATE servers SET org_grant_id = 'g1', org_id = 'o1' WHERE id IN ('" + managed + "', '" +
         managed_in_group + "')");
    exec("UPDATE servers SET group_name = NULL WHERE id = '" + managed + "'");
    struct Case {
        std::string name;
        json input;
        std::string code;
        std::string field;  // or the policy key
        std::string message;
    };
    const std::vector<Case> cases = {
        {"managed, no folder", server("granted", {{"id", managed}}), "policy.denied",
         "servers.managed",
         "Managed by your organization: ask an organization admin to change it."},
        {"managed, in a folder", server("granted2", {{"id", managed_in_group}}), "policy.denied",
         "servers.managed", "Managed by acme: ask an organization admin to change it."},
        {"password in the notes",
         server("web",
                {{"auth_type", "password"}, {"secret", "pasted-pw"}, {"notes", "pasted-pw"}}),
         "validation.invalid_value", "server",
         "a password must not be copied into profile metadata"},
        {"bad host", server("web", {{"host", "web;01"}}), "validation.invalid_value", "host",
         "invalid SSH host name; use a DNS name, IPv4 address, or raw IPv6 address"},
        {"ftp without a password",
         server("web", {{"auth_type", "password"}, {"protocols", {"ssh", "ftp"}}}),
         "validation.invalid_value", "secret",
         "FTP requires a stored password because it cannot use the interactive SSH password "
         "prompt"},
        {"unknown identity", server("web"), "validation.invalid_value", "identity",
         "the identity this server uses no longer exists; choose another"},
    };
    for (const auto& c : cases) {
        json args = {{"input", c.input}};
        if (c.name == "unknown identity") args["links"] = {{"identity_id", "gone"}};
        auto answer = call("server_save", args);
        ASSERT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.code(), c.code) << c.name;
        const std::string key = c.code == "policy.denied" ? "policy" : "field";
        EXPECT_EQ(answer.value["context"].value(key, ""), c.field) << c.name;
        EXPECT_EQ(answer.message(), c.message) << c.name;
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers"), "2");
    EXPECT_TRUE(keyring->items().empty());
    const auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 2u + cases.size());
    EXPECT_EQ(rows[2].outcome, "denied");
    EXPECT_EQ(rows[3].outcome, "denied");
    EXPECT_EQ(rows[4].action, "credential.save");
    EXPECT_EQ(rows[4].outcome, "failed");
    // A new server that fails before it is given an id is audited without one; once it has
    // one (the password check comes later), with it.
    EXPECT_EQ(audit_column("IFNULL(server_id, '-')", "target = 'web (deploy@web;01:22)'"), "-");
    EXPECT_EQ(audit_column("length(server_id)", "action = 'credential.save'"), "36");
}

TEST_F(ServerCommands, TheAuditTargetMasksATypedPassword) {
    auto answer =
        call("server_save", {{"input", server("db-hunter2", {{"auth_type", "password"},
                                                             {"private_key_path", nullptr},
                                                             {"secret", "hunter2"}})}});
    ASSERT_FALSE(answer.ok);  // the password is in the name
    (void)audit_rows(*state);
    EXPECT_EQ(audit_column("target"),
              "db-\u2022\u2022\u2022\u2022\u2022\u2022 (deploy@10.0.0.5:22)");
}

TEST_F(ServerCommands, LegacyAlgorithmsAreNotedInTheAuditDetail) {
    save(server("old", {{"ssh_options", {{"legacy_algorithms", true}}}}));
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"server.save", "ok", "legacy SSH algorithms allowed", 1}}));
}

TEST_F(ServerCommands, PolicyChecksTheStoredAndTheNewEnvironment) {
    const std::string prod = save(server("prod", {{"environment", "production"}}));
    const std::string dev = save(server("dev", {{"environment", "dev"}}));
    policy({{"access.environments", {"dev", "staging"}}});
    // Out of production is refused as well as into it.
    for (const auto& [id, environment] :
         {std::pair{prod, "staging"}, std::pair{dev, "production"}}) {
        auto answer = call("server_save",
                           {{"input", server("x", {{"id", id}, {"environment", environment}})}});
        ASSERT_FALSE(answer.ok) << environment;
        EXPECT_EQ(answer.code(), "policy.denied");
        EXPECT_EQ(answer.message(),
                  "Blocked by your organization's policy: Access to production servers. Contact "
                  "your organization admin.");
    }
    EXPECT_EQ(text("SELECT group_concat(environment) FROM (SELECT * FROM servers ORDER BY name)"),
              "dev,production");
}

TEST_F(ServerCommands, ListOrdersByFolderBytesThenNameAndPrunesHealthCaches) {
    RuntimeCalls runtime_calls;
    EXPECT_TRUE(call("servers_list").value.empty());
    EXPECT_EQ(runtime_calls.take(), std::vector<std::string>{"keep health"});

    std::map<std::string, std::string> ids;
    for (const auto& [name, group] : std::vector<std::pair<std::string, json>>{
             {"b", nullptr}, {"A", nullptr}, {"c", nullptr}, {"z1", "a"}, {"z2", "Z"}})
        ids[name] = save(server(name, {{"group_name", group}}));
    auto listed = call("servers_list");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    std::vector<std::string> names;
    for (const auto& s : listed.value)
        names.push_back(s["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"z2", "z1", "A", "b", "c"}));

    std::vector<std::string> all;
    for (const auto& [name, id] : ids)
        all.push_back(id);
    std::sort(all.begin(), all.end());
    std::string expected = "keep health";
    for (const auto& id : all)
        expected += " " + id;
    EXPECT_EQ(runtime_calls.take(), std::vector<std::string>{expected});
}

// A background pass inside a long transaction holds the database's writer; it says when it is
// inside and stays there until the list has answered. The list answers from the last commit,
// without the pass's half-done rows, and shows them once the pass commits.
TEST_F(ServerCommands, TheListAnswersWhileABackgroundWriterIsInsideItsTransaction) {
    const std::string web = save(server("web-1"));
    const std::string db = save(server("db-1"));
    const auto names = [this] {
        auto listed = call("servers_list");
        EXPECT_TRUE(listed.ok) << listed.value.dump();
        std::vector<std::string> out;
        for (const auto& s : listed.value)
            out.push_back(s["name"]);
        return out;
    };
    std::promise<void> inside;
    std::promise<void> answered;
    std::future<void> answered_seen = answered.get_future();
    bool answered_inside = false;
    std::thread pass([&] {
        auto c = state->db.lock();
        auto tx = sqlite::Transaction::begin(*c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c->exec("UPDATE servers SET name = 'half-' || name WHERE id = '" + web + "'"));
        ASSERT_TRUE(c->exec("UPDATE servers SET name = 'half-' || name WHERE id = '" + db + "'"));
        inside.set_value();
        answered_inside =
            answered_seen.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        ASSERT_TRUE(tx->commit());
    });
    inside.get_future().wait();
    EXPECT_EQ(names(), (std::vector<std::string>{"db-1", "web-1"}));
    answered.set_value();
    pass.join();
    EXPECT_TRUE(answered_inside) << "servers_list waited for the pass's transaction";
    EXPECT_EQ(names(), (std::vector<std::string>{"half-db-1", "half-web-1"}));
}

TEST_F(ServerCommands, GetOfAnUnknownServerIsInternal) {
    auto answer = call("server_get", {{"id", "no-such-server"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.code(), "internal.unexpected");
    EXPECT_EQ(answer.message(), kInternal);
}

TEST_F(ServerCommands, DeleteRemovesRowsThenThePasswordAndClearsWhatTheAppHolds) {
    RuntimeCalls runtime_calls;
    const std::string gone = save(server(
        "gone",
        {{"auth_type", "password"}, {"private_key_path", nullptr}, {"secret", "gone-pass"}}));
    const std::string kept = save(server("kept"));
    exec(
        "INSERT INTO tunnels (id, server_id, type, local_port, status, created_at) VALUES "
        "('t1', '" +
        gone + "', 'local', 8001, 'running', 'x'), ('t2', '" + gone +
        "', 'local', 8002, 'running', 'x')");
    exec(
        "INSERT INTO import_batch_servers (batch_id, position, server_id, stamp) VALUES ('b', 0, "
        "'" +
        gone + "', 's')");
    (void)runtime_calls.take();

    auto deleted = call("server_delete", {{"id", gone}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_EQ(text("SELECT group_concat(id) FROM servers"), kept);
    for (const char* table : {"tunnels", "credentials", "import_batch_servers"})
        EXPECT_EQ(text(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    EXPECT_TRUE(keyring->items().empty());
    EXPECT_EQ(runtime_calls.take(),
              (std::vector<std::string>{"stop t1 t2", "forget health " + gone, "end master " + gone,
                                        "forget route " + gone, "keep health " + kept}));

    // Deleting it again succeeds and deletes nothing.
    EXPECT_TRUE(call("server_delete", {{"id", gone}}).ok);
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers"), "1");

    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], (AuditRow{"server.delete", "ok", "profile and stored credential", 2}));
}

TEST_F(ServerCommands, AFailedDeleteKeepsThePasswordAndRecordsTheTunnelsStopped) {
    RuntimeCalls runtime_calls;
    const std::string id = save(server(
        "web", {{"auth_type", "password"}, {"private_key_path", nullptr}, {"secret", "web-pass"}}));
    exec(
        "INSERT INTO tunnels (id, server_id, type, local_port, status, created_at) VALUES "
        "('t1', '" +
        id + "', 'local', 8001, 'running', 'x'), ('t2', '" + id +
        "', 'local', 8002, 'running', 'x')");
    exec(
        "CREATE TRIGGER keep_servers BEFORE DELETE ON servers BEGIN SELECT RAISE(ABORT, "
        "'servers are kept'); END");
    // A keyring that takes no writes could not put back a password removed too early.
    keyring->refuse_writes("the keyring is read-only");
    (void)runtime_calls.take();

    auto answer = call("server_delete", {{"id", id}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.code(), "internal.unexpected");
    EXPECT_EQ(keyring->items(), (Items{{"server::" + id, "web-pass"}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM tunnels"), "2");
    EXPECT_EQ(text("SELECT COUNT(*) FROM credentials"), "1");
    EXPECT_EQ(runtime_calls.take(),
              (std::vector<std::string>{"stop t1 t2", "record stopped t1 t2"}));
    keyring->refuse_writes(std::nullopt);
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"server.delete", "failed",
                        "profile and stored credential \u00b7 internal.unexpected", 1}));
}

TEST_F(ServerCommands, ABastionOfOtherRoutesIsNotDeleted) {
    const std::string bastion = save(server("bastion"));
    const std::vector<std::string> names = {"g", "B", "a", "F", "c", "e", "D"};
    for (const auto& name : names) {
        const std::string id = save(server(name));
        auto routed = call("server_route_save", {{"serverId", id}, {"hops", {bastion}}});
        ASSERT_TRUE(routed.ok) << routed.value.dump();
    }
    auto answer = call("server_delete", {{"id", bastion}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.field(), "server");
    EXPECT_EQ(
        answer.message(),
        "This server is a bastion on the route of a, B, c, D, e, \u2026. Remove it from their "
        "routes in the server editor before deleting it.");
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers"), "8");
}

TEST_F(ServerCommands, APasswordACopyStillBorrowsOutlivesTheDelete) {
    const std::string original = save(server(
        "orig",
        {{"auth_type", "password"}, {"private_key_path", nullptr}, {"secret", "orig-pass"}}));
    const std::string copy = save(server("copy"));
    exec(
        "INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) VALUES "
        "('copy-row', '" +
        copy + "', 'server::" + original + "', 'password', 'x')");
    keyring->refuse_writes("the keyring is read-only");
    ASSERT_TRUE(call("server_delete", {{"id", original}}).ok);
    keyring->refuse_writes(std::nullopt);
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers"), "1");
    EXPECT_EQ(keyring->items(), (Items{{"server::" + original, "orig-pass"}}));
    EXPECT_EQ(text("SELECT secret_ref FROM credentials"), "server::" + original);
}

TEST_F(ServerCommands, NotesAreLimitedTo64KiBAndBlankNotesAreNone) {
    const std::string id = save(server("web"));
    struct Case {
        std::string name;
        std::string notes;
        std::optional<std::string> refused;  // the message
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"exactly 64 KiB", std::string(65536, 'n'), std::nullopt, std::string(65536, 'n')},
        {"one byte more", std::string(65537, 'n'), "notes are limited to 64 KiB", ""},
        {"spaces only", "   \t ", std::nullopt, "<null>"},
        {"surrounding spaces", "  keep me  ", std::nullopt, "  keep me  "},
        {"a stored password", "login web-pass-1", std::string(kKnownSecretMessage), ""},
    };
    redaction::register_secret("web-pass-1");
    for (const auto& c : cases) {
        exec("UPDATE servers SET notes = 'before'");
        auto answer = call("server_notes_save", {{"serverId", id}, {"notes", c.notes}});
        if (c.refused) {
            ASSERT_FALSE(answer.ok) << c.name;
            EXPECT_EQ(answer.field(), "notes") << c.name;
            EXPECT_EQ(answer.message(), *c.refused) << c.name;
            EXPECT_EQ(text("SELECT notes FROM servers"), "before") << c.name;
            continue;
        }
        ASSERT_TRUE(answer.ok) << c.name << answer.value.dump();
        EXPECT_EQ(answer.value, text("SELECT updated_at FROM servers")) << c.name;
        EXPECT_TRUE(
            std::regex_match(answer.value.get<std::string>(),
                             std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
            << answer.value;
        EXPECT_EQ(text("SELECT notes FROM servers"), c.stored) << c.name;
    }
}

TEST_F(ServerCommands, NotesOfAnUnknownServerFailAndAreAudited) {
    auto answer = call("server_notes_save", {{"serverId", "nobody"}, {"notes", "n"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.code(), "internal.unexpected");
    EXPECT_EQ(
        audit_rows(*state),
        (std::vector<AuditRow>{{"server.save", "failed", "notes \u00b7 internal.unexpected", 1}}));
    EXPECT_EQ(audit_column("server_id"), "nobody");
}

}  // namespace
}  // namespace klv::test
