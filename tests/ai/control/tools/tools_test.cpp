// The tool catalogue, the server information and the call pipeline's shared steps: the readers,
// the labels, the monitor line and the answer the agent gets.

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/control/tools/catalogue.hpp"
#include "ai/control/tools/pipeline.hpp"
#include "ai/control/tools/server_info.hpp"
#include "ai/control/tools/server_list.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ai_control::tools {
namespace {

using nlohmann::json;

TEST(AiControlCatalogue, NineToolsInOrderWithClosedSchemas) {
    const auto tools = tool_definitions();
    std::vector<std::string> names;
    for (const auto& t : tools) {
        names.push_back(t.at("name"));
        // Exactly name, description and schema: no annotations, title or output schema.
        EXPECT_EQ(t.size(), 3u) << t.dump();
        EXPECT_EQ(t.at("inputSchema").at("type"), "object");
        EXPECT_EQ(t.at("inputSchema").at("additionalProperties"), false) << t.at("name");
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"list_servers", "list_sessions", "read_screen",
                                        "send_input", "open_ssh_session", "open_local_terminal",
                                        "run_command", "sftp_list", "close_session"}));
    const json empty =
        json::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
    EXPECT_EQ(tools[0].at("inputSchema"), empty);
    EXPECT_EQ(tools[1].at("inputSchema"), empty);
    EXPECT_EQ(tools[0].at("inputSchema").dump(),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    EXPECT_NE(tools[0].at("description").get<std::string>().find("Kelvantrim"), std::string::npos);

    const json& local = tools[5].at("inputSchema");
    EXPECT_EQ(local.at("properties").size(), 1u);
    EXPECT_TRUE(local.at("properties").contains("shell"));
    EXPECT_FALSE(local.contains("required"));

    const json& send = tools[3].at("inputSchema").at("properties");
    ASSERT_EQ(send.at("key").at("enum").size(), 12u);
    EXPECT_EQ(send.at("key").at("enum")[0], "enter");
    EXPECT_EQ(send.at("key").at("enum")[11], "ctrl_l");
    EXPECT_EQ(send.at("press_enter").at("default"), false);

    struct Required {
        std::size_t index;
        json required;
    };
    for (const auto& [i, required] :
         std::vector<Required>{{2, {"session_id"}},
                               {3, {"session_id"}},
                               {4, {"server_id"}},
                               {6, json::array({"server_id", "command"})},
                               {7, json::array({"server_id", "path"})},
                               {8, {"session_id"}}}) {
        EXPECT_EQ(tools[i].at("inputSchema").at("required"), required) << tools[i].at("name");
    }
    EXPECT_EQ(tools[2].at("inputSchema").at("properties").at("max_chars"),
              json::parse(R"({"type":"integer","minimum":1,"maximum":100000,"default":8000})"));
    EXPECT_EQ(tools[2].at("inputSchema").at("properties").at("mode").at("enum"),
              json::array({"screen", "recent"}));
    EXPECT_EQ(tool("x", "d", json(3)).at("inputSchema"), json::object());
}

