// The identity commands through the real dispatcher and lock gate, over a real AppState on a
// SQLite file and the in-memory keyring; audit rows are read from the real table.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/identities.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {
using nlohmann::json;

class IdentityCommands : public DispatchTest {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        inventory_commands::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override { (void)audit_rows(*state); }

    void add_server(const std::string& id, const std::string& name) {
        models::ServerInput in;
        in.id = id;
        in.name = name;
        in.host = id + ".example";
        in.port = 22;
        in.username = "ops";
        in.protocols = {"ssh"};
        in.auth_type = "key";
        auto c = state->db.lock();
        ASSERT_TRUE(database::upsert_server(*c, in));
    }
    std::string text(const std::string& sql) {
        auto c = state->db.lock();
        auto st = c->prepare(sql);
        if (!st || !st->step().value_or(false)) return "<no row>";
        return st->is_null(0) ? "<null>" : st->column_text(0);
    }

    TempDir home_;
    ScopedEnv env_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(IdentityCommands, EveryCommandIsRefusedWhileLocked) {
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"identities_overview", json::object()},
        {"identity_save", {{"input", {{"name", "n"}, {"username", "u"}, {"auth_type", "key"}}}}},
        {"identity_delete", {{"id", "i1"}}},
        {"secret_managers_status", json::object()},
        {"secret_manager_vault_save", {{"address", "https://vault.example"}, {"token", "t"}}},
        {"secret_manager_bitwarden_save", {{"session", "s"}}},
        {"secret_manager_clear", {{"manager", "vault"}}},
        {"ssh_keys_list", json::object()},
        {"ssh_key_sources", json::object()},
        {"ssh_proxy_password_save",
         {{"proxy", {{"kind", "socks5"}, {"host", "p.example"}, {"port", 1080}, {"username", "u"}}},
          {"password", "pw"}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value.value("code", ""), "app.locked") << name << answer.value.dump();
    }
    EXPECT_TRUE(keyring_->items().empty());
    EXPECT_EQ(text("SELECT COUNT(*) FROM identities"), "0");
}

TEST_F(IdentityCommands, SaveRewritesLinkedServersAndDeleteUnlinksThem) {
    add_server("s1", "alpha");
    add_server("s2", "beta");
    const json input = {{"name", "deploy"},
                        {"username", "deployer"},
                        {"auth_type", "password"},
                        {"secret", "pw-one"}};
    auto saved = call("identity_save", {{"input", input}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    const std::string id = saved.value["identity"]["id"];
    EXPECT_EQ(saved.value["identity"]["server_count"], 0);
    EXPECT_EQ(saved.value["rewrite"], json::parse(R"({"updated":[],"failed":[]})"));
    EXPECT_EQ(keyring_->items()["identity::" + id], "pw-one");
    EXPECT_EQ(saved.value.dump().find("pw-one"), std::string::npos);

    {
        auto c = state->db.lock();
        ASSERT_TRUE(klv::identities::set_links(*c, "s1", klv::identities::ServerLinks{id, {}}));
        ASSERT_TRUE(klv::identities::set_links(*c, "s2", klv::identities::ServerLinks{id, {}}));
    }
    // A new password and user name reach every linked server.
    json update = input;
    update["id"] = id;
    update["username"] = "deploy2";
    update["secret"] = "pw-two";
    auto again = call("identity_save", {{"input", update}});
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value["rewrite"]["updated"], json::parse(R"(["s1","s2"])"));
    EXPECT_EQ(again.value["identity"]["server_count"], 2);
    EXPECT_EQ(text("SELECT group_concat(username || ':' || auth_type) FROM servers"),
              "deploy2:password,deploy2:password");
    EXPECT_EQ(keyring_->items()["server::s1"], "pw-two");

    auto overview = call("identities_overview");
    ASSERT_TRUE(overview.ok) << overview.value.dump();
    EXPECT_EQ(overview.value["identities"].size(), 1u);
    EXPECT_EQ(overview.value["server_links"]["s1"],
              json::parse(R"({"identity_id":")" + id + R"(","overrides":[]})"));
    EXPECT_EQ(overview.value["group_defaults"], json::array());
    EXPECT_EQ(overview.value["sharing"],
              json::parse(R"({"sync_enabled":false,"shared":false,"waiting_for":[],)"
                          R"("checked_at":null})"));
    EXPECT_EQ(overview.value.dump().find("pw-two"), std::string::npos);

    auto deleted = call("identity_delete", {{"id", id}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_EQ(deleted.value["updated"], json::parse(R"(["s1","s2"])"));
    EXPECT_FALSE(keyring_->items().contains("identity::" + id));
    EXPECT_EQ(text("SELECT COUNT(*) FROM servers WHERE identity_id IS NULL"), "2");

    auto unknown = call("identity_delete", {{"id", id}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value["message"], "the identity no longer exists");

    // The second save within seconds of the first did something else: it keeps its own entry.
    auto rows = audit_rows(*state);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], (AuditRow{"identity.save", "ok", "created; 0 servers updated", 1}));
    EXPECT_EQ(rows[1], (AuditRow{"identity.save", "ok", "updated; 2 servers updated", 1}));
    EXPECT_EQ(rows[2], (AuditRow{"identity.delete", "ok", "2 servers updated", 1}));
}

TEST_F(IdentityCommands, SaveRefusesBadInputAndKnownSecrets) {
    auto bad =
        call("identity_save", {{"input", {{"name", ""}, {"username", "u"}, {"auth_type", "key"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value["message"], "an identity name is required");

    // A password the redactor knows may not become part of an identity's stored texts.
    ASSERT_TRUE(vault::platform::set_secret("server::other", "K9-known-secret"));
    auto pasted = call(
        "identity_save",
        {{"input", {{"name", "login K9-known-secret"}, {"username", "u"}, {"auth_type", "key"}}}});
    EXPECT_FALSE(pasted.ok);
    EXPECT_EQ(pasted.value["message"],
              "content contains a stored credential; use a runtime variable or secret reference "
              "instead");
    EXPECT_EQ(text("SELECT COUNT(*) FROM identities"), "0");

    // Key authentication keeps no password.
    auto key =
        call("identity_save",
             {{"input",
               {{"name", "k"}, {"username", "u"}, {"auth_type", "password"}, {"secret", "pw"}}}});
    ASSERT_TRUE(key.ok);
    const std::string id = key.value["identity"]["id"];
    ASSERT_TRUE(keyring_->items().contains("identity::" + id));
    auto to_key = call("identity_save", {{"input",
                                          {{"id", id},
                                           {"name", "k"},
                                           {"username", "u"},
                                           {"auth_type", "key"},
                                           {"private_key_path", "/k/id"}}}});
    ASSERT_TRUE(to_key.ok) << to_key.value.dump();
    EXPECT_FALSE(keyring_->items().contains("identity::" + id));
}

}  // namespace
}  // namespace klv::test
