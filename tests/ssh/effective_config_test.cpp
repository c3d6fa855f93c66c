// What the real client makes of the built options: `ssh -G` prints the effective settings, after
// its own parsing and token expansion, without connecting.

#include <gtest/gtest.h>

#include <map>

#include "ssh/args_fixture.hpp"
#include "support/process.hpp"

namespace klv {
namespace {

using test::key_server;

std::multimap<std::string, std::string> effective(const std::vector<std::string>& options,
                                                  const models::Server& server) {
    std::vector<std::string> argv{"/usr/bin/ssh", "-G", "-F", "/dev/null"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"-p", std::to_string(server.port), server.username + "@" + server.host});
    const auto r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::multimap<std::string, std::string> settings;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const auto end = r.out.find('\n', at);
        const auto line = r.out.substr(at, end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        const auto space = line.find(' ');
        settings.emplace(line.substr(0, space),
                         space == std::string::npos ? "" : line.substr(space + 1));
    }
    return settings;
}

std::vector<std::string> all(const std::multimap<std::string, std::string>& m,
                             const std::string& key) {
    std::vector<std::string> out;
    for (auto [it, end] = m.equal_range(key); it != end; ++it)
        out.push_back(it->second);
    return out;
}

class EffectiveConfig : public test::ArgsStore {};

TEST_F(EffectiveConfig, TheClientReadsTheOptionsAsMeant) {
    ssh_manager::testing::set_kex_algorithms(std::nullopt);  // the real client's list
    auto server = key_server("10.0.0.5", 2222);
    server.private_key_path = "/home/me/keys/id";
    server.ssh_options.legacy_algorithms = true;
    server.ssh_options.compression = true;
    server.ssh_options.env_vars = {{"A", "b c"}, {"B", "x"}};
    server.ssh_options.identity_agent = "/run/agent%i/sock";
    auto hop = key_server("bastion.example", 22, "jump");
    const ssh_manager::Route route{models::RouteHop::saved(hop)};

    auto options = ssh_manager::base_opts_for(server, route);
    ASSERT_TRUE(options) << options.error().display();
    ASSERT_TRUE(ssh_manager::push_key_args(server, *options));
    const auto s = effective(*options, server);

    const std::map<std::string, std::string> expected = {
        {"stricthostkeychecking", "true"},
        {"userknownhostsfile", (dir_.path() / "data%d" / "known_hosts").string()},
        {"globalknownhostsfile", "/dev/null"},
        {"updatehostkeys", "false"},
        {"checkhostip", "no"},
        {"hostkeyalias", "klv-route-46f85c687ff15c807914a51147fe57ec"},
        {"connecttimeout", "10"},
        {"serveraliveinterval", "15"},
        {"serveralivecountmax", "3"},
        {"compression", "yes"},
        {"identitiesonly", "yes"},
        {"identityagent", "/run/agent%i/sock"},
        {"port", "2222"},
        {"user", "deploy"},
        {"hostname", "10.0.0.5"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(all(s, key), std::vector<std::string>{value}) << key;
    // One pair per variable, the quoted value whole.
    EXPECT_EQ(all(s, "setenv"), (std::vector<std::string>{"A=b c", "B=x"}));
    const auto kex = all(s, "kexalgorithms");
    ASSERT_EQ(kex.size(), 1u);
    for (const char* sha1 : {"diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
                             "diffie-hellman-group1-sha1"})
        EXPECT_NE(kex[0].find(sha1), std::string::npos) << sha1;
    EXPECT_NE(all(s, "hostkeyalgorithms").at(0).find("ssh-rsa"), std::string::npos);
    const auto proxy = all(s, "proxycommand");
    ASSERT_EQ(proxy.size(), 1u);
    EXPECT_TRUE(proxy[0].starts_with("ssh -o StrictHostKeyChecking=yes")) << proxy[0];
    EXPECT_NE(proxy[0].find(" -W 10.0.0.5:2222 jump@bastion.example"), std::string::npos)
        << proxy[0];
}

// The options a caller adds after the base list (batch mode, a HostKeyAlias of its own) still
// take effect, since the base list never sets them, while a caller's second value for a base
// option is ignored: ssh keeps the first.
TEST_F(EffectiveConfig, CallersOptionsAfterTheBaseList) {
    auto server = key_server("10.0.0.5", 22);
    auto options = ssh_manager::base_opts_for(server, {});
    ASSERT_TRUE(options);
    options->insert(options->end(), {"-o", "BatchMode=yes", "-o", "HostKeyAlias=mosh-alias", "-o",
                                     "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR"});
    const auto s = effective(*options, server);
    EXPECT_EQ(all(s, "batchmode"), std::vector<std::string>{"yes"});
    EXPECT_EQ(all(s, "hostkeyalias"), std::vector<std::string>{"mosh-alias"});
    EXPECT_EQ(all(s, "stricthostkeychecking"), std::vector<std::string>{"true"});
    EXPECT_EQ(all(s, "loglevel"), std::vector<std::string>{"ERROR"});
}

}  // namespace
}  // namespace klv
