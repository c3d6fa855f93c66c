// tunnel_test: the plan and the server script's reader, then both ends of saved tunnels tested
// through the dispatcher against a loopback sshd (its session PATH with bash and timeout, only
// nc, or neither; a ForceCommand that prints a banner first) and real tunnels.

#include <gtest/gtest.h>

#include "network/listeners.hpp"
#include "store/redaction/redaction.hpp"
#include "support/org_policy.hpp"
#include "tunnels/check.hpp"
#include "tunnels/commands/tunnel_world.hpp"

namespace klv::test {
namespace {

using json = nlohmann::json;
using tunnel_check::Probe;
using tunnel_check::Side;
using tunnel_check::State;

models::Tunnel tunnel_of(std::string type, std::optional<std::string> local_host,
                         std::optional<std::string> remote_host,
                         std::optional<std::uint16_t> remote_port) {
    return {"t",
            "s",
            std::move(type),
            std::move(local_host),
            8080,
            std::move(remote_host),
            remote_port,
            "stopped",
            ""};
}

TEST(TunnelCheckPlan, EndsBySideAndHost) {
    struct Case {
        models::Tunnel tunnel;
        tunnel_check::TunnelTestPlan plan;
    };
    const Case cases[] = {
        {tunnel_of("dynamic", std::nullopt, std::nullopt, std::nullopt),
         {{"127.0.0.1", 8080, Side::local}, std::nullopt}},
        {tunnel_of("local", "0.0.0.0", "db.internal", 5432),
         {{"127.0.0.1", 8080, Side::local}, Probe{"db.internal", 5432, Side::server}}},
        {tunnel_of("local", "[::1]", "[::1]", 22),
         {{"::1", 8080, Side::local}, Probe{"::1", 22, Side::server}}},
        {tunnel_of("remote", "::", "10.0.0.1", 80),
         {{"::1", 8080, Side::server}, Probe{"10.0.0.1", 80, Side::local}}},
        {tunnel_of("local", " ", "bad host", std::nullopt),
         {{"127.0.0.1", 8080, Side::local}, Probe{"127.0.0.1", 0, Side::server}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tunnel.type + " " + c.tunnel.remote_host.value_or("-"));
        EXPECT_EQ(tunnel_check::plan(c.tunnel), c.plan);
    }
    EXPECT_EQ((Probe{"::1", 22, Side::server}).endpoint(), "[::1]:22");
    EXPECT_EQ((Probe{"db", 5432, Side::local}).endpoint(), "db:5432");
}

TEST(TunnelCheckPlan, TheServerRunIsReadFromItsLastProbeLine) {
    const Probe probe{"::1", 22, Side::server};
    struct Case {
        const char* what;
        std::string out, err;
        bool interrupted;
        State state;
        std::optional<std::string> method, error;
    };
    const Case cases[] = {
        {"bash", "klv-tcp ok bash\n", "", false, State::ok, "bash", std::nullopt},
        {"nc fails", "  klv-tcp failed nc  \r\n", "", false, State::failed, "nc", std::nullopt},
        {"banner first", "klv-tcp failed banner\nklv-tcp ok nc\n", "", false, State::ok, "nc",
         std::nullopt},
        {"neither", "klv-tcp cannot_test\n", "", false, State::cannot_test, std::nullopt,
         std::string(tunnel_check::kNoProbeTool)},
        {"bare label", "klv-tcp", "", false, State::cannot_test, std::nullopt,
         std::string(tunnel_check::kNoProbeTool)},
        {"cut short", "", "x\n", true, State::cannot_test, std::nullopt, "timed out"},
        {"ssh's last line", "motd\n", "warn\n  Permission denied  \n\n", false, State::cannot_test,
         std::nullopt, "Permission denied"},
        {"nothing", "", "", false, State::cannot_test, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto check = tunnel_check::read_server_run(probe, c.out, c.err, c.interrupted);
        EXPECT_EQ(check.state, c.state);
        EXPECT_EQ(check.side, Side::server);
        EXPECT_EQ(check.endpoint, "[::1]:22");
        EXPECT_EQ(check.method, c.method);
        EXPECT_EQ(check.error, c.error);
        EXPECT_EQ(check.latency_ms, std::nullopt);
    }
    const auto script = tunnel_check::server_script("it's", 5432);
    EXPECT_TRUE(script.starts_with("h='it'\\''s'; p=5432\n"));
    EXPECT_TRUE(script.ends_with("  echo \"klv-tcp cannot_test\"\nfi"));
}

TEST(TunnelCheckPlan, ErrorsAreRedacted) {
    redaction::testing::reset();
    redaction::register_secret("hunter2-very-secret");
    const auto check = tunnel_check::TunnelCheck{}.with_error("ssh: hunter2-very-secret refused");
    ASSERT_TRUE(check.error);
    EXPECT_EQ(check.error->find("hunter2-very-secret"), std::string::npos) << *check.error;
    EXPECT_EQ(check.with_error(std::nullopt).error, std::nullopt);
    redaction::testing::reset();
}

class TunnelTest : public TunnelWorld {
  protected:
    // A server whose sessions see `path` (the sshd's default when none), saved as `id`.
    Sshd& server(const std::string& id, std::optional<std::string> path = std::nullopt,
                 std::vector<std::string> more = {}) {
        // A HOME of the test's: no start-up file of this machine's account runs in its shells.
        SshdOptions options;
        options.extra_config.push_back("SetEnv HOME=" + home_.path().string() +
                                       (path ? " PATH=" + *path : ""));
        for (auto& line : more)
            options.extra_config.push_back(std::move(line));
        servers_.push_back(std::make_unique<Sshd>(std::move(options)));
        std::vector<const Sshd*> all;
        for (const auto& s : servers_)
            all.push_back(s.get());
        trust(all);
        add_server(id, *servers_.back());
        return *servers_.back();
    }
    std::string tools_only(const std::vector<std::string>& tools) {
        auto dir = std::make_unique<TempDir>();
        for (const auto& tool : tools)
            for (const char* base : {"/usr/bin", "/bin"})
                if (std::filesystem::exists(std::filesystem::path(base) / tool)) {
                    std::filesystem::create_symlink(std::filesystem::path(base) / tool,
                                                    dir->path() / tool);
                    break;
                }
        folders_.push_back(std::move(dir));
        return folders_.back()->path().string();
    }
    void plant(const std::string& id, const std::string& server, const std::string& type,
               std::uint16_t local_port, const std::string& remote_host,
               std::uint16_t remote_port) {
        exec(fmt::format(
            "INSERT INTO tunnels (id, server_id, type, local_host, local_port, "
            "remote_host, remote_port, status, created_at, sort_order) VALUES "
            "('{}', '{}', '{}', NULL, {}, {}, {}, 'stopped', "
            "'2025-01-01T00:00:00+00:00', 0)",
            id, server, type, local_port, remote_host.empty() ? "NULL" : "'" + remote_host + "'",
            remote_port == 0 ? "NULL" : std::to_string(remote_port)));
    }
    Answer test(const std::string& id) { return call("tunnel_test", {{"id", id}}); }

    TempDir home_;
    std::vector<std::unique_ptr<Sshd>> servers_;
    std::vector<std::unique_ptr<TempDir>> folders_;
};

json check(const std::string& state, const std::string& side, const std::string& endpoint,
           json method = nullptr, json error = nullptr) {
    return {{"state", state},   {"side", side},          {"endpoint", endpoint},
            {"method", method}, {"latency_ms", nullptr}, {"error", error}};
}

TEST_F(TunnelTest, StoppedTunnelsContactOnlyTheSideTheyNeed) {
    serve_tunnels();
    TcpPeer echo;
    // "ghost" names no saved server: loading it would fail the command.
    plant("dyn", "ghost", "dynamic", 1080, "", 0);
    const auto dynamic = test("dyn");
    ASSERT_TRUE(dynamic.ok) << dynamic.text;
    EXPECT_EQ(dynamic.value, json({{"listener", check("not_running", "local", "127.0.0.1:1080")},
                                   {"target", check("not_applicable", "server", "")}}));
    EXPECT_EQ(dynamic.text.find("\"listener\":{\"state\""), 1u) << "keys in their order";

    plant("rem", "ghost", "remote", 9000, "127.0.0.1", echo.port());
    const auto remote = test("rem");
    ASSERT_TRUE(remote.ok) << remote.text;
    EXPECT_EQ(remote.value["listener"], check("not_running", "server", "127.0.0.1:9000"));
    EXPECT_EQ(remote.value["target"]["state"], "ok");
    EXPECT_EQ(remote.value["target"]["side"], "local");
    EXPECT_TRUE(remote.value["target"]["latency_ms"].is_number_unsigned());

    const auto closed = free_port();
    plant("rem-closed", "ghost", "remote", 9001, "127.0.0.1", closed);
    EXPECT_EQ(test("rem-closed").value["target"],
              check("failed", "local", "127.0.0.1:" + std::to_string(closed), nullptr,
                    "Connection refused"));

    const auto gone = test("nope");
    EXPECT_EQ(gone.field(), "id");
    EXPECT_EQ(gone.message(), "this tunnel no longer exists");
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST_F(TunnelTest, ARunningLocalTunnelAtBothEnds) {
    server("srv");
    serve_tunnels();
    TcpPeer echo;
    const auto port = free_port();
    auto started =
        call("tunnel_start", {{"tunnel", tunnel_json("fwd", "srv", "local", port, echo.port())}});
    ASSERT_TRUE(started.ok) << started.text;
    const auto tested = test("fwd");
    ASSERT_TRUE(tested.ok) << tested.text;
    const auto& listener = tested.value["listener"];
    EXPECT_EQ(listener["state"], "ok");
    EXPECT_EQ(listener["endpoint"], "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(listener["latency_ms"].is_number_unsigned());
    EXPECT_TRUE(listener["method"].is_null());
    EXPECT_EQ(tested.value["target"],
              check("ok", "server", "127.0.0.1:" + std::to_string(echo.port()), "bash"));
    ASSERT_TRUE(call("tunnel_stop", {{"id", "fwd"}}).ok);
    EXPECT_EQ(test("fwd").value["listener"]["state"], "not_running");
}

TEST_F(TunnelTest, TheServerSideByTheToolsItHas) {
    TcpPeer echo;
    const std::string wrapper = (dir_ / "banner.sh").string();
    write_file(
        wrapper,
        "#!/bin/sh\necho 'klv-tcp failed banner'\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
        0755);
    server("bash", tools_only({"bash", "timeout"}));
    server("nc", tools_only({"nc"}));
    server("neither", tools_only({"uname"}));
    server("banner", std::nullopt, {"ForceCommand " + wrapper});
    serve_tunnels();
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    struct Case {
        std::string server;
        json expected;
    };
    const Case cases[] = {
        {"bash", check("ok", "server", target, "bash")},
        {"nc", check("ok", "server", target, "nc")},
        {"neither", check("cannot_test", "server", target, nullptr,
                          "neither bash nor nc is installed on the server")},
        {"banner", check("ok", "server", target, "bash")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        plant("t-" + c.server, c.server, "local", 7000, "127.0.0.1", echo.port());
        const auto tested = test("t-" + c.server);
        ASSERT_TRUE(tested.ok) << tested.text;
        EXPECT_EQ(tested.value["target"], c.expected);
    }

    Listener v6(false, true);
    plant("v6", "bash", "local", 7001, "::1", v6.port());
    EXPECT_EQ(test("v6").value["target"],
              check("ok", "server", "[::1]:" + std::to_string(v6.port()), "bash"));
}

TEST_F(TunnelTest, AnOptionLikeTargetRunsNoSsh) {
    // Nothing listens on this server's port: an ssh run would fail with ssh's own words.
    add_server("down", free_port(), "nobody", {});
    serve_tunnels();
    plant("dash", "down", "local", 7002, "-oProxyCommand=x", 22);
    const auto tested = test("dash");
    ASSERT_TRUE(tested.ok) << tested.text;
    EXPECT_EQ(tested.value["target"], check("cannot_test", "server", "-oProxyCommand=x:22", nullptr,
                                            "not a valid host name"));
}

TEST_F(TunnelTest, ADeniedServerIsAudited) {
    server("srv");
    serve_tunnels();
    plant("fwd", "srv", "local", 7003, "127.0.0.1", 22);
    OrgPolicy org;
    {
        auto db = state->db.lock();
        org.apply(*db, {{"tunnels.local", false}}, "member");
    }
    const auto denied = test("fwd");
    EXPECT_EQ(denied.code(), "policy.denied");
    std::vector<std::string> details;
    for (const auto& row : audit_rows(*state))
        if (row.action == "remote.run")
            details.push_back(row.outcome + " " + row.detail.value_or(""));
    EXPECT_EQ(details, std::vector<std::string>{"denied tunnel test \u00b7 policy tunnels.local"});
}

}  // namespace
}  // namespace klv::test
