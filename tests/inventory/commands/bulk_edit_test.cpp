// The bulk edit through the dispatcher: its checks, what it writes, the all-or-nothing write with
// the keyring put back, and its audit event; the pieces of the edit record on their own.

#include "inventory/commands/bulk_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "inventory/commands/server_fixture.hpp"
#include "store/rows/servers.hpp"
#include "store/sqlite.hpp"

namespace klv::test {
namespace {

namespace bulk = commands::servers::bulk_edit;

class BulkEdit : public ServerCommands {
  protected:
    Answer edit(const std::vector<std::string>& ids, const json& changes) {
        return call("servers_bulk_edit", {{"serverIds", ids}, {"edit", changes}});
    }
    std::string identity(const std::string& name, const std::string& auth, const json& secret) {
        json input = {{"name", name}, {"username", name + "-user"}, {"auth_type", auth}};
        if (auth == "key") input["private_key_path"] = "/home/ops/.ssh/" + name;
        if (!secret.is_null()) input["secret"] = secret;
        auto saved = call("identity_save", {{"input", input}});
        EXPECT_TRUE(saved.ok) << saved.value.dump();
        return saved.ok ? saved.value["identity"]["id"].get<std::string>() : "";
    }
    std::string column(const std::string& id, const std::string& name) {
        return text(fmt::format("SELECT {} FROM servers WHERE id = '{}'", name, id));
    }
};

TEST_F(BulkEdit, RefusedEditsNameTheirFieldAndChangeNothing) {
    const std::string id = save(server("web"));
    std::vector<std::string> many;
    for (int i = 0; i < 5001; ++i)
        many.push_back(fmt::format("id-{}", i));
    struct Case {
        std::string name;
        std::vector<std::string> ids;
        json edit;
        std::string field;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"blank tags only",
         {id},
         {{"add_tags", {" ", ""}}, {"remove_tags", {"\t"}}},
         "edit",
         "choose at least one change"},
        {"a null option only",
         {id},
         {{"ssh_options", {{"keepalive_secs", nullptr}}}},
         "edit",
         "choose at least one change"},
        {"nothing", {id}, json::object(), "edit", "choose at least one change"},
        {"username and identity",
         {id},
         {{"username", ""}, {"identity_id", "i1"}},
         "username",
         "choose a username or an identity, not both: the identity sets the username"},
        {"no servers", {}, {{"port", 2222}}, "server_ids", "a bulk edit changes 1 to 5000 servers"},
        {"5001 servers",
         many,
         {{"port", 2222}},
         "server_ids",
         "a bulk edit changes 1 to 5000 servers"},
        {"one gone",
         {id, "gone"},
         {{"port", 2222}},
         "server_ids",
         "a selected server no longer exists; reload the list"},
        {"port 0", {id}, {{"port", 0}}, "server", "web: SSH port must be between 1 and 65535"},
        {"unknown identity",
         {id},
         {{"identity_id", "nobody"}},
         "identity",
         "web: the identity this server uses no longer exists; choose another"},
        {"route through itself",
         {id},
         {{"route", {id}}},
         "route",
         "web: a server cannot be a bastion of its own route"},
    };
    for (const auto& c : cases) {
        auto answer = edit(c.ids, c.edit);
        ASSERT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.code(), "validation.invalid_value") << c.name;
        EXPECT_EQ(answer.field(), c.field) << c.name;
        EXPECT_EQ(answer.message(), c.message) << c.name;
    }
    EXPECT_EQ(column(id, "port"), "22");
    EXPECT_EQ(column(id, "tags_json"), "[]");

    // Arguments the record refuses never reach the command and are not audited.
    const auto audited = audit_rows(*state).size();
    for (const json& bad : {json{{"add_tags", nullptr}}, json{{"ssh_options", nullptr}},
                            json{{"colour", "red"}}, json{{"ssh_options", {{"mosh", true}}}}}) {
        auto answer = edit({id}, bad);
        EXPECT_FALSE(answer.ok) << bad;
        EXPECT_TRUE(answer.value.is_string()) << bad << answer.value.dump();
    }
    EXPECT_EQ(audit_rows(*state).size(), audited);
}

