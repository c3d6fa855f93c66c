// The list, save and delete commands through the real dispatcher and lock gate, over a real
// AppState, its audit log, the data folder's registry and the in-memory keyring.
#include <gtest/gtest.h>

#include <thread>

#include "ai/mcp/commands/commands.hpp"
#include "ai/mcp/mcp_world.hpp"
#include "ai/mcp/secrets.hpp"
#include "app/dispatch/command_world.hpp"
#include "store/keyring/keyring.hpp"
#include "support/audit_trail.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

json with(json base, const json& more) {
    base.update(more);
    return base;
}

class McpCommands : public DispatchTest {
  protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", (dir_ / "data").string());
        redaction::testing::reset();
        open_state();
        audit_into(state);
        dispatch::CommandTable table;
        mcp_client::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override { redaction::testing::reset(); }

    Answer save(json input) { return call("mcp_server_save", {{"input", std::move(input)}}); }
    static json stdio(std::string name) {
        return {{"name", std::move(name)}, {"transport", "stdio"}, {"command", "/bin/true"}};
    }
    std::vector<std::string> stored_names() {
        auto r = mcp_client::read_registry();
        std::vector<std::string> out;
        if (r)
            for (const auto& p : *r)
                out.push_back(p.name);
        return out;
    }

    TempDir dir_;
    ScopedEnv env_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(McpCommands, SaveRefusesBadInputAtItsField) {
    const std::string name100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "\u20ac";  // three bytes each
        return s;
    }();
    json args128 = json::array();
    for (int i = 0; i < 128; ++i)
        args128.push_back("a");
    json args129 = args128;
    args129.push_back("a");
    auto http = [](std::string url) {
        return json{{"name", "h"}, {"transport", "http"}, {"url", std::move(url)}};
    };
    const std::string https_rule =
        "MCP endpoint must use https:// (http:// is only allowed for localhost)";
    const std::string scheme_rule = "MCP endpoint must use https:// (or http:// for localhost)";
    const std::string host_rule = "MCP endpoint must include a host";
    struct Case {
        const char* what;
        json input;
        std::string field;  // empty: saved
        std::string message;
    };
    std::vector<Case> cases = {
        {"100 three-byte characters", stdio(name100), "", ""},
        {"101 characters", stdio(name100 + "x"), "name",
         "MCP server name must be 1 to 100 characters"},
        {"only spaces", stdio("   "), "name", "MCP server name must be 1 to 100 characters"},
        {"128 arguments", with(stdio("a"), {{"args", args128}}), "", ""},
        {"129 arguments", with(stdio("a"), {{"args", args129}}), "args",
         "at most 128 process arguments are supported"},
        {"a NUL in an argument", with(stdio("a"), {{"args", {std::string("a\0b", 3)}}}), "args",
         "value contains a NUL byte"},
        {"stdio without command",
         {{"name", "a"}, {"transport", "stdio"}},
         "command",
         "stdio MCP servers require an executable"},
        {"stdio with a bad header map", with(stdio("a"), {{"headers", {{"Accept", "x"}}}}),
         "headers", "Accept is managed by the MCP transport and cannot be overridden"},
        {"http without url",
         {{"name", "h"}, {"transport", "http"}},
         "url",
         "HTTP MCP servers require an endpoint URL"},
        {"http args still checked", with(http("https://mcp.example.com/mcp"), {{"args", args129}}),
         "args", "at most 128 process arguments are supported"},
        {"localhost", http("http://localhost:3000/mcp"), "", ""},
        {"LocalHost", http("http://LocalHost:3000/mcp"), "", ""},
        {"127.0.0.1", http("http://127.0.0.1:3000/mcp"), "", ""},
        {"127.4.5.6", http("http://127.4.5.6/mcp"), "", ""},
        {"[::1]", http("http://[::1]:3000/mcp"), "", ""},
        {"https anywhere", http("https://mcp.example.com/mcp"), "", ""},
        {"0.0.0.0", http("http://0.0.0.0:3000/mcp"), "url", https_rule},
        {"a LAN address", http("http://192.168.1.10/mcp"), "url", https_rule},
        {"another name", http("http://mcp.example.com/mcp"), "url", https_rule},
        {"ws", http("ws://localhost/mcp"), "url", scheme_rule},
        {"wss", http("wss://mcp.example.com/mcp"), "url", scheme_rule},
        {"data", http("data:text/plain,hello"), "url", host_rule},
        {"mailto", http("mailto:ops@example.com"), "url", host_rule},
        {"not a URL", http("just words"), "url", "MCP endpoint must be a valid HTTP or HTTPS URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = save(c.input);
        if (c.field.empty()) {
            EXPECT_TRUE(a.ok) << a.text;
            continue;
        }
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.code(), "validation.invalid_value");
        EXPECT_EQ(a.field(), c.field);
        EXPECT_EQ(a.message(), c.message);
    }
    // Names are stored trimmed; an http profile keeps no stdio fields.
    auto trimmed = save(with(stdio("  spaced  "), {{"args", {" kept "}}}));
    ASSERT_TRUE(trimmed.ok);
    EXPECT_EQ(trimmed.value["name"], "spaced");
    EXPECT_EQ(trimmed.value["args"], json({" kept "}));
    auto h = save(with(http("https://mcp.example.com/mcp"), {{"args", {"x"}}, {"command", "c"}}));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.value["args"], json::array());
    EXPECT_EQ(h.value["command"], nullptr);
}

