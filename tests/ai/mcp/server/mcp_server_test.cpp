// The server side of the streamable HTTP transport, through raw requests against a handler that
// records what reached it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mcp/protocol/framing.hpp"
#include "ai/mcp/protocol/messages.hpp"
#include "ai/mcp/server/sessions.hpp"

namespace klv::mcp_server {
namespace {

using nlohmann::json;

struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    int calls_waiting = 0;
    int cancelled = 0;
    json last_client;
    std::vector<json> results;  // what a call of "result" answers, by its "index" argument
};

class Recording final : public Handler {
  public:
    explicit Recording(Seen& seen) : seen_(seen) {}
    json initialize(const json& params) override {
        std::lock_guard lock(seen_.mutex);
        seen_.last_client = params;
        return {{"protocolVersion", "2025-06-18"}};
    }
    std::pair<json, std::optional<RpcError>> request(std::string_view method, const json&,
                                                     const json&) override {
        if (method == "ping") return {json::object(), std::nullopt};
        return {json(), RpcError{-32601, std::string(method)}};
    }
    json call_tool(const json& params, std::stop_token cancel, ProgressSink progress) override {
        if (progress) {
            progress(1, std::nullopt, "");
            progress(2, 5.0, "half");
        }
        if (params.value("name", "") == "result")
            return seen_.results.at(params.at("arguments").at("index").get<std::size_t>());
        if (params.value("name", "") != "wait") return {{"content", json::array()}};
        std::unique_lock lock(seen_.mutex);
        ++seen_.calls_waiting;
        seen_.cv.notify_all();
        std::condition_variable_any cv;
        cv.wait(lock, cancel, [] { return false; });
        ++seen_.cancelled;
        return {{"isError", true}};
    }

  private:
    Seen& seen_;
};

struct McpSessions : ::testing::Test {
    Seen seen;
    Sessions sessions{[this] { return std::make_unique<Recording>(seen); }, 3};

    HttpResponse post(const std::string& body, std::optional<std::string> id = std::nullopt,
                      std::stop_token closed = {}) {
        HttpRequest r{"POST", {{"Content-Type", "application/json"}}, body};
        if (id) r.headers.emplace_back("mcp-session-id", *id);
        return sessions.handle(r, closed);
    }
    std::string open(const std::string& name = "agent") {
        auto res = post(json{{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "initialize"},
                             {"params", {{"clientInfo", {{"name", name}}}}}}
                            .dump());
        EXPECT_EQ(res.status, 200u);
        for (const auto& [k, v] : res.headers)
            if (k == kSessionHeader) return v;
        ADD_FAILURE() << "no session id";
        return {};
    }
    static std::string req(int id, const std::string& method, json params = json::object()) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
    }
    bool wait_calls(int n) {
        std::unique_lock lock(seen.mutex);
        return seen.cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return seen.calls_waiting >= n; });
    }
};

TEST_F(McpSessions, RefusalsOfTheSessionLayer) {
    const std::string id = open();
    EXPECT_EQ(id.size(), 43u);  // 32 bytes, URL-safe Base64 without padding
    EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
    struct Case {
        const char* name;
        std::string method, body;
        std::optional<std::string> session;
        unsigned status;
        std::string contains;
    };
    for (const auto& c : std::vector<Case>{
             {"no session", "POST", req(2, "ping"), std::nullopt, 400,
              "Bad Request: Mcp-Session-Id header is required"},
             {"unknown session", "POST", req(2, "ping"), "nope", 404, "Session not found"},
             {"batch", "POST", "[" + req(2, "ping") + "]", id, 400, "batches are not accepted"},
             {"not JSON", "POST", "{nope", id, 400, "Parse error"},
             {"notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
              id, 202, ""},
             {"client response", "POST", R"({"jsonrpc":"2.0","id":9,"result":{}})", id, 202, ""},
             {"ping", "POST", req(2, "ping"), id, 200, R"("result":{})"},
             {"unknown method", "POST", req(3, "prompts/get"), id, 200,
              R"({"code":-32601,"message":"prompts/get"})"},
             {"GET", "GET", "", id, 405, ""},
             {"DELETE unknown", "DELETE", "", "nope", 404, "Session not found"},
         }) {
        HttpRequest r{c.method, {}, c.body};
        if (c.session) r.headers.emplace_back("Mcp-Session-Id", *c.session);
        const auto res = sessions.handle(r);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_NE(res.body.find(c.contains), std::string::npos) << c.name << ": " << res.body;
        if (c.status == 202) {
            EXPECT_TRUE(res.body.empty()) << c.name;
        }
    }
    const auto get = sessions.handle({"GET", {{"Mcp-Session-Id", id}}, ""});
    EXPECT_EQ(get.headers, (Headers{{"Allow", "POST, DELETE"}}));

    EXPECT_EQ(sessions.handle({"DELETE", {{"Mcp-Session-Id", id}}, ""}).status, 200u);
    EXPECT_EQ(post(req(4, "ping"), id).status, 404u);
}