TEST_F(BulkEdit, AFailureIsAuditedWithTheIdsAsSent) {
    const std::string id = save(server("web"));
    (void)audit_rows(*state);
    ASSERT_FALSE(edit({id, id, "gone"}, {{"port", 2222}}).ok);
    ASSERT_FALSE(edit({id}, json::object()).ok);
    const auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].action, "server.bulk_edit");
    EXPECT_EQ(rows[1].outcome, "failed");
    EXPECT_TRUE(rows[1].detail && rows[1].detail->starts_with("SSH port \u00b7 ")) << rows[1];
    EXPECT_EQ(audit_column("target", "action = 'server.bulk_edit'"),
              "3 servers selected|1 servers selected");
}

TEST_F(BulkEdit, TagsFolderAndFieldsAreWrittenAndKeptAsTheServersOwn) {
    const std::string a = save(server("a", {{"tags", {"prod", "web"}}, {"group_name", "old"}}));
    const std::string b = save(server("b", {{"tags", {"Web"}}}));
    auto answer =
        edit({a, b, a, a}, {{"add_tags", {" Prod ", "db", "DB"}},
                            {"remove_tags", {"WEB"}},
                            {"group_name", "x//y/ "},
                            {"environment", " staging "},
                            {"port", 2222},
                            {"username", " admin "},
                            {"ssh_options", {{"compression", true}, {"keepalive_secs", 30}}}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json::parse(R"({"updated":2,"managed":0})"));
    EXPECT_EQ(column(a, "tags_json"), R"(["prod","db"])");
    EXPECT_EQ(column(b, "tags_json"), R"(["Prod","db"])");
    for (const auto& id : {a, b}) {
        EXPECT_EQ(column(id, "group_name"), "x/y");
        EXPECT_EQ(column(id, "environment"), "staging");
        EXPECT_EQ(column(id, "port"), "2222");
        EXPECT_EQ(column(id, "username"), "admin");
        EXPECT_EQ(column(id, "overrides_json"),
                  R"(["environment","identity","port","ssh_options","username"])");
        auto got = call("server_get", {{"id", id}});
        EXPECT_EQ(got.value["ssh_options"]["compression"], true);
        EXPECT_EQ(got.value["ssh_options"]["keepalive_secs"], 30);
    }
    // Repeats count once, however many: 5,001 of one id are one server.
    auto repeated = edit(std::vector<std::string>(5001, a), {{"port", 2200}});
    ASSERT_TRUE(repeated.ok) << repeated.value.dump();
    EXPECT_EQ(repeated.value["updated"], 1);
    // A folder path of blanks takes them out of every folder.
    ASSERT_TRUE(edit({a, b}, {{"group_name", "  "}}).ok);
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers WHERE group_name IS NULL"), "2");

    const auto rows = audit_rows(*state);
    // Each edit keeps its entry: the last one (also of two servers) changed other fields than the
    // first, so it does not fold into it.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[rows.size() - 3],
              (AuditRow{"server.bulk_edit", "ok",
                        "tags added, tags removed, folder, environment, SSH port, username, SSH "
                        "options",
                        1}));
    EXPECT_EQ(audit_column("target", "action = 'server.bulk_edit'"),
              "2 servers|1 servers|2 servers");
}

TEST_F(BulkEdit, ManagedServersAreSkippedAndCounted) {
    const std::string a = save(server("a"));
    const std::string b = save(server("b"));
    exec("UPDATE servers SET org_grant_id = 'g', org_id = 'o'");
    auto answer = edit({a, b}, {{"port", 2222}, {"ssh_options", {{"legacy_algorithms", true}}}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json::parse(R"({"updated":0,"managed":2})"));
    EXPECT_EQ(text("SELECT group_concat(port) FROM servers"), "22,22");
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"server.bulk_edit", "ok",
                        "SSH port, SSH options; legacy SSH algorithms allowed; 2 managed servers "
                        "refused",
                        1}));
    // A managed server beside a deleted one: the missing one fails the whole edit.
    auto gone = edit({a, "gone"}, {{"port", 2222}});
    EXPECT_EQ(gone.message(), "a selected server no longer exists; reload the list");
}