TEST(AiControlServerInfo, InitializeAnswerAndRevisions) {
    EXPECT_EQ(kInstructions.size(), 971u);
    const json r = initialize_result(
        json::parse(R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"c","version":"1"}})"));
    EXPECT_EQ(r.at("protocolVersion"), "2025-06-18");
    EXPECT_EQ(r.at("capabilities"), json::parse(R"({"tools":{}})"));
    EXPECT_EQ(
        r.at("serverInfo"),
        json::parse(R"({"name":"kelvantrim","title":"Kelvantrim AI Control","version":"0.8.0"})"));
    EXPECT_EQ(r.at("instructions"), kInstructions);
    EXPECT_EQ(r.size(), 4u);
    EXPECT_EQ(get_info().at("protocolVersion"), "2026-07-28");

    struct Case {
        std::string requested, answered;
    };
    for (const auto& c : std::vector<Case>{{"2024-11-05", "2024-11-05"},
                                           {"2025-06-18", "2025-06-18"},
                                           {"2025-11-25", "2025-11-25"},
                                           {"2026-07-28", "2025-11-25"},
                                           {"2099-01-01", "2025-11-25"},
                                           {"1999-01-01", "2025-11-25"},
                                           {"", "2025-11-25"}})
        EXPECT_EQ(negotiate(c.requested), c.answered) << c.requested;

    EXPECT_EQ(
        request_revision(
            json::parse(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})"),
            "2025-06-18"),
        "2026-07-28");
    EXPECT_EQ(request_revision(json::object(), "2026-07-28"), "2026-07-28");

    const auto titled = client_info(json::parse(
        R"({"clientInfo":{"name":"claude-code","title":"Claude Code","version":"2.1"}})"));
    EXPECT_EQ(titled.label, "Claude Code");
    EXPECT_EQ(titled.version, "2.1");
    EXPECT_EQ(client_info(json::parse(R"({"clientInfo":{"name":"n","version":"3"}})")).label, "n");
    EXPECT_EQ(client_info(json()).label, "");

    const json d = discover_result();
    EXPECT_EQ(
        d.dump().substr(0, 95),
        R"({"capabilities":{"tools":{}},"instructions":"Kelvantrim AI Control lets you operate the human o)");
    EXPECT_EQ(d.at("supportedVersions").size(), 5u);
}

TEST(AiControlPipeline, ArgumentReaders) {
    const json args = json::parse(R"({"s":"abc","e":"","n":12,"neg":-1,"t":"10","f":2.7,
        "huge":1e30,"b":true,"nul":null,"big":18446744073709551615})");
    EXPECT_EQ(required_str(args, "s").value(), "abc");
    EXPECT_EQ(required_str(args, "e").error().message, "e is required");
    EXPECT_EQ(required_str(args, "missing").error().message, "missing is required");
    EXPECT_EQ(required_str(args, "nul").error().message, "nul is required");
    EXPECT_EQ(required_str(args, "n").error().message, "n must be a string");
    EXPECT_EQ(required_str(json(), "s").error().message, "s is required");
    EXPECT_EQ(optional_str(args, "e").value(), std::optional<std::string>(""));
    EXPECT_EQ(optional_str(args, "missing").value(), std::nullopt);
    EXPECT_EQ(optional_str(args, "b").error().message, "b must be a string");

    struct Num {
        const char* key;
        std::optional<std::uint64_t> value;
        const char* error;
    };
    for (const auto& c : std::vector<Num>{{"n", 12u, nullptr},
                                          {"neg", {}, "neg must be a non-negative number"},
                                          {"t", {}, "t must be a number"},
                                          {"f", 2u, nullptr},
                                          {"huge", UINT64_MAX, nullptr},
                                          {"big", UINT64_MAX, nullptr},
                                          {"missing", {}, nullptr},
                                          {"nul", {}, nullptr},
                                          {"b", {}, "b must be a number"}}) {
        const auto r = optional_u64(args, c.key);
        if (c.error) {
            ASSERT_FALSE(r) << c.key;
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(r.error().outcome, Outcome::failed);
        } else {
            ASSERT_TRUE(r) << c.key;
            EXPECT_EQ(*r, c.value) << c.key;
        }
    }
    EXPECT_EQ(optional_bool(args, "b").value(), std::optional<bool>(true));
    EXPECT_EQ(optional_bool(args, "s").error().message, "s must be true or false");
    EXPECT_EQ(optional_bool(args, "missing").value(), std::nullopt);
}

