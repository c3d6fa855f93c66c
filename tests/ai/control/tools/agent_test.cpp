// The AI control server end to end: the SDK's own client over the real loopback endpoint, and the
// service gate in its order.

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/control/ai_world.hpp"
#include "ai/control/server.hpp"
#include "ai/control/tools/server.hpp"
#include "ai/control/tools/server_info.hpp"
#include "support/process.hpp"

namespace klv::test::ai {
namespace {

using nlohmann::json;

class Agent : public ControlTest {
  protected:
    void start(clock::Clock* clk = nullptr) {
        make(clk);
        std::weak_ptr<ai_control::AiControl> weak = control;
        control->set_mcp_service(
            ai_control::tools::mcp_service({.control = [weak] { return weak.lock(); },
                                            .started = {},
                                            .locked = [this] { return locked.load(); },
                                            .body = {}}));
        ASSERT_TRUE(control->configure(true, free_port()));
        ASSERT_TRUE(eventually([&] { return control->listening_port().has_value(); }));
    }
    // Runs the steps in one SDK client session; one JSON object per line answered.
    std::vector<json> agent(const std::vector<json>& steps) {
        std::string input;
        for (const auto& s : steps)
            input += s.dump() + "\n";
        const auto url = fmt::format("http://127.0.0.1:{}/mcp", *control->listening_port());
        ProcessOptions options;
        options.env["KLV_SDK_MODULES"] = std::string(KLV_SDK_MODULES);
        options.stdin_data = input;
        auto r =
            run_process({std::string(KLV_NODE), std::string(KLV_AGENT), url, token()}, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<json> lines;
        std::size_t start = 0;
        while (start < r.out.size()) {
            auto end = r.out.find('\n', start);
            if (end == std::string::npos) end = r.out.size();
            if (end > start) lines.push_back(json::parse(r.out.substr(start, end - start)));
            start = end + 1;
        }
        return lines;
    }
    static std::string text_of(const json& result) {
        return result.at("content").at(0).at("text").get<std::string>();
    }
    std::atomic<bool> locked{false};
};

TEST_F(Agent, TheSdkClientConnectsListsAndCalls) {
    start();
    const auto lines = agent({{{"op", "tools"}},
                              {{"op", "ping"}},
                              {{"op", "call"}, {"name", "format_disk"}},
                              {{"op", "call"},
                               {"name", "send_input"},
                               {"arguments", {{"session_id", "s1"}, {"text", "ls"}}}},
                              {{"op", "close"}}});
    ASSERT_EQ(lines.size(), 6u) << json(lines).dump();
    EXPECT_EQ(lines[0].at("event"), "connected");
    EXPECT_EQ(
        lines[0].at("server"),
        json::parse(R"({"name":"kelvantrim","title":"Kelvantrim AI Control","version":"0.8.0"})"));
    EXPECT_EQ(lines[0].at("instructions"), ai_control::tools::kInstructions);

    // The SDK checks every listed tool against its own schema before it hands the list on.
    ASSERT_EQ(lines[1].at("event"), "tools") << lines[1].dump();
    std::vector<std::string> names;
    for (const auto& t : lines[1].at("result").at("tools"))
        names.push_back(t.at("name"));
    EXPECT_EQ(names,
              (std::vector<std::string>{"list_servers", "list_sessions", "read_screen",
                                        "send_input", "open_ssh_session", "open_local_terminal",
                                        "run_command", "sftp_list", "close_session"}));
    EXPECT_EQ(lines[2].at("event"), "ping") << lines[2].dump();

    // A failed call is a result with the error flag, never a protocol error.
    ASSERT_EQ(lines[3].at("event"), "call") << lines[3].dump();
    EXPECT_EQ(lines[3].at("result").at("isError"), true);
    EXPECT_EQ(text_of(lines[3].at("result")), "Unknown tool: format_disk");
    ASSERT_EQ(lines[4].at("event"), "call") << lines[4].dump();
    EXPECT_EQ(text_of(lines[4].at("result")),
              "No terminal session \"s1\". Call list_sessions to see open sessions.");
    EXPECT_EQ(lines[5].at("event"), "closed");

    const auto monitor = control->monitor();
    ASSERT_TRUE(monitor.client);
    EXPECT_EQ(monitor.client->name, "Test Agent");
    EXPECT_EQ(monitor.client->version, "4.5.6");
    ASSERT_EQ(monitor.activity.size(), 2u);
    EXPECT_EQ(monitor.activity[0].summary,
              "Type into s1: ls \u2014 No terminal session \"s1\". Call list_sessions to see open "
              "sessions.");
    EXPECT_EQ(monitor.activity[0].session_id, std::optional<std::string>("s1"));
    EXPECT_EQ(monitor.activity[1].summary,
              "Unknown tool format_disk \u2014 Unknown tool: format_disk");
    EXPECT_EQ(monitor.activity[1].outcome, ai_control::monitor::Outcome::failed);
}

TEST_F(Agent, TheSdkClientHearsProgressWhileItsCallWaitsForTheOperator) {
    clock::testing::ManualClock manual;
    start(&manual);
    std::vector<json> lines;
    std::thread run([&] {
        lines = agent(
            {{{"op", "call"}, {"name", "list_sessions"}, {"progress", true}}, {{"op", "close"}}});
    });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    ASSERT_TRUE(manual.await_waiters(1));
    const auto parked = manual.waiters();
    manual.advance(std::chrono::seconds(10));
    manual.advance(std::chrono::seconds(10));
    const std::string id = control->approvals().pending().front().id;
    // Parked again once it has made the polls the moves passed, both reports among them.
    ASSERT_TRUE(manual.await_waiters(parked));
    ASSERT_TRUE(control->approvals().answer(id, {true, false}));
    run.join();
    ASSERT_EQ(lines.size(), 3u) << json(lines).dump();
    ASSERT_EQ(lines[1].at("event"), "call") << lines[1].dump();
    EXPECT_EQ(lines[1].at("result").at("isError"), false) << lines[1].dump();
    const json want =
        json::parse(R"([{"progress":1,"message":"Waiting for the operator's approval"},
                                     {"progress":2,"message":"Waiting for the operator's approval"}])");
    EXPECT_EQ(lines[1].at("progress"), want);
}

TEST_F(Agent, AWaitingCallDoesNotHoldUpTheOtherRequests) {
    make();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::weak_ptr<ai_control::AiControl> weak = control;
    control->set_mcp_service(ai_control::tools::mcp_service(
        {.control = [weak] { return weak.lock(); },
         .started = {},
         .locked = {},
         .body = [&](ai_control::tools::Call&,
                     const json&) -> std::optional<ai_control::tools::CallResult> {
             std::unique_lock hold(m);
             entered = true;
             cv.notify_all();
             cv.wait(hold, [&] { return release; });
             return ai_control::tools::CallResult("held and released");
         }}));
    ASSERT_TRUE(control->configure(true, free_port()));
    ASSERT_TRUE(eventually([&] { return control->listening_port().has_value(); }));
    const std::uint16_t port = *control->listening_port();
    auto post = [&](const std::string& body, const std::string& session) {
        std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() +
                        "\r\nContent-Type: application/json\r\nAccept: application/json, "
                        "text/event-stream\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
        if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\n";
        return http_exchange(port, r + "\r\n" + body);
    };
    auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", "");
    ASSERT_TRUE(init);
    const auto at = init->head.find("Mcp-Session-Id: ");
    ASSERT_NE(at, std::string::npos) << init->head;
    const std::string id = init->head.substr(at + 16, 43);

    std::optional<Reply> called;
    std::thread call([&] {
        called = post(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_sessions"}})",
            id);
    });
    {
        std::unique_lock hold(m);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(30), [&] { return entered; }));
    }
    auto ping = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", id);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    EXPECT_NE(ping->body.find(R"("result":{})"), std::string::npos) << ping->body;
    {
        std::lock_guard hold(m);
        release = true;
    }
    cv.notify_all();
    call.join();
    ASSERT_TRUE(called);
    EXPECT_TRUE(called->has_header("text/event-stream")) << called->head;
    EXPECT_NE(called->body.find("held and released"), std::string::npos) << called->body;
}