TEST_F(McpCommands, SecretsMergeAsTheFormSendsThem) {
    auto first = save({{"name", "web"},
                       {"transport", "http"},
                       {"url", "https://mcp.example.com/mcp"},
                       {"headers", {{"X-Api-Key", "header-value-1"}}},
                       {"bearerToken", "token-value-1"}});
    ASSERT_TRUE(first.ok) << first.text;
    const std::string id = first.value["id"];
    EXPECT_EQ(first.value["headerNames"], json({"X-Api-Key"}));
    EXPECT_EQ(first.value["hasBearerToken"], true);
    const std::string created = first.value["createdAt"];

    // Null (or absent) secrets keep the stored ones, and a blank token keeps the token.
    auto kept = save({{"id", id},
                      {"name", "web 2"},
                      {"transport", "http"},
                      {"url", "https://mcp.example.com/mcp"},
                      {"headers", nullptr},
                      {"bearerToken", "  "}});
    ASSERT_TRUE(kept.ok) << kept.text;
    EXPECT_EQ(kept.value["headerNames"], json({"X-Api-Key"}));
    EXPECT_EQ(kept.value["hasBearerToken"], true);
    EXPECT_EQ(kept.value["createdAt"], created);
    auto stored = mcp_client::load_secrets(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bearer_token, "token-value-1");

    // A transport change drops the other transport's secrets.
    auto moved = save({{"id", id},
                       {"name", "web"},
                       {"transport", "stdio"},
                       {"command", "/bin/true"},
                       {"env", {{"API_KEY", "env-value-1"}}}});
    ASSERT_TRUE(moved.ok) << moved.text;
    EXPECT_EQ(moved.value["headerNames"], json::array());
    EXPECT_EQ(moved.value["hasBearerToken"], false);
    EXPECT_EQ(moved.value["envKeys"], json({"API_KEY"}));
    auto to_http = save({{"id", id},
                         {"name", "web"},
                         {"transport", "http"},
                         {"url", "https://mcp.example.com/mcp"}});
    ASSERT_TRUE(to_http.ok);
    EXPECT_EQ(to_http.value["envKeys"], json::array());

    // clearSecrets alone removes the keyring entry.
    ASSERT_TRUE(save({{"id", id},
                      {"name", "web"},
                      {"transport", "http"},
                      {"url", "https://mcp.example.com/mcp"},
                      {"bearerToken", "token-value-2"}})
                    .ok);
    EXPECT_TRUE(keyring_->items().contains("mcp::" + id));
    auto cleared = save({{"id", id},
                         {"name", "web"},
                         {"transport", "http"},
                         {"url", "https://mcp.example.com/mcp"},
                         {"clearSecrets", true}});
    ASSERT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.value["hasBearerToken"], false);
    EXPECT_FALSE(keyring_->items().contains("mcp::" + id));

    // A blank id creates a new profile with a fresh id.
    auto fresh = save(with(stdio("another"), {{"id", "  "}}));
    ASSERT_TRUE(fresh.ok);
    EXPECT_NE(fresh.value["id"], id);
    EXPECT_EQ(std::string(fresh.value["id"]).size(), 36u);

    // The list shows names only and never a value.
    auto list = call("mcp_servers_list");
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.value.size(), 2u);
    EXPECT_EQ(list.text.find("token-value"), std::string::npos);
}