TEST(AiControlPipeline, InitialLabels) {
    struct Case {
        std::string tool;
        const char* args;
        std::string label;
    };
    for (const auto& c : std::vector<Case>{
             {"list_servers", "{}", "List servers"},
             {"list_sessions", "null", "List sessions"},
             {"read_screen", R"({"session_id":"s1"})", "Read screen of s1"},
             {"read_screen", R"({"session_id":5})", "Read screen of "},
             {"send_input", R"({"session_id":"s1","text":"ls -la","press_enter":true})",
              "Type into s1: ls -la [enter]"},
             {"send_input", R"({"session_id":"s1","key":"ctrl_c","press_enter":"yes"})",
              "Type into s1: [ctrl_c]"},
             {"open_ssh_session", R"({"server_id":"srv"})", "Open an SSH session to srv"},
             {"open_local_terminal", R"({"shell":"zsh"})", "Open a local terminal"},
             {"run_command", R"({"server_id":"srv","command":"uptime"})", "Run on srv: uptime"},
             {"sftp_list", R"({"server_id":"srv","path":"/var/log"})", "List /var/log on srv"},
             {"close_session", R"({"session_id":"s2"})", "Close s2"},
             {"format_disk", "{}", "Unknown tool format_disk"}}) {
        EXPECT_EQ(initial_label(c.tool, json::parse(c.args)), c.label) << c.tool << c.args;
    }
    const Call run = make_call("run_command",
                               json::parse(R"({"server_id":"","command":"df","session_id":"x"})"));
    EXPECT_EQ(run.server_id, std::nullopt);
    EXPECT_EQ(run.command, std::optional<std::string>("df"));
    EXPECT_EQ(run.session_id, std::optional<std::string>("x"));
    EXPECT_EQ(make_call("send_input", json::parse(R"({"text":"pwd"})")).command,
              std::optional<std::string>("pwd"));
    EXPECT_EQ(make_call("list_servers", json::parse(R"({"command":"pwd"})")).command, std::nullopt);
}

TEST(AiControlPipeline, MonitorLineCutsAfterRedacting) {
    Call call = make_call("list_servers", json::object());
    call.server("id-1", "web");
    const std::string m120(120, 'm');
    auto e = call.entry(std::unexpected(Failure::failed(m120)), 7);
    EXPECT_EQ(e.summary, "List servers \u2014 " + m120);
    EXPECT_EQ(e.outcome, Outcome::failed);
    EXPECT_EQ(e.at_ms, 7);
    EXPECT_EQ(e.server_name, std::optional<std::string>("web"));
    e = call.entry(std::unexpected(Failure::denied(m120 + "x")), 7);
    EXPECT_EQ(e.summary, "List servers \u2014 " + m120 + "\u2026");
    EXPECT_EQ(e.outcome, Outcome::denied);
    // Characters, not bytes: a cut never splits one.
    std::string u;
    for (int i = 0; i < 121; ++i)
        u += "\u00e4";
    e = call.entry(std::unexpected(Failure::failed(u)), 7);
    EXPECT_EQ(e.summary, "List servers \u2014 " + u.substr(0, 240) + "\u2026");
    EXPECT_EQ(call.entry(std::string("[]"), 7).summary, "List servers");
    EXPECT_EQ(call.entry(std::string("[]"), 7).outcome, Outcome::ok);

    // A secret that starts before the cut and ends after it keeps its whole mask.
    redaction::testing::reset();
    const std::string secret = "s3cr3t-across-the-cut-value";
    redaction::register_secret(secret);
    const std::string message = std::string(110, 'a') + secret + " tail";
    e = call.entry(std::unexpected(Failure::failed(message)), 7);
    EXPECT_EQ(e.summary.find("s3cr3t"), std::string::npos) << e.summary;
    EXPECT_EQ(answer(std::unexpected(Failure::failed(message))).dump().find("s3cr3t"),
              std::string::npos);
    EXPECT_EQ(answer(std::string("password is " + secret)).dump().find(secret), std::string::npos);
    redaction::testing::reset();
}

TEST(AiControlPipeline, AnswerIsOneTextWithTheErrorFlag) {
    EXPECT_EQ(answer(std::string("[]")),
              json::parse(R"({"content":[{"type":"text","text":"[]"}],"isError":false})"));
    EXPECT_EQ(
        answer(std::unexpected(Failure::failed("x is required"))),
        json::parse(R"({"content":[{"type":"text","text":"x is required"}],"isError":true})"));
}