TEST_F(Agent, ProgressGoesOutAsItComesAndAClosedConnectionCancelsTheCall) {
    make();
    std::mutex m;
    std::condition_variable_any cv;
    int entered = 0;
    bool release = false, cancelled = false;
    std::weak_ptr<ai_control::AiControl> weak = control;
    control->set_mcp_service(ai_control::tools::mcp_service(
        {.control = [weak] { return weak.lock(); },
         .started = {},
         .locked = {},
         .body = [&](ai_control::tools::Call& c,
                     const json&) -> std::optional<ai_control::tools::CallResult> {
             if (c.progress) c.progress->send(1, std::nullopt, "first step");
             std::unique_lock hold(m);
             ++entered;
             cv.notify_all();
             cv.wait(hold, c.cancel, [&] { return release; });
             cancelled = c.cancel.stop_requested();
             cv.notify_all();
             return ai_control::tools::CallResult("done");
         },
         .state = {}}));
    ASSERT_TRUE(control->configure(true, free_port()));
    ASSERT_TRUE(eventually([&] { return control->listening_port().has_value(); }));
    const std::uint16_t port = *control->listening_port();
    auto request = [&](const std::string& body, const std::string& session) {
        std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() +
                        "\r\nContent-Type: application/json\r\nAccept: application/json, "
                        "text/event-stream\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
        if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\n";
        return r + "\r\n" + body;
    };
    auto init =
        http_exchange(port, request(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", ""));
    ASSERT_TRUE(init);
    const auto at = init->head.find("Mcp-Session-Id: ");
    ASSERT_NE(at, std::string::npos) << init->head;
    const std::string id = init->head.substr(at + 16, 43);
    const std::string call =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_sessions",)"
        R"("_meta":{"progressToken":"p1"}}})";

    // The progress arrives while the call still runs.
    const int fd = connect_to(port);
    send_all(fd, request(call, id));
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        return seen.find("first step") != std::string::npos;
    })) << seen;
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\"done\""), std::string::npos);
    {
        std::lock_guard hold(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        return seen.ends_with("0\r\n\r\n");
    })) << seen;
    EXPECT_NE(seen.find("done"), std::string::npos) << seen;
    EXPECT_FALSE(cancelled);
    // The connection carries the next request.
    send_all(fd, request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", id));
    auto ping = read_reply(fd);
    ::close(fd);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);

    // Closing the connection before the answer cancels the call.
    {
        std::lock_guard hold(m);
        release = false;
    }
    const int gone = connect_to(port);
    send_all(gone, request(call, id));
    {
        std::unique_lock hold(m);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(30), [&] { return entered == 2; }));
    }
    ::close(gone);
    {
        std::unique_lock hold(m);
        EXPECT_TRUE(cv.wait_for(hold, std::chrono::seconds(30), [&] { return cancelled; }));
    }
    // The call is over once its monitor line has gone out.
    EXPECT_TRUE(eventually([&] { return events.of("ai-control://activity").size() == 2; }));
}

