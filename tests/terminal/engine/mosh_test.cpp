// The Mosh road of PtyManager::spawn: the "--ssh=" text, the options a proxied or routed
// profile needs, the fall back to ssh, the missing client, and a real Mosh session on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "os/shell.hpp"
#include "ssh/auth_fixture.hpp"
#include "support/proxy_peers.hpp"
#include "terminal/engine/engine_fixture.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Sets an environment variable (or removes it) for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MoshSshText, QuotesOnlyTheArgumentsThatNeedIt) {
    struct Case {
        Strings args;
        std::string text;
    };
    const Case cases[] = {
        {{"ssh", "-p", "22", "-o", "ConnectTimeout=15"}, "ssh -p 22 -o ConnectTimeout=15"},
        {{"-o", "ProxyCommand=a \"b\" c\\d"}, "-o \"ProxyCommand=a \\\"b\\\" c\\\\d\""},
        {{"IdentityFile=/home/o'brien/key"}, "\"IdentityFile=/home/o'brien/key\""},
        {{"tab\there"}, "\"tab\there\""},
        {{"back\\slash"}, "\"back\\\\slash\""},
        {{"UserKnownHostsFile=/data%%d/known_hosts"}, "UserKnownHostsFile=/data%%d/known_hosts"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mosh_ssh_text(c.args), c.text);
    }
}

class MoshRoad : public test::AuthRun {
  protected:
    // A folder on PATH with an executable "mosh" in it (the road only looks it up).
    void fake_mosh_on_path() {
        const auto bin = dir_.path() / "bin";
        std::filesystem::create_directories(bin);
        test::write_file(bin / "mosh", "#!/bin/sh\nexit 0\n", 0755);
        path_.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    }
    std::optional<ScopedEnv> path_;
};

TEST_F(MoshRoad, ArgumentsForPlainProxiedAndRoutedProfiles) {
    fake_mosh_on_path();
    ssh_manager::testing::set_relay_executable("/opt/klv/relay");
    auto plain = test::key_server("web01.example", 2222, "deploy");
    plain.ssh_options.mosh = true;
    auto proxied = plain;
    proxied.ssh_options.proxy = models::SshProxy{models::ProxyKind::socks5, "10.0.0.5", 1080, {}};
    auto routed = plain;
    routed.route = {models::RouteHop::saved(test::key_server("bastion.example", 22, "hop"))};
    struct Case {
        std::string what;
        models::Server server;
        bool remote_ip_local;
        std::size_t aliases;  // HostKeyAlias options in the ssh text
    };
    const Case cases[] = {
        {"plain", plain, false, 0},
        {"behind a proxy", proxied, true, 1},
        {"behind a bastion", routed, true, 1},  // the route's own alias, no second one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = terminal_spawn_spec(c.server, false, std::nullopt, 80, 24);
        ASSERT_TRUE(spec) << spec.error().display();
        EXPECT_EQ(spec->program, (dir_.path() / "bin" / "mosh").string());
        ASSERT_GE(spec->args.size(), 3u);
        const auto& ssh = spec->args.front();
        EXPECT_TRUE(ssh.starts_with("--ssh=ssh -o StrictHostKeyChecking=yes")) << ssh;
        EXPECT_NE(ssh.find(" -p 2222"), std::string::npos) << ssh;
        std::size_t aliases = 0;
        for (auto at = ssh.find("HostKeyAlias="); at != std::string::npos;
             at = ssh.find("HostKeyAlias=", at + 1))
            ++aliases;
        EXPECT_EQ(aliases, c.aliases) << ssh;
        if (c.what == "behind a proxy") {
            EXPECT_NE(ssh.find("-o HostKeyAlias=[web01.example]:2222"), std::string::npos) << ssh;
        }
        Strings rest(spec->args.begin() + 1, spec->args.end());
        Strings expected{"--", "deploy@web01.example"};
        if (c.remote_ip_local) expected.insert(expected.begin(), "--experimental-remote-ip=local");
        EXPECT_EQ(rest, expected);
        EXPECT_EQ(spec->encoding, TerminalEncoding::utf_8);
    }
}

TEST_F(MoshRoad, LocaleEncodingAndTheFallBackToSsh) {
    fake_mosh_on_path();
    auto server = test::key_server();
    server.ssh_options.mosh = true;
    server.console_options.encoding = models::TerminalEncoding::windows_1252;
    {
        ScopedEnv all("LC_ALL", std::nullopt), ctype("LC_CTYPE", ""), lang("LANG", std::nullopt);
        auto spec = terminal_spawn_spec(server, false, std::nullopt, 80, 24);
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->env,
                  (std::vector<std::pair<std::string, std::string>>{{"LC_CTYPE", "C.UTF-8"}}));
        EXPECT_EQ(spec->encoding, TerminalEncoding::utf_8);
    }
    {
        ScopedEnv lang("LANG", "de_DE.UTF-8");
        auto spec = terminal_spawn_spec(server, false, std::nullopt, 80, 24);
        ASSERT_TRUE(spec);
        EXPECT_TRUE(spec->env.empty());
    }
    // A remote command goes through ssh, with the profile's encoding.
    auto spec = terminal_spawn_spec(server, false, "uptime", 80, 24);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->program, "ssh");
    EXPECT_EQ(spec->args.back(), "uptime");
    EXPECT_EQ(spec->encoding, TerminalEncoding::windows_1252);
}