TEST_F(McpCommands, LimitsUnknownIdsAndBrokenEnvelopes) {
    std::vector<mcp_client::McpServerProfile> many;
    for (int i = 0; i < 128; ++i) {
        mcp_client::McpServerProfile p;
        p.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
        p.name = fmt::format("p{:03}", i);
        p.command = "/bin/true";
        p.created_at = p.updated_at = "2026-01-01T00:00:00+00:00";
        many.push_back(p);
    }
    ASSERT_TRUE(mcp_client::write_registry(many));
    auto over = save(stdio("one more"));
    ASSERT_FALSE(over.ok);
    EXPECT_EQ(over.field(), "servers");
    EXPECT_EQ(over.message(), "at most 128 MCP servers can be configured");
    auto changed = save(with(stdio("renamed"), {{"id", many[5].id}}));
    EXPECT_TRUE(changed.ok) << changed.text;

    for (const auto& [command, args] :
         {std::pair{std::string("mcp_server_save"),
                    json{{"input", with(stdio("x"), {{"id", "no-such-id"}})}}},
          std::pair{std::string("mcp_server_delete"), json{{"id", "no-such-id"}}}}) {
        auto a = call(command, args);
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.field(), "id");
        EXPECT_EQ(a.message(), "MCP server profile was not found");
    }

    ASSERT_TRUE(vault::platform::set_secret("mcp::" + many[7].id, "{broken"));
    auto list = call("mcp_servers_list");
    ASSERT_FALSE(list.ok);
    EXPECT_EQ(list.code(), "internal.unexpected");
}

TEST_F(McpCommands, AFailedKeyringDeletePutsTheProfileBack) {
    auto saved = save(with(stdio("keep me"), {{"env", {{"API_KEY", "kept-value-1"}}}}));
    ASSERT_TRUE(saved.ok);
    const std::string id = saved.value["id"];
    keyring_->refuse_deletes("the keyring is read-only");
    auto refused = call("mcp_server_delete", {{"id", id}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.code(), "internal.unexpected");
    EXPECT_EQ(stored_names(), std::vector<std::string>{"keep me"});
    EXPECT_TRUE(keyring_->items().contains("mcp::" + id));
    keyring_->refuse_deletes(std::nullopt);
    EXPECT_TRUE(call("mcp_server_delete", {{"id", id}}).ok);
    EXPECT_TRUE(stored_names().empty());
    EXPECT_FALSE(keyring_->items().contains("mcp::" + id));
}

TEST_F(McpCommands, AuditsSavesAndDeletes) {
    ASSERT_FALSE(save(stdio("")).ok);
    auto saved = save(stdio("audited"));
    ASSERT_TRUE(saved.ok);
    const std::string id = saved.value["id"];
    // (Repeats with one target within seconds share one row, so the edit renames.)
    ASSERT_TRUE(save(with(stdio("audited again"), {{"id", id}})).ok);
    ASSERT_TRUE(call("mcp_server_delete", {{"id", id}}).ok);
    ASSERT_FALSE(call("mcp_server_delete", {{"id", id}}).ok);
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{
                  {"mcp.server_save", "failed", "created · validation.invalid_value (name)"},
                  {"mcp.server_save", "ok", "created"},
                  {"mcp.server_save", "ok", "updated"},
                  {"mcp.server_delete", "ok", std::nullopt},
                  {"mcp.server_delete", "failed", "validation.invalid_value (id)"},
              }));
    auto db = state->db.lock();
    auto q = db->prepare(
        "SELECT target FROM audit_log WHERE action = 'mcp.server_delete' ORDER BY rowid");
    ASSERT_TRUE(q);
    std::vector<std::string> targets;
    while (true) {
        auto row = q->step();
        if (!row || !*row) break;
        targets.push_back(q->column_text(0));
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"audited again", id}));
}

TEST_F(McpCommands, ConcurrentSavesLoseNoProfile) {
    std::vector<std::thread> threads;
    std::atomic<int> saved{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            mcp_client::McpServerInput input;
            input.name = fmt::format("server {:02}", i);
            input.command = "/bin/true";
            input.env =
                std::map<std::string, std::string>{{"API_KEY", fmt::format("key-{:02}-xyz", i)}};
            if (mcp_client::save_server(input)) ++saved;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(saved.load(), 16);
    EXPECT_EQ(stored_names().size(), 16u);
    EXPECT_EQ(keyring_->items().size(), 16u);
}

}  // namespace
}  // namespace klv::test