// A same-user process that holds many half-sent requests without the token keeps nobody out:
// the SDK client connects, lists, pings and makes twenty calls at once beside it, all answered.
// Nor does the endpoint hold a descriptor for each of them, and it ends every one.
TEST_F(Agent, HeldHalfSentConnectionsDoNotKeepTheAgentOut) {
    start();
    const auto descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::size_t most = limit.rlim_cur > 600 ? (limit.rlim_cur - 400) / 2 : 100;
    const std::string no_session =
        "No terminal session \"s1\". Call list_sessions to see open sessions.";
    for (const std::size_t wanted : {std::size_t{200}, std::size_t{2000}}) {
        const std::size_t count = std::min(wanted, most);
        SCOPED_TRACE(count);
        const std::size_t before = descriptors();
        Flood flood(*control->listening_port(), count);
        ASSERT_EQ(flood.fds().size(), count);
        // The flood's own descriptors aside, the endpoint holds the newcomers' bound and the ones
        // handed to its thread at most.
        EXPECT_LE(descriptors() - before - count, 2 * ai_control::server::kMaxPending + 16);
        const auto lines = agent({{{"op", "tools"}},
                                  {{"op", "ping"}},
                                  {{"op", "storm"},
                                   {"name", "send_input"},
                                   {"arguments", {{"session_id", "s1"}, {"text", "ls"}}},
                                   {"count", 20}},
                                  {{"op", "close"}}});
        ASSERT_EQ(lines.size(), 5u) << json(lines).dump();
        EXPECT_EQ(lines[0].at("event"), "connected") << lines[0].dump();
        EXPECT_EQ(lines[1].at("event"), "tools") << lines[1].dump();
        EXPECT_EQ(lines[2].at("event"), "ping") << lines[2].dump();
        ASSERT_EQ(lines[3].at("event"), "storm") << lines[3].dump();
        EXPECT_EQ(lines[3].at("texts"), json(std::vector<std::string>(20, no_session)));
        EXPECT_EQ(lines[4].at("event"), "closed") << lines[4].dump();
        EXPECT_TRUE(eventually([&] { return flood.ended() == count; }, std::chrono::seconds(60)))
            << flood.ended() << " of " << count << " ended";
    }
}