// The list_servers text is the bytes nlohmann's own pretty writer gives for the same summaries,
// escapes and empty lists included; a text that is not UTF-8 is left to that writer.
TEST(AiControlServerList, SameBytesAsTheGeneralWriter) {
    const auto reference = [](std::span<const database::ServerSummary> list) {
        json out = json::array();
        for (const auto& s : list) {
            json protocols = json::array(), tags = json::array();
            for (auto p : s.protocols)
                protocols.push_back(std::string(p));
            for (auto t : s.tags)
                tags.push_back(std::string(t));
            out.push_back({{"environment", s.environment},
                           {"group", s.group_name ? json(std::string(*s.group_name)) : json()},
                           {"host", s.host},
                           {"id", s.id},
                           {"name", s.name},
                           {"port", s.port},
                           {"protocols", protocols},
                           {"tags", tags},
                           {"username", s.username}});
        }
        return out.dump(2);
    };
    const std::vector<std::string_view> ssh{"ssh"}, two{"ssh", "rdp"}, none;
    const std::vector<std::string_view> odd_tags{"", "a\"b", "\u00e9t\u00e9", "tab\there"};
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        controls += static_cast<char>(c);
    controls += "\x7f\"\\/";
    const std::vector<database::ServerSummary> list = {
        {.id = "a1",
         .name = "web",
         .host = "10.0.0.1",
         .port = 22,
         .username = "ops",
         .protocols = ssh,
         .tags = none,
         .group_name = std::nullopt,
         .environment = "dev"},
        {.id = "b2",
         .name = controls,
         .host = "h\u00f6st",
         .port = 65535,
         .username = "",
         .protocols = two,
         .tags = odd_tags,
         .group_name = "",
         .environment = "production"},
        {.id = "c3",
         .name = "\xf0\x9f\x98\x80 emoji \xe2\x80\xa8",
         .host = "::1",
         .port = 0,
         .username = "r\u00f6\u00f6t",
         .protocols = none,
         .tags = ssh,
         .group_name = "g \"quoted\"",
         .environment = ""},
    };
    EXPECT_EQ(server_list_text({}), std::optional<std::string>("[]"));
    for (std::size_t n = 1; n <= list.size(); ++n) {
        const std::span<const database::ServerSummary> head(list.data(), n);
        EXPECT_EQ(server_list_text(head), std::optional<std::string>(reference(head))) << n;
    }
    for (const std::string_view bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                       "\xf8\x88\x80\x80\x80", "ok\xff"}) {
        auto one = list[0];
        one.name = bad;
        EXPECT_EQ(server_list_text({&one, 1}), std::nullopt)
            << json(bad).dump(-1, ' ', true, json::error_handler_t::replace);
        auto tagged = list[0];
        const std::vector<std::string_view> tags{"fine", bad};
        tagged.tags = tags;
        EXPECT_EQ(server_list_text({&tagged, 1}), std::nullopt);
    }
}

TEST(AiControlPipeline, DispatchChecksInOrder) {
    Permissions deny_read;
    deny_read.read = Mode::deny;
    Permissions allow_all;
    allow_all.read = Mode::allow;
    int bodies = 0;
    auto body = [&](Call&, const json& args) -> std::optional<CallResult> {
        ++bodies;
        auto id = required_str(args, "session_id");
        if (!id) return std::unexpected(id.error());
        return CallResult(*id);
    };
    struct Case {
        std::string name, tool;
        std::optional<std::string> gate;
        bool started;
        Permissions permissions;
        const char* args;
        CallResult result;
        int bodies;
    };
    const std::string off = "AI Control is switched off.";
    const std::vector<Case> cases = {
        {"unknown while off", "nope", off, true, allow_all, "{}",
         std::unexpected(Failure::failed(off)), 0},
        {"unknown while on",
         "nope",
         {},
         true,
         allow_all,
         "{}",
         std::unexpected(Failure::failed("Unknown tool: nope")),
         0},
        {"still starting",
         "read_screen",
         {},
         false,
         allow_all,
         "{}",
         std::unexpected(Failure::failed(std::string(kStillStarting))),
         0},
        {"deny before arguments",
         "read_screen",
         {},
         true,
         deny_read,
         R"({"session_id":7})",
         std::unexpected(Failure{blocked_text(Capability::read), Outcome::blocked}),
         0},
        {"bad argument",
         "read_screen",
         {},
         true,
         allow_all,
         R"({"session_id":7})",
         std::unexpected(Failure::failed("session_id must be a string")),
         1},
        {"extra members ignored",
         "read_screen",
         {},
         true,
         allow_all,
         R"({"session_id":"s","zzz":1})",
         CallResult("s"),
         1},
    };
    for (const auto& c : cases) {
        bodies = 0;
        DispatchHooks hooks;
        hooks.gate = [&](const Call&) { return c.gate; };
        if (c.started) hooks.permissions = [&] { return c.permissions; };
        hooks.body = body;
        Call call = make_call(c.tool, json::parse(c.args));
        EXPECT_EQ(dispatch(call, json::parse(c.args), hooks), c.result) << c.name;
        EXPECT_EQ(bodies, c.bodies) << c.name;
    }
    EXPECT_EQ(blocked_text(Capability::read),
              "Blocked by Kelvantrim permissions (the operator does not allow AI agents to read "
              "servers, sessions or terminal screens).");
}