TEST_F(McpSessions, ToolCallsAnswerAsAnEventStreamWithProgressFirst) {
    const std::string id = open();
    const auto res =
        post(req(7, "tools/call", {{"name", "quick"}, {"_meta", {{"progressToken", "p"}}}}), id);
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.headers.at(0),
              (std::pair<std::string, std::string>{"Content-Type", "text/event-stream"}));
    mcp_protocol::EventStreamReader reader;
    std::vector<mcp_protocol::Event> events;
    ASSERT_TRUE(reader.feed(res.body, events));
    ASSERT_EQ(events.size(), 3u) << res.body;
    EXPECT_EQ(json::parse(events[0].data).at("params"),
              json::parse(R"({"progressToken":"p","progress":1.0})"));
    EXPECT_EQ(json::parse(events[1].data).at("params"),
              json::parse(R"({"progressToken":"p","progress":2.0,"total":5.0,"message":"half"})"));
    EXPECT_EQ(json::parse(events[2].data).at("id"), 7);

    const auto plain = post(req(8, "tools/call", {{"name", "quick"}}), id);
    events.clear();
    ASSERT_TRUE(reader.feed(plain.body, events));
    EXPECT_EQ(events.size(), 1u);  // no token, no progress
    EXPECT_EQ(mcp_protocol::event_text("a\nb"), "event: message\ndata: a\ndata: b\n\n");
}

// A call's result event is byte for byte what the general writer makes of the same message:
// sorted keys, escapes, numbers, texts that are not UTF-8 (replaced) and long texts.
TEST_F(McpSessions, TheResultEventIsTheGeneralWritersText) {
    const std::string id = open();
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        controls += static_cast<char>(c);
    controls += "\x7f\"\\/ \xe2\x80\xa8 \xf0\x9f\x98\x80";
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i) + " \"quoted\" \\ tab\there\r\n";
    seen.results = {
        json::object(),
        json::array(),
        json{{"content", json::array({{{"type", "text"}, {"text", big}}})}, {"isError", false}},
        json{{"zeta", 1}, {"alpha", -7}, {"mid", json::array({nullptr, true, false})}},
        json{{"text", controls}, {controls, "key with escapes"}},
        json{{"broken", "ok\xff then \xc3"}, {"surrogate", "\xed\xa0\x80"}},
        json{{"doubles", json::array({0.0, -0.5, 1.0, 3.14159, 1e300, 2.5e-8})},
             {"big", std::numeric_limits<std::uint64_t>::max()},
             {"small", std::numeric_limits<std::int64_t>::min()}},
        json{{"nested", {{"b", {{"d", json::array({json::object(), json::array()})}}}, {"a", ""}}}},
        json::binary({1, 2, 3}),
    };
    for (std::size_t i = 0; i < seen.results.size(); ++i) {
        const auto res = post(
            req(int(i) + 40, "tools/call", {{"name", "result"}, {"arguments", {{"index", i}}}}),
            id);
        ASSERT_EQ(res.status, 200u) << i;
        EXPECT_EQ(res.body, mcp_protocol::event_text(
                                mcp_protocol::result_text(json(int(i) + 40), seen.results[i])))
            << i;
    }
    // A text id, too.
    const auto named = post(json{{"jsonrpc", "2.0"},
                                 {"id", "call \"one\""},
                                 {"method", "tools/call"},
                                 {"params", {{"name", "result"}, {"arguments", {{"index", 3}}}}}}
                                .dump(),
                            id);
    EXPECT_EQ(named.body, mcp_protocol::event_text(
                              mcp_protocol::result_text(json("call \"one\""), seen.results[3])));
}

TEST_F(McpSessions, ARunningCallIsCancelledThreeWays) {
    const std::string id = open();
    std::stop_source connection;
    std::vector<std::thread> calls;
    calls.emplace_back([&] { post(req(10, "tools/call", {{"name", "wait"}}), id); });
    calls.emplace_back([&] {
        post(req(11, "tools/call", {{"name", "wait"}}), id, connection.get_token());
    });
    ASSERT_TRUE(wait_calls(2));
    EXPECT_EQ(
        post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":10}})",
             id)
            .status,
        202u);
    connection.request_stop();
    calls[0].join();
    calls[1].join();
    EXPECT_EQ(seen.cancelled, 2);

    calls.clear();
    calls.emplace_back([&] { post(req(12, "tools/call", {{"name", "wait"}}), id); });
    ASSERT_TRUE(wait_calls(3));
    EXPECT_EQ(sessions.handle({"DELETE", {{"Mcp-Session-Id", id}}, ""}).status, 200u);
    calls[0].join();
    EXPECT_EQ(seen.cancelled, 3);
}

TEST_F(McpSessions, TheLeastRecentlyUsedSessionIsDroppedAtTheBound) {
    const std::string a = open("a"), b = open("b"), c = open("c");
    EXPECT_EQ(post(req(2, "ping"), a).status, 200u);  // a is now the most recent
    const std::string d = open("d");
    EXPECT_EQ(sessions.count(), 3u);
    EXPECT_EQ(post(req(3, "ping"), b).status, 404u);
    EXPECT_EQ(post(req(3, "ping"), a).status, 200u);
    EXPECT_EQ(post(req(3, "ping"), c).status, 200u);
    EXPECT_EQ(post(req(3, "ping"), d).status, 200u);
    // A second "initialize" on a session replaces what the client said.
    post(req(4, "initialize", {{"clientInfo", {{"name", "again"}}}}), d);
    EXPECT_EQ(seen.last_client.at("clientInfo").at("name"), "again");
}

}  // namespace
}  // namespace klv::mcp_server