TEST_F(Agent, TheGateRefusesInItsOrder) {
    make();
    struct Case {
        const char* name;
        bool started, locked, registered, enabled;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"starting", false, true, true, true, std::string(ai_control::tools::kStillStarting)},
             {"locked", true, true, true, true, std::string(ai_control::kLockedText)},
             {"no state", true, false, false, true, std::string(ai_control::tools::kStillStarting)},
             {"off", true, false, true, false, std::string(ai_control::kTurnedOffText)},
         }) {
        ai_control::AiControlServer server(
            {.control = [&]() { return c.registered ? control : nullptr; },
             .started = [&] { return c.started; },
             .locked = [&] { return c.locked; },
             .body = {}});
        const json answer = server.run("nope", json::object(), {}, {});
        EXPECT_EQ(answer.at("isError"), true) << c.name;
        EXPECT_EQ(answer.at("content").at(0).at("text"), c.text) << c.name;
    }
    // Past the bound a call is answered at once and leaves no monitor line.
    {
        ASSERT_TRUE(control->configure(true, free_port()));
        std::vector<ai_control::tools::CallSlot> held;
        while (auto slot = ai_control::tools::CallSlot::take())
            held.push_back(std::move(*slot));
        ai_control::AiControlServer server(
            {.control = [&] { return control; }, .started = {}, .locked = {}, .body = {}});
        const auto before = control->monitor().activity.size();
        const json refused = server.run("list_sessions", json::object(), {}, {});
        EXPECT_EQ(refused.at("content").at(0).at("text"), ai_control::tools::kTooManyCalls);
        EXPECT_EQ(control->monitor().activity.size(), before);
        held.clear();
        EXPECT_EQ(server.run("nope", json::object(), {}, {}).at("content").at(0).at("text"),
                  "Unknown tool: nope");
    }
    // Locking ends full access.
    control->set_full_access(true, std::nullopt);
    ai_control::AiControlServer server({.control = [&] { return control; },
                                        .started = {},
                                        .locked = [] { return true; },
                                        .body = {}});
    (void)server.run("list_servers", json::object(), {}, {});
    EXPECT_FALSE(control->approvals().full_access());
}

}  // namespace
}  // namespace klv::test::ai