TEST_F(MoshRoad, WithoutMoshOnPathTheStartFails) {
    const auto empty = dir_.path() / "empty";
    std::filesystem::create_directories(empty);
    ScopedEnv path("PATH", empty.string());
    auto server = test::key_server();
    server.ssh_options.mosh = true;
    PtyManager pty;
    auto capture = std::make_shared<test::Capture>();
    auto started = pty.spawn("m", server, false, std::nullopt, 80, 24, test::output_to(capture));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(),
              "Mosh is not installed on this computer (no mosh client on PATH). Install Mosh, or "
              "connect with SSH instead.");
    EXPECT_FALSE(pty.is_running("m"));
}

TEST_F(MoshRoad, ARealMoshSessionEchoesTypedInput) {
    if (!platform::find_in_path("mosh") || !platform::find_in_path("mosh-server"))
        GTEST_SKIP() << "mosh and mosh-server are not installed";
    test::Sshd sshd;
    auto server = trusted_key_server(sshd);
    server.ssh_options.mosh = true;
    PtyManager pty;
    auto capture = std::make_shared<test::Capture>();
    auto started = pty.spawn("mosh", server, false, std::nullopt, 80, 24, test::output_to(capture));
    ASSERT_TRUE(started) << started.error().display();
    // Typed until the remote shell runs it (Mosh drops nothing, but its shell starts late).
    ASSERT_TRUE(pty.write("mosh", "echo mosh-$((6*7))\r"));
    ASSERT_TRUE(capture->wait_for_text("mosh-42", 30s)) << capture->snapshot();
    ASSERT_TRUE(pty.write("mosh", "exit\r"));
    ASSERT_TRUE(capture->wait_for_exit(30s)) << capture->snapshot();
    EXPECT_EQ(*capture->exit, 0u) << capture->snapshot();
}

// A profile behind a SOCKS5 proxy: Mosh's ssh reaches the server through the relay and the real
// microsocks, and the UDP session goes to the address the name has here. With nothing listening
// on the proxy's port the same profile cannot start, so the proxy really is on the way.
TEST_F(MoshRoad, ARealMoshSessionBehindASocksProxyEchoesTypedInput) {
    if (!platform::find_in_path("mosh") || !platform::find_in_path("mosh-server"))
        GTEST_SKIP() << "mosh and mosh-server are not installed";
    ssh_manager::testing::set_relay_executable(KLV_EXE);
    test::Sshd sshd;
    struct Case {
        const char* what;
        bool proxy_runs;
    };
    const Case cases[] = {{"the proxy runs", true}, {"nothing listens on the proxy", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto socks_port = test::free_port();
        std::unique_ptr<test::Daemon> socks;
        if (c.proxy_runs) socks = test::start_microsocks(socks_port, false);
        auto server = trusted_key_server(sshd);
        server.ssh_options.mosh = true;
        server.ssh_options.proxy =
            models::SshProxy{models::ProxyKind::socks5, "127.0.0.1", socks_port, std::nullopt};

        auto spec = terminal_spawn_spec(server, false, std::nullopt, 80, 24);
        ASSERT_TRUE(spec) << spec.error().display();
        ASSERT_FALSE(spec->args.empty());
        EXPECT_NE(
            spec->args.front().find("-o HostKeyAlias=[127.0.0.1]:" + std::to_string(sshd.port())),
            std::string::npos)
            << spec->args.front();
        EXPECT_NE(std::find(spec->args.begin(), spec->args.end(), "--experimental-remote-ip=local"),
                  spec->args.end());

        PtyManager pty;
        auto capture = std::make_shared<test::Capture>();
        auto started =
            pty.spawn("mosh", server, false, std::nullopt, 80, 24, test::output_to(capture));
        ASSERT_TRUE(started) << started.error().display();
        if (!c.proxy_runs) {
            ASSERT_TRUE(capture->wait_for_exit(30s)) << capture->snapshot();
            EXPECT_NE(*capture->exit, 0u) << capture->snapshot();
            continue;
        }
        ASSERT_TRUE(pty.write("mosh", "echo proxied-$((6*7))\r"));
        ASSERT_TRUE(capture->wait_for_text("proxied-42", 30s)) << capture->snapshot();
        ASSERT_TRUE(pty.write("mosh", "exit\r"));
        ASSERT_TRUE(capture->wait_for_exit(30s)) << capture->snapshot();
        EXPECT_EQ(*capture->exit, 0u) << capture->snapshot();
    }
}

}  // namespace
}  // namespace klv
