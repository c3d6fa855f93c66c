// Connections to real MCP servers: server-everything over standard I/O and streamable HTTP, and
// the small servers of peers/ for the process, header, token, time-out and close rules.
#include <gtest/gtest.h>

#include <regex>

#include <openssl/pem.h>

#include <fcntl.h>

#include "ai/mcp/secrets.hpp"
#include "ai/mcp/session.hpp"
#include "mcp_world.hpp"
#include "os/process_group.hpp"
#include "support/test_ca.hpp"

namespace klv::test {
namespace {

using Clock = std::chrono::steady_clock;
using mcp_client::McpSecrets;
using nlohmann::json;

class McpConnection : public McpDataTest {
  protected:
    // The report of echo.mjs over a connected session.
    json report(mcp_client::McpClientSession& session) {
        auto answer =
            session.request("tools/call", {{"name", "report"}, {"arguments", json::object()}},
                            Clock::now() + std::chrono::seconds(30));
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().description);
        if (!answer) return {};
        return json::parse((*answer)["content"][0]["text"].get<std::string>());
    }
    std::unique_ptr<mcp_client::McpClientSession> open(const mcp_client::McpServerProfile& p,
                                                       const McpSecrets& s = {}) {
        auto session = mcp_client::connect(p, s);
        EXPECT_TRUE(session) << (session ? "" : session.error().message());
        return session ? std::move(*session) : nullptr;
    }
};

TEST_F(McpConnection, ConnectsToServerEverythingOverBothTransports) {
    HttpPeer http({everything(), "streamableHttp"}, {}, true);
    for (const auto& profile : {stdio_profile("everything", {everything(), "stdio"}),
                                http_profile("everything", http.url())}) {
        SCOPED_TRACE(profile.url.value_or("stdio"));
        auto session = open(profile);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->protocol_version(), "2025-11-25");
        auto handshake = session->take_handshake();
        ASSERT_TRUE(handshake);
        EXPECT_EQ((*handshake)["serverInfo"]["name"], "mcp-servers/everything");
        auto echo =
            session->request("tools/call", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}},
                             Clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(echo) << echo.error().description;
        EXPECT_EQ((*echo)["content"][0]["text"], "Echo: hi");
        mcp_client::close_service(std::move(session));
    }
    EXPECT_TRUE(mcp_client::testing::live_children().empty());
}

TEST_F(McpConnection, HttpSendsTheSessionAndVersionOnLaterRequests) {
    for (const char* json_response : {"0", "1"}) {
        SCOPED_TRACE(json_response);
        HttpPeer peer({"echo.mjs", "http"}, {{"JSON_RESPONSE", json_response}});
        auto session = open(http_profile("echo", peer.url()));
        ASSERT_TRUE(session);
        const auto requests = report(*session)["requests"];
        ASSERT_GE(requests.size(), 3u);  // initialize, initialized, the call
        EXPECT_FALSE(requests[0]["headers"].contains("mcp-session-id"));
        EXPECT_EQ(requests[0]["headers"]["accept"], "application/json, text/event-stream");
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_TRUE(requests[i]["headers"].contains("mcp-session-id")) << i;
            EXPECT_EQ(requests[i]["headers"]["mcp-protocol-version"], "2025-11-25") << i;
        }
        mcp_client::close_service(std::move(session));
    }
}

TEST_F(McpConnection, AServerWithoutDiscoverConnectsAtOnce) {
    mcp_client::testing::set_limits({.connect = std::chrono::seconds(20)});
    const auto start = Clock::now();
    auto session = open(stdio_profile("no discover", {(peers() / "no_discover.mjs").string()}));
    ASSERT_TRUE(session);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    mcp_client::close_service(std::move(session));
}

