// The prompt, resource and tool calls, the catalogue and the probe through the real dispatcher,
// against server-everything and the small servers of peers/, with the audit rows they leave.
#include <gtest/gtest.h>

#include "ai/mcp/calls.hpp"
#include "ai/mcp/commands/commands.hpp"
#include "ai/mcp/mcp_world.hpp"
#include "ai/mcp/secrets.hpp"
#include "app/dispatch/command_world.hpp"
#include "support/audit_trail.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class McpCalls : public DispatchTest {
  protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", (dir_ / "data").string());
        redaction::testing::reset();
        mcp_client::testing::set_limits({});
        open_state();
        audit_into(state);
        dispatch::CommandTable table;
        mcp_client::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override {
        mcp_client::testing::set_limits({});
        redaction::testing::reset();
    }

    // Saves the profile with its secrets straight into the registry and the keyring.
    std::string add(mcp_client::McpServerProfile p, const mcp_client::McpSecrets& s = {}) {
        auto all = mcp_client::read_registry();
        EXPECT_TRUE(all);
        mcp_client::apply_secret_metadata(p, s);
        all->push_back(p);
        mcp_client::sort_profiles(*all);
        EXPECT_TRUE(mcp_client::write_registry(*all));
        EXPECT_TRUE(mcp_client::store_secrets(p.id, s));
        return p.id;
    }
    std::string everything_stdio(const mcp_client::McpSecrets& s = {}) {
        return add(stdio_profile("everything", {everything(), "stdio"}), s);
    }
    std::string peer(const std::string& name, std::vector<std::string> args,
                     const mcp_client::McpSecrets& s = {}) {
        args.insert(args.begin(), (peers() / (name + ".mjs")).string());
        return add(stdio_profile(name, std::move(args)), s);
    }
    Answer tool(const std::string& id, const std::string& name, json arguments) {
        return call("mcp_call_tool",
                    {{"id", id}, {"name", name}, {"arguments", std::move(arguments)}});
    }
    // The audit rows' actions, outcomes and targets.
    std::vector<std::string> audit_targets() {
        (void)audit_rows(*state);
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT action, outcome, target FROM audit_log WHERE action != 'audit.dropped' ORDER "
            "BY rowid");
        std::vector<std::string> out;
        while (q) {
            auto row = q->step();
            if (!row || !*row) break;
            out.push_back(q->column_text(0) + " " + q->column_text(1) + " " + q->column_text(2));
        }
        return out;
    }

    TempDir dir_;
    ScopedEnv env_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(McpCalls, CallsServerEverythingsToolsResourcesAndPrompts) {
    mcp_client::McpSecrets s;
    s.env = {{"KLV_API_TOKEN", "sensitive-value-77"}, {"KLV_PLAIN", "plain-value-77"}};
    const std::string id = everything_stdio(s);
    auto echo = tool(id, "echo", {{"message", "hello"}});
    ASSERT_TRUE(echo.ok) << echo.text;
    EXPECT_EQ(echo.value["content"][0]["text"], "Echo: hello");
    auto sum = tool(id, "get-sum", {{"a", 2}, {"b", 40}});
    ASSERT_TRUE(sum.ok) << sum.text;
    EXPECT_NE(sum.value["content"][0]["text"].get<std::string>().find("42"), std::string::npos);
    auto image = tool(id, "get-tiny-image", json::object());
    ASSERT_TRUE(image.ok) << image.text;
    bool has_image = false;
    for (const auto& c : image.value["content"])
        has_image = has_image || (c["type"] == "image" && c["mimeType"] == "image/png");
    EXPECT_TRUE(has_image);
    auto env = tool(id, "get-env", json::object());
    ASSERT_TRUE(env.ok) << env.text;
    const std::string env_text = env.value["content"][0]["text"];
    EXPECT_EQ(env_text.find("sensitive-value-77"), std::string::npos);
    EXPECT_NE(env_text.find(std::string(redaction::kMask)), std::string::npos);
    EXPECT_NE(env_text.find("plain-value-77"), std::string::npos);

    auto doc = call("mcp_read_resource",
                    {{"id", id}, {"uri", "demo://resource/static/document/architecture.md"}});
    ASSERT_TRUE(doc.ok) << doc.text;
    EXPECT_FALSE(doc.value["contents"][0]["text"].get<std::string>().empty());
    auto dynamic =
        call("mcp_read_resource", {{"id", id}, {"uri", "demo://resource/dynamic/text/3"}});
    ASSERT_TRUE(dynamic.ok) << dynamic.text;
    EXPECT_EQ(dynamic.value["contents"][0]["uri"], "demo://resource/dynamic/text/3");

    auto without = call("mcp_get_prompt", {{"id", id}, {"name", "simple-prompt"}});
    ASSERT_TRUE(without.ok) << without.text;
    EXPECT_FALSE(without.value["messages"].empty());
    auto with = call("mcp_get_prompt",
                     {{"id", id}, {"name", "args-prompt"}, {"arguments", {{"city", "Lisbon"}}}});
    ASSERT_TRUE(with.ok) << with.text;
    EXPECT_NE(with.value.dump().find("Lisbon"), std::string::npos);
    auto missing = call("mcp_get_prompt", {{"id", id}, {"name", "args-prompt"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.code(), "remote.operation_failed");
    EXPECT_TRUE(mcp_client::testing::live_children().empty());
}

TEST_F(McpCalls, ChecksArgumentsAndAuditsWhatWasAsked) {
    const std::string id = peer("echo", {});
    auto failed_tool = tool(id, "fail", json::object());
    ASSERT_TRUE(failed_tool.ok) << failed_tool.text;
    EXPECT_EQ(failed_tool.value["isError"], true);
    EXPECT_TRUE(tool(id, std::string(512, 'n'), json::object()).ok);
    auto long_name = tool(id, std::string(513, 'n'), json::object());
    EXPECT_EQ(long_name.message(), "MCP tool name is invalid");
    auto blank = tool(id, "   ", json::object());
    EXPECT_EQ(blank.field(), "name");
    auto leading = tool(id, " report", json::object());
    ASSERT_TRUE(leading.ok) << leading.text;
    EXPECT_EQ(json::parse(leading.value["content"][0]["text"].get<std::string>())["requests"],
              json::array());
    auto null_args = tool("no-such-id", "report", nullptr);
    EXPECT_EQ(null_args.field(), "arguments");
    EXPECT_EQ(null_args.message(), "tool arguments must be a JSON object");
    const std::string uri = "demo://user:pw@host/path/doc?q=1#frag";
    auto read = call("mcp_read_resource", {{"id", id}, {"uri", uri}});
    ASSERT_TRUE(read.ok) << read.text;
    EXPECT_EQ(read.value["contents"][0]["text"], "asked for " + uri);
    auto blank_prompt = call("mcp_get_prompt", {{"id", id}, {"name", "  "}});
    EXPECT_EQ(blank_prompt.message(), "MCP prompt name is invalid");
    EXPECT_EQ(audit_targets(),
              (std::vector<std::string>{
                  "mcp.tool_call ok echo / fail",
                  "mcp.tool_call ok echo / " + std::string(512, 'n'),
                  "mcp.tool_call failed " + id + " / " + std::string(513, 'n'),
                  "mcp.tool_call failed " + id + " /",  // the audit log trims its targets
                  "mcp.tool_call ok echo /  report",
                  "mcp.tool_call failed no-such-id / report",
                  "mcp.resource_read ok echo / demo://host/path/doc",
                  "mcp.prompt_get failed " + id + " /",
              }));
}

TEST_F(McpCalls, BoundsResultsAfterMasking) {
    mcp_client::McpSecrets s;
    s.env = {{"SIZED_TOKEN", "t0ken-of-twenty-bytes"}};  // 21 bytes, masked to 18
    const std::string id = peer("sized", {}, s);
    auto exact = tool(id, "sized", {{"length", mcp_client::kMaxResultBytes}});
    ASSERT_TRUE(exact.ok) << exact.message();
    EXPECT_EQ(exact.value.dump().size(), mcp_client::kMaxResultBytes);
    auto over = tool(id, "sized", {{"length", mcp_client::kMaxResultBytes + 1}});
    ASSERT_FALSE(over.ok);
    EXPECT_EQ(over.message(), "MCP response exceeds the 4 MiB desktop safety limit");
    // The mask is shorter than the token: 3 bytes over as sent is within the limit once masked.
    auto masked =
        tool(id, "sized",
             {{"length", mcp_client::kMaxResultBytes + 3}, {"prefix", "t0ken-of-twenty-bytes"}});
    ASSERT_TRUE(masked.ok) << masked.message();
    EXPECT_EQ(masked.value.dump().size(), mcp_client::kMaxResultBytes);
}

TEST_F(McpCalls, ALongToolCallTimesOutAndIsAudited) {
    mcp_client::testing::set_limits({.request = std::chrono::milliseconds(700)});
    const std::string id = everything_stdio();
    auto slow = tool(id, "trigger-long-running-operation", {{"duration", 30}, {"steps", 2}});
    ASSERT_FALSE(slow.ok);
    EXPECT_EQ(slow.message(), "MCP tool call timed out");
    EXPECT_TRUE(mcp_client::testing::live_children().empty());
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"mcp.tool_call", "failed", "remote.operation_failed"}}));
}