TEST(AiControlPipeline, SharedHelpers) {
    terminal::screen::SessionMeta local{.session_id = "l1",
                                        .kind = terminal::screen::SessionKind::local};
    EXPECT_EQ(session_label(local), "local terminal (default shell)");
    local.shell = "zsh";
    EXPECT_EQ(session_label(local), "local terminal (zsh)");
    terminal::screen::SessionMeta ssh{.session_id = "s1",
                                      .kind = terminal::screen::SessionKind::ssh};
    EXPECT_EQ(session_label(ssh), "SSH session s1");
    ssh.server_name = "web";
    ssh.server_id = "id-9";
    EXPECT_EQ(session_label(ssh), "SSH session to web");

    Call call = make_call("read_screen", json::parse(R"({"session_id":"s1"})"));
    call.server_id = "kept";
    terminal::screen::SessionMeta bare{.session_id = "s1",
                                       .kind = terminal::screen::SessionKind::local};
    call.session(bare);
    EXPECT_EQ(call.server_id, std::optional<std::string>("kept"));
    call.session(ssh);
    EXPECT_EQ(call.server_id, std::optional<std::string>("id-9"));
    EXPECT_EQ(call.server_name, std::optional<std::string>("web"));

    EXPECT_EQ(tail_chars("abcdef", 3), "def");
    EXPECT_EQ(tail_chars("abc", 3), "abc");
    EXPECT_EQ(tail_chars("a\u00e4\u20ac\U0001F600", 2), "\u20ac\U0001F600");
    EXPECT_EQ(tail_chars("abc", 0), "");
    EXPECT_EQ(or_empty(""), "(screen is empty)");
    EXPECT_EQ(or_empty("x"), "x");
    EXPECT_EQ(describe_input("ls -la", std::nullopt, true), "ls -la [enter]");
    EXPECT_EQ(describe_input("", "tab", false), "[tab]");
    EXPECT_EQ(pretty(json::parse(R"({"b":1,"a":[1]})")),
              "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}");
    EXPECT_EQ(pretty(json(std::string("\xff"))), "null");

    EXPECT_EQ(failure(DomainError::policy("ai", "no")).outcome, Outcome::denied);
    EXPECT_EQ(failure(DomainError::internal("boom")).outcome, Outcome::failed);
}

TEST(AiControlPipeline, AtMostThirtyTwoCallsInFlight) {
    std::vector<CallSlot> held;
    for (std::size_t i = 0; i < kMaxCallsInFlight; ++i) {
        auto slot = CallSlot::take();
        ASSERT_TRUE(slot) << i;
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(CallSlot::take());
    EXPECT_EQ(CallSlot::in_flight(), kMaxCallsInFlight);
    held.pop_back();
    EXPECT_TRUE(CallSlot::take());  // taken and given back at once
    held.clear();
    EXPECT_EQ(CallSlot::in_flight(), 0u);

    // Taken from many threads at once, never more than the bound.
    std::atomic<int> got{0};
    std::vector<std::vector<CallSlot>> per_thread(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                if (auto slot = CallSlot::take()) {
                    per_thread[t].push_back(std::move(*slot));
                    ++got;
                }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(got.load(), 32);
    per_thread.clear();
    EXPECT_EQ(CallSlot::in_flight(), 0u);
}

}  // namespace
}  // namespace klv::ai_control::tools