TEST_F(McpConnection, TheChildGetsItsProgramArgumentsFolderAndEnvironment) {
    const auto marker = dir_ / "marker-file";
    write_file(marker, "x", 0600);
    const int leaked = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    const std::vector<std::string> odd = {"two words", "$HOME", "a;b|c", "'\"", "*"};
    std::vector<std::string> args{(peers() / "echo.mjs").string()};
    args.insert(args.end(), odd.begin(), odd.end());
    auto p = stdio_profile("echo", args);
    p.cwd = dir_.path().string();
    McpSecrets s;
    s.env = {{"PATH", "/opt/only-for-the-child"}, {"KLV_MCP_EXTRA", "extra"}};
    auto session = open(p, s);
    ASSERT_TRUE(session);
    const auto r = report(*session);
    ::close(leaked);
    EXPECT_EQ(r["argv"], json(odd));
    EXPECT_EQ(r["cwd"], dir_.path().string());
    EXPECT_EQ(r["env"]["PATH"], "/opt/only-for-the-child");
    EXPECT_EQ(r["env"]["KLV_MCP_EXTRA"], "extra");
    EXPECT_EQ(r["env"]["HOME"], std::getenv("HOME"));
    EXPECT_NE(std::string(std::getenv("PATH")), "/opt/only-for-the-child");
    for (const auto& [fd, target] : r["fds"].items())
        EXPECT_NE(target, marker.string()) << "descriptor " << fd << " reached the child";
    mcp_client::close_service(std::move(session));

    // With no variables the child sees exactly the application's environment, and without a
    // folder it starts in the application's.
    auto plain = open(stdio_profile("echo", {(peers() / "echo.mjs").string()}));
    ASSERT_TRUE(plain);
    const auto r2 = report(*plain);
    json mine = json::object();
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        mine[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Beside it, only the marker that finds what the server starts outside its group.
    json seen = r2["env"];
    ASSERT_TRUE(seen.contains("KLV_MCP_TREE"));
    EXPECT_TRUE(
        std::regex_match(seen["KLV_MCP_TREE"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    seen.erase("KLV_MCP_TREE");
    EXPECT_EQ(seen, mine);
    EXPECT_EQ(r2["cwd"], std::filesystem::current_path().string());
    mcp_client::close_service(std::move(plain));
}

TEST_F(McpConnection, ABareCommandIsLookedUpInTheChildsPath) {
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(node(), bin / "klv-node-alias");
    auto p = stdio_profile("alias", {(peers() / "echo.mjs").string()});
    p.command = "klv-node-alias";
    McpSecrets s;
    s.env = {{"PATH", bin.string()}};
    auto session = open(p, s);
    ASSERT_TRUE(session);
    mcp_client::close_service(std::move(session));

    p.command = "klv-no-such-program";
    const auto start = Clock::now();
    auto missing = mcp_client::connect(p, s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "remote.operation_failed");
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(McpConnection, ASilentServerTimesOutAndLeavesNoProcess) {
    mcp_client::testing::set_limits({.connect = std::chrono::milliseconds(800)});
    const auto pid_file = dir_ / "grandchild.pid";
    auto p = stdio_profile("silent", {(peers() / "silent.sh").string(), pid_file.string()});
    p.command = "/bin/sh";
    const auto start = Clock::now();
    auto session = mcp_client::connect(p, {});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "MCP connection timed out");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_TRUE(mcp_client::testing::live_children().empty());
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    const int grandchild = std::stoi(read_file(pid_file));
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }))
        << "the server's own child outlived it";
}

TEST_F(McpConnection, HeadersAreCheckedFoldedAndSent) {
    HttpPeer peer({"echo.mjs", "http"});
    auto p = http_profile("echo", peer.url());
    McpSecrets bad_name;
    bad_name.headers = {{"X A", "v"}};
    auto refused = mcp_client::connect(p, bad_name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid HTTP header name: X A");
    McpSecrets bad_value;
    bad_value.headers = {{"X-B", "secret-\nvalue"}};
    auto refused_value = mcp_client::connect(p, bad_value);
    ASSERT_FALSE(refused_value);
    EXPECT_EQ(refused_value.error().message(), "invalid HTTP header value");
    EXPECT_EQ(refused_value.error().context().at("field"), "headers");

    McpSecrets s;
    s.headers = {{"X-Api", "upper-value"}, {"x-api", "lower-value"}};
    s.bearer_token = "loopback-token-1";
    auto session = open(p, s);
    ASSERT_TRUE(session);
    const auto headers = report(*session)["requests"][0]["headers"];
    EXPECT_EQ(headers["x-api"], "lower-value");
    EXPECT_EQ(headers["authorization"], "Bearer loopback-token-1");
    mcp_client::close_service(std::move(session));
}

TEST_F(McpConnection, TheTokenGoesOverVerifiedHttps) {
    TestCa ca;
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return text;
    };
    write_file(dir_ / "cert.pem", pem([&](BIO* b) { PEM_write_bio_X509(b, ca.leaf_cert()); }),
               0600);
    write_file(dir_ / "key.pem", pem([&](BIO* b) {
                   PEM_write_bio_PrivateKey(b, ca.leaf_key(), nullptr, nullptr, 0, nullptr,
                                            nullptr);
               }),
               0600);
    HttpPeer peer({"echo.mjs", "https"},
                  {{"CERT", (dir_ / "cert.pem").string()}, {"KEY", (dir_ / "key.pem").string()}});
    TrustedRoots roots(ca.ca_pem());
    McpSecrets s;
    s.bearer_token = "https-token-1";
    auto session = open(http_profile("echo", peer.url("https")), s);
    ASSERT_TRUE(session);
    EXPECT_EQ(report(*session)["requests"][0]["headers"]["authorization"], "Bearer https-token-1");
    mcp_client::close_service(std::move(session));
}

// A helper the server starts in a session of its own (setsid()) ends with it: at close, whether
// the server then ends by itself or must be killed, and at the application's exit; so does a
// daemon whose parent ended at once and which dropped the whole environment, also when the
// server itself is killed first and what it left running goes to init.
TEST_F(McpConnection, WhatTheServerStartsInASessionOfItsOwnEndsWithIt) {
    struct Case {
        const char* name;
        const char* mode;
        std::vector<std::string> extra;
        bool at_exit;
        bool server_killed = false;  // after one more request, before the close
    };
    const Case cases[] = {
        {"ends-by-itself", "--detached-grandchild", {}, false},
        {"stubborn", "--detached-grandchild", {"--ignore-term"}, false},
        {"at-exit", "--detached-grandchild", {}, true},
        {"daemon-at-close", "--double-forked-grandchild", {}, false},
        {"stubborn-daemon-at-close", "--double-forked-grandchild", {"--ignore-term"}, false},
        {"daemon-at-exit", "--double-forked-grandchild", {}, true},
        {"daemon-of-a-killed-server", "--double-forked-grandchild", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid_file = dir_ / (std::string(c.name) + ".pid");
        std::vector<std::string> args{(peers() / "echo.mjs").string(), c.mode, pid_file.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto session = open(stdio_profile(c.name, args));
        ASSERT_TRUE(session);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
        int helper = 0;
        ASSERT_TRUE(eventually([&] {
            helper = std::atoi(read_file(pid_file).c_str());
            return helper > 0;
        }));
        ASSERT_TRUE(process_alive(helper));
        if (c.server_killed) {
            ASSERT_TRUE(
                session->request("tools/list", nullptr, Clock::now() + std::chrono::seconds(30)));
            const int server = mcp_client::testing::live_children().at(0);
            ::kill(server, SIGKILL);
            // Until the server has handed the daemon on, a walk from it would still find it.
            const auto parent_of = [](int pid) {
                const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                return std::atoi(stat.c_str() + stat.rfind(')') + 4);
            };
            ASSERT_TRUE(
                eventually([&] { return !process_alive(server) && parent_of(helper) != server; }));
            EXPECT_TRUE(process_alive(helper)) << "the server's end alone leaves it running";
        }
        if (c.at_exit) {
            child_cancel::cancel_all();
            EXPECT_TRUE(eventually([&] { return !process_alive(helper); }));
            mcp_client::close_service(std::move(session));
            child_cancel::testing::reset();
        } else {
            mcp_client::close_service(std::move(session));
            EXPECT_TRUE(eventually([&] { return !process_alive(helper); }));
        }
        if (process_alive(helper)) ::kill(helper, SIGKILL);
    }
    EXPECT_TRUE(mcp_client::testing::live_children().empty());
}

TEST_F(McpConnection, CloseEndsEveryKindOfServerInTime) {
    // A server that ignores SIGTERM is killed within the close limit.
    auto stubborn =
        open(stdio_profile("stubborn", {(peers() / "echo.mjs").string(), "--ignore-term"}));
    ASSERT_TRUE(stubborn);
    const int pid = mcp_client::testing::live_children().at(0);
    auto start = Clock::now();
    mcp_client::close_service(std::move(stubborn));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
    EXPECT_FALSE(process_alive(pid));

    // A server that already ended closes at once.
    auto ended = open(stdio_profile("ended", {(peers() / "echo.mjs").string()}));
    ASSERT_TRUE(ended);
    const int ended_pid = mcp_client::testing::live_children().at(0);
    ::kill(ended_pid, SIGKILL);
    auto after = ended->request("tools/list", nullptr, Clock::now() + std::chrono::seconds(30));
    ASSERT_FALSE(after);
    EXPECT_FALSE(after.error().timed_out);
    start = Clock::now();
    mcp_client::close_service(std::move(ended));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

    // The application's exit ends a live session's server.
    auto live = open(stdio_profile("live", {(peers() / "echo.mjs").string()}));
    ASSERT_TRUE(live);
    const int live_pid = mcp_client::testing::live_children().at(0);
    child_cancel::cancel_all();
    EXPECT_TRUE(eventually([&] { return !process_alive(live_pid); }));
    mcp_client::close_service(std::move(live));
    child_cancel::testing::reset();
    EXPECT_TRUE(mcp_client::testing::live_children().empty());
}

}  // namespace
}  // namespace klv::test