TEST_F(BulkEdit, RoutesAreSetAndRemoved) {
    const std::string bastion = save(server("bastion"));
    const std::string a = save(server("a"));
    const std::string b = save(server("b"));
    ASSERT_TRUE(edit({a, b}, {{"route", {bastion}}}).ok);
    EXPECT_EQ(text("SELECT group_concat(server_id || '>' || hop_server_id) FROM "
                   "(SELECT * FROM server_route_hops ORDER BY server_id)"),
              (a < b ? a + ">" + bastion + "," + b + ">" + bastion
                     : b + ">" + bastion + "," + a + ">" + bastion));
    ASSERT_TRUE(edit({a, b}, {{"route", json::array()}}).ok);
    EXPECT_EQ(text("SELECT COUNT(*) FROM server_route_hops"), "0");
}

TEST_F(BulkEdit, UsernameUnlinksTheIdentityAndAnEmptyIdentityUnlinks) {
    const std::string key_identity = identity("deploy", "key", nullptr);
    const std::string a = save(server("a"), {{"identity_id", key_identity}});
    EXPECT_EQ(column(a, "identity_id"), key_identity);
    EXPECT_EQ(column(a, "username"), "deploy-user");
    ASSERT_TRUE(edit({a}, {{"username", "root"}, {"identity_id", ""}}).ok);
    EXPECT_EQ(column(a, "identity_id"), "<null>");
    EXPECT_EQ(column(a, "username"), "root");
}

TEST_F(BulkEdit, LinkingAKeyIdentityDropsThePasswordAfterTheCommit) {
    const std::string key_identity = identity("deploy", "key", nullptr);
    const std::string a = save(server(
        "a", {{"auth_type", "password"}, {"private_key_path", nullptr}, {"secret", "a-pass"}}));
    const std::string b = save(server(
        "b", {{"auth_type", "password"}, {"private_key_path", nullptr}, {"secret", "b-pass"}}));
    // A conflict copy still borrows b's password and cannot get its own while the keyring takes
    // no writes: b's entry stays.
    const std::string copy = save(server("copy"));
    exec(
        "INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) VALUES "
        "('copy-row', '" +
        copy + "', 'server::" + b + "', 'password', 'x')");
    keyring->refuse_writes("the keyring is read-only");
    auto answer = edit({a, b}, {{"identity_id", key_identity}});
    keyring->refuse_writes(std::nullopt);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(
        text("SELECT group_concat(auth_type) FROM servers WHERE id IN ('" + a + "', '" + b + "')"),
        "key,key");
    EXPECT_EQ(text("SELECT group_concat(server_id) FROM credentials"), copy);
    EXPECT_EQ(keyring->items(), (Items{{"server::" + b, "b-pass"}}));
}