TEST_F(McpCalls, TheCatalogueListsWhatTheSdkClientLists) {
    const std::string id = everything_stdio();
    auto catalog = call("mcp_catalog", {{"id", id}});
    ASSERT_TRUE(catalog.ok) << catalog.text;
    auto sdk =
        run_process({node(), (peers() / "sdk_lists.mjs").string(), node(), everything(), "stdio"});
    ASSERT_EQ(sdk.exit_code, 0) << sdk.err;
    const auto expected = json::parse(sdk.out);
    auto names = [&](const char* key, const char* member) {
        json out = json::array();
        for (const auto& e : catalog.value[key])
            out.push_back(e[member]);
        return out;
    };
    EXPECT_EQ(names("tools", "name"), expected["tools"]);
    EXPECT_EQ(names("resources", "uri"), expected["resources"]);
    EXPECT_EQ(names("resourceTemplates", "uriTemplate"), expected["resourceTemplates"]);
    EXPECT_EQ(names("prompts", "name"), expected["prompts"]);
    EXPECT_EQ(catalog.value["errors"], json::object());
    EXPECT_EQ(catalog.value["protocolVersion"], "2025-11-25");

    auto probe = call("mcp_probe", {{"id", id}});
    ASSERT_TRUE(probe.ok) << probe.text;
    EXPECT_EQ(probe.value["tools"], expected["tools"].size());
    EXPECT_EQ(probe.value["resources"], expected["resources"].size());
    EXPECT_EQ(probe.value["resourceTemplates"], expected["resourceTemplates"].size());
    EXPECT_EQ(probe.value["prompts"], expected["prompts"].size());
    EXPECT_EQ(probe.value["serverInfo"]["serverInfo"]["name"], "mcp-servers/everything");
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST_F(McpCalls, TheCatalogueStopsEachListAtItsLimits) {
    const auto counts = dir_ / "counts";
    auto count_of = [&](const std::string& method) {
        std::istringstream in(read_file(counts));
        for (std::string m; in >> m;) {
            int n = 0;
            in >> n;
            if (m == method) return n;
        }
        return 0;
    };
    env_.set("COUNT_FILE", counts.string());
    const std::string only_tools = peer("cursor", {"--only-tools"});
    auto a = call("mcp_catalog", {{"id", only_tools}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(count_of("tools/list"), 1);
    EXPECT_EQ(count_of("resources/list"), 0);
    EXPECT_EQ(a.value["errors"], json::object());
    EXPECT_EQ(a.value["prompts"], json::array());

    const std::string endless = peer("cursor", {"--endless"});
    auto b = call("mcp_catalog", {{"id", endless}});
    ASSERT_TRUE(b.ok) << b.text;
    EXPECT_EQ(count_of("tools/list"), 50);
    EXPECT_EQ(b.value["tools"].size(), 50u);
    EXPECT_EQ(b.value["errors"],
              json({{"tools", "the server kept paging its tools beyond 50 pages"}}));

    const std::string failing = peer("cursor", {"--failing-templates"});
    auto c = call("mcp_catalog", {{"id", failing}});
    ASSERT_TRUE(c.ok) << c.text;
    EXPECT_EQ(c.value["errors"].size(), 1u);
    EXPECT_TRUE(c.value["errors"].contains("resourceTemplates"));
    EXPECT_EQ(c.value["resources"].size(), 1u);
    EXPECT_EQ(c.value["prompts"].size(), 1u);

    mcp_client::testing::set_limits({.catalogue = std::chrono::milliseconds(1500)});
    const std::string late = peer("cursor", {"--late-prompts", "5000"});
    auto d = call("mcp_catalog", {{"id", late}});
    ASSERT_TRUE(d.ok) << d.text;
    EXPECT_EQ(d.value["prompts"].size(), 2u);
    EXPECT_EQ(d.value["errors"],
              json({{"prompts", "listing prompts did not finish within 60 seconds"}}));
    auto probe = call("mcp_probe", {{"id", late}});
    ASSERT_TRUE(probe.ok) << probe.text;
    EXPECT_EQ(probe.value["prompts"], 2);
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST_F(McpCalls, TheCatalogueMasksKeepsDuplicatesAndOrdersItsErrors) {
    mcp_client::McpSecrets s;
    s.env = {{"CURSOR_TOKEN", "described-secret-5"}};
    env_.set("DESCRIPTION", "says described-secret-5 aloud");
    const std::string id =
        peer("cursor", {"--twice", "--failing-templates", "--failing-prompts"}, s);
    auto c = call("mcp_catalog", {{"id", id}});
    ASSERT_TRUE(c.ok) << c.text;
    ASSERT_EQ(c.value["tools"].size(), 2u);
    EXPECT_EQ(c.value["tools"][0], c.value["tools"][1]);
    EXPECT_EQ(c.value["tools"][0]["description"],
              "says " + std::string(redaction::kMask) + " aloud");
    ASSERT_EQ(c.value["errors"].size(), 2u);
    EXPECT_EQ(c.value["errors"].begin().key(), "prompts");
    EXPECT_NE(c.text.find(R"("errors":{"prompts":)"), std::string::npos) << c.text;
}

TEST_F(McpCalls, TheCatalogueKeepsToItsByteBudget) {
    // Two tools of 4 MiB each: exactly the budget; the prompts list then stops at its entry.
    const std::string half = std::to_string(mcp_client::kCatalogBudget / 2);
    env_.set("TOOL_LENGTHS", half + "," + half);
    env_.set("PROMPT_LENGTH", "100");
    const std::string full = peer("sized", {});
    auto a = call("mcp_catalog", {{"id", full}});
    ASSERT_TRUE(a.ok) << a.message();
    EXPECT_EQ(a.value["tools"].size(), 2u);
    EXPECT_EQ(
        a.value["errors"],
        json({{"prompts", "the server's prompts go beyond the 8 MiB limit for a whole catalog"}}));
    // One tool a byte above 4 MiB stops the tools list there; the lists after it go on.
    env_.set("TOOL_LENGTHS", "100," + std::to_string(mcp_client::kMaxResultBytes + 1) + ",100");
    const std::string big = peer("sized", {});
    auto b = call("mcp_catalog", {{"id", big}});
    ASSERT_TRUE(b.ok) << b.message();
    EXPECT_EQ(b.value["tools"].size(), 1u);
    EXPECT_EQ(b.value["prompts"].size(), 1u);
    EXPECT_EQ(b.value["errors"],
              json({{"tools", "MCP response exceeds the 4 MiB desktop safety limit"}}));
}

TEST_F(McpCalls, ADisabledProfileStartsNothingAndIsNotAuditedByTheCatalogue) {
    auto p = stdio_profile("off", {(peers() / "echo.mjs").string()});
    p.enabled = false;
    const std::string id = add(p);
    for (const char* command : {"mcp_catalog", "mcp_probe"}) {
        auto a = call(command, {{"id", id}});
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.field(), "enabled");
        EXPECT_EQ(a.message(), "this MCP server profile is disabled");
    }
    EXPECT_TRUE(audit_rows(*state).empty());
    auto t = tool(id, "report", json::object());
    EXPECT_EQ(t.field(), "enabled");
    EXPECT_EQ(audit_targets(), std::vector<std::string>{"mcp.tool_call failed off / report"});
}

}  // namespace
}  // namespace klv::test