TEST_F(BulkEdit, OnePolicyRefusalWritesNothingAndPutsTheKeyringBack) {
    const std::string pw_identity = identity("shared", "password", "identity-pass");
    std::vector<std::string> ids;
    Items before;
    for (int i = 0; i < 10; ++i) {
        json extra = {{"environment", i == 4 ? "production" : "dev"}};
        if (i % 2 == 0) {
            extra.update({{"auth_type", "password"},
                          {"private_key_path", nullptr},
                          {"secret", fmt::format("own-pass-{}", i)}});
        }
        ids.push_back(save(server(fmt::format("s{}", i), extra)));
        if (i % 2 == 0) before["server::" + ids.back()] = fmt::format("own-pass-{}", i);
    }
    before["identity::" + pw_identity] = "identity-pass";
    ASSERT_EQ(keyring->items(), before);
    policy({{"access.environments", {"dev", "staging"}}});

    auto answer = edit(ids, {{"identity_id", pw_identity}, {"port", 2022}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.code(), "policy.denied");
    EXPECT_EQ(answer.message(),
              "s4: Blocked by your organization's policy: Access to production servers. Contact "
              "your organization admin.");
    EXPECT_EQ(keyring->items(), before);
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers WHERE port = 22 AND identity_id IS NULL"), "10");
    EXPECT_EQ(audit_rows(*state).back().outcome, "denied");
}

TEST_F(BulkEdit, FiveThousandServersAreWrittenAllOrNothing) {
    constexpr int kCount = 5000;
    const std::string pw_identity = identity("shared", "password", "identity-pass");
    std::vector<std::string> ids;
    {
        auto c = state->db.lock();
        auto tx = sqlite::Transaction::begin(*c);
        ASSERT_TRUE(tx);
        for (int i = 0; i < kCount; ++i) {
            models::ServerInput in;
            in.id = fmt::format("srv-{:05}", i);
            in.name = fmt::format("server-{:05}", i);
            in.host = "10.0.0.5";
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh"};
            in.auth_type = "key";
            in.private_key_path = "/home/ops/.ssh/id_ed25519";
            ASSERT_TRUE(database::upsert_server(*c, in));
            ids.push_back(*in.id);
        }
        ASSERT_TRUE(tx->commit());
    }
    // The last server refuses its write: every password stored for the others goes again.
    exec(
        "CREATE TRIGGER refuse_last BEFORE UPDATE ON servers WHEN OLD.id = 'srv-04999' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");
    auto failed = edit(ids, {{"identity_id", pw_identity}});
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.code(), "internal.unexpected");
    EXPECT_EQ(keyring->items(), (Items{{"identity::" + pw_identity, "identity-pass"}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers WHERE identity_id IS NULL AND auth_type = 'key'"),
              "5000");
    EXPECT_EQ(text("SELECT COUNT(*) FROM credentials"), "0");

    exec("DROP TRIGGER refuse_last");
    auto answer = edit(ids, {{"identity_id", pw_identity}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["updated"], kCount);
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers WHERE identity_id IS NOT NULL AND auth_type = "
                   "'password'"),
              "5000");
    EXPECT_EQ(text("SELECT COUNT(*) FROM credentials"), "5000");
    EXPECT_EQ(keyring->items().size(), 5001u);
    EXPECT_EQ(keyring->items().at("server::srv-02500"), "identity-pass");
}

TEST(BulkEditRecord, NormalisesDescribesAndApplies) {
    bulk::BulkEdit raw;
    raw.add_tags = {" a ", "", "b"};
    raw.remove_tags = {"  "};
    raw.group_name = " x / /y ";
    raw.environment = "  ";
    raw.identity_id = " id-1 ";
    raw.ssh_options.legacy_algorithms = true;
    const auto edit = raw.normalized();
    EXPECT_EQ(edit.add_tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(edit.remove_tags.empty());
    EXPECT_EQ(edit.group_name, "x/y");
    EXPECT_EQ(edit.environment, "");
    EXPECT_EQ(edit.identity_id, "id-1");
    EXPECT_EQ(edit.describe(),
              "tags added, folder, environment, identity, SSH options; legacy SSH algorithms "
              "allowed");

    bulk::BulkEdit only_legacy;
    only_legacy.ssh_options.legacy_algorithms = true;
    EXPECT_EQ(only_legacy.describe(), "SSH options; legacy SSH algorithms allowed");
    bulk::BulkEdit legacy_off;
    legacy_off.ssh_options.legacy_algorithms = false;
    EXPECT_EQ(legacy_off.describe(), "SSH options");

    // A tag in both lists ends up present, at the end; Unicode case is ignored.
    models::ServerInput in;
    in.tags = {"\u00c9TAT", "keep", "x"};
    identities::ServerLinks links{.identity_id = "old", .overrides = {"port"}};
    bulk::BulkEdit tags;
    tags.remove_tags = {"\u00e9tat", "X"};
    tags.add_tags = {"x", "KEEP", "new"};
    tags.port = 2200;
    tags.apply_to(in, links);
    EXPECT_EQ(in.tags, (std::vector<std::string>{"keep", "x", "new"}));
    EXPECT_EQ(in.port, 2200);
    EXPECT_EQ(links.overrides, std::vector<std::string>{"port"});
    EXPECT_EQ(links.identity_id, "old");
}

TEST(BulkEditRecord, NamingKeepsEverythingButTheMessage) {
    const auto error = DomainError::validation("host", "invalid SSH port");
    const auto named = bulk::naming("web-1", error);
    EXPECT_EQ(named.message(), "web-1: invalid SSH port");
    EXPECT_EQ(named.code(), error.code());
    EXPECT_EQ(named.context(), error.context());
    EXPECT_EQ(named.correlation_id(), error.correlation_id());
    EXPECT_EQ(named.retryable(), error.retryable());
}

}  // namespace
}  // namespace klv::test
