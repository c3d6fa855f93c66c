// The argument lists of the ssh builders, row by row against lists written out by hand, and the
// refusals that keep outside text from becoming options or expansions.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "base/utf8.hpp"
#include "inventory/host_identity/target.hpp"
#include "inventory/route.hpp"
#include "ssh/args_fixture.hpp"
#include "ssh/remote_guard.hpp"
#include "ssh/route_proxy.hpp"
#include "support/process.hpp"

namespace klv {
namespace {

using ssh_manager::RunMode;
using test::cat;
using test::key_server;
using test::password_server;
using Args = std::vector<std::string>;

class Builders : public test::ArgsStore {};

// ---- base_opts_for --------------------------------------------------------------------------

TEST_F(Builders, BaseOptionsFollowTheProfile) {
    const Args tail_15 = {"-o", "ConnectTimeout=10",    "-o", "ServerAliveInterval=15",
                          "-o", "ServerAliveCountMax=3"};
    const Args all_kex = {"curve25519-sha256", "diffie-hellman-group14-sha1",
                          "diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1"};
    struct Case {
        const char* what;
        std::function<void(models::SshOptions&)> edit;
        Args kex;  // what the local client lists
        Args after_strict;
    };
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, all_kex, tail_15},
        {"keep-alive given",
         [](auto& o) { o.keepalive_secs = 42; },
         all_kex,
         {"-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=42", "-o",
          "ServerAliveCountMax=3"}},
        {"legacy, client has all three", [](auto& o) { o.legacy_algorithms = true; }, all_kex,
         cat(tail_15,
             {"-o",
              "KexAlgorithms=+diffie-hellman-group14-sha1,diffie-hellman-group-exchange-"
              "sha1,diffie-hellman-group1-sha1",
              "-o", "HostKeyAlgorithms=+ssh-rsa", "-o", "PubkeyAcceptedKeyTypes=+ssh-rsa"})},
        {"legacy, client has one",
         [](auto& o) { o.legacy_algorithms = true; },
         {"curve25519-sha256", "diffie-hellman-group-exchange-sha1"},
         cat(tail_15, {"-o", "KexAlgorithms=+diffie-hellman-group-exchange-sha1", "-o",
                       "HostKeyAlgorithms=+ssh-rsa", "-o", "PubkeyAcceptedKeyTypes=+ssh-rsa"})},
        {"legacy, client has none",
         [](auto& o) { o.legacy_algorithms = true; },
         {"curve25519-sha256"},
         cat(tail_15,
             {"-o", "HostKeyAlgorithms=+ssh-rsa", "-o", "PubkeyAcceptedKeyTypes=+ssh-rsa"})},
        {"legacy, ssh could not be run",
         [](auto& o) { o.legacy_algorithms = true; },
         {},
         cat(tail_15,
             {"-o", "HostKeyAlgorithms=+ssh-rsa", "-o", "PubkeyAcceptedKeyTypes=+ssh-rsa"})},
        {"compression", [](auto& o) { o.compression = true; }, all_kex,
         cat(tail_15, {"-o", "Compression=yes"})},
        {"environment, a value with a space quoted as a whole pair",
         [](auto& o) {
             o.env_vars = {{"A", "b c"}, {"LANG", "C.UTF-8"}, {"EMPTY", ""}};
         },
         all_kex, cat(tail_15, {"-o", "SetEnv=\"A=b c\" LANG=C.UTF-8 EMPTY="})},
        {"everything in its place",
         [](auto& o) {
             o.keepalive_secs = 5;
             o.legacy_algorithms = true;
             o.compression = true;
             o.env_vars = {{"X", "1"}};
         },
         {"diffie-hellman-group1-sha1"},
         {"-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3",
          "-o", "KexAlgorithms=+diffie-hellman-group1-sha1", "-o", "HostKeyAlgorithms=+ssh-rsa",
          "-o", "PubkeyAcceptedKeyTypes=+ssh-rsa", "-o", "Compression=yes", "-o", "SetEnv=X=1"}},
        {"agent forwarding and X11 are not base options",
         [](auto& o) {
             o.forward_agent = true;
             o.forward_x11 = models::X11Forwarding::trusted;
         },
         all_kex, tail_15},
    };
    for (const auto& c : cases) {
        ssh_manager::testing::set_kex_algorithms(c.kex);
        auto server = key_server();
        c.edit(server.ssh_options);
        const auto got = ssh_manager::base_opts_for(server, {});
        ASSERT_TRUE(got) << c.what << ": " << got.error().display();
        EXPECT_EQ(*got, cat(strict(), c.after_strict)) << c.what;
    }
}

TEST_F(Builders, AProxyWithoutRouteBecomesTheRelayCommandWithPercentDoubled) {
    ssh_manager::testing::set_relay_executable("/opt/k%v/kelvantrim");
    auto server = key_server("10.0.0.5", 2222);
    server.ssh_options.proxy = models::SshProxy{models::ProxyKind::socks5, "127.0.0.1", 1080, "al"};
    const auto got = ssh_manager::base_opts_for(server, {});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, cat(strict(), {"-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
                                   "ServerAliveCountMax=3", "-o",
                                   "ProxyCommand='/opt/k%%v/kelvantrim' '--proxy-connect' "
                                   "'socks5' '127.0.0.1' '1080' '10.0.0.5' '2222' 'al'"}));
}

// ---- key and login options ------------------------------------------------------------------

TEST_F(Builders, KeyAndLoginOptions) {
    struct Case {
        const char* what;
        std::function<void(models::Server&)> edit;
        Args key_args;
        Args login_args;
    };
    const std::vector<Case> cases = {
        {"key file",
         [](auto& s) { s.private_key_path = "/home/me/.ssh/id_ed25519"; },
         {"-o", "IdentityFile=/home/me/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes"},
         {"-p", "22", "-o", "IdentityFile=/home/me/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes"}},
        {"blank key path: no IdentityFile pair",
         [](auto& s) { s.private_key_path = "  "; },
         {},
         {"-p", "22"}},
        {"no key path, default keys", [](auto&) {}, {}, {"-p", "22"}},
        {"key path with % and a space",
         [](auto& s) {
             s.port = 2200;
             s.private_key_path = "/home/me/keys%d/my key";
         },
         {"-o", "IdentityFile=\"/home/me/keys%%d/my key\"", "-o", "IdentitiesOnly=yes"},
         {"-p", "2200", "-o", "IdentityFile=\"/home/me/keys%%d/my key\"", "-o",
          "IdentitiesOnly=yes"}},
        {"agent none",
         [](auto& s) { s.ssh_options.identity_agent = "none"; },
         {"-o", "IdentityAgent=none"},
         {"-p", "22", "-o", "IdentityAgent=none"}},
        {"agent SSH_AUTH_SOCK",
         [](auto& s) { s.ssh_options.identity_agent = "SSH_AUTH_SOCK"; },
         {"-o", "IdentityAgent=SSH_AUTH_SOCK"},
         {"-p", "22", "-o", "IdentityAgent=SSH_AUTH_SOCK"}},
        {"agent pageant gives nothing",
         [](auto& s) { s.ssh_options.identity_agent = "pageant"; },
         {},
         {"-p", "22"}},
        {"agent path",
         [](auto& s) { s.ssh_options.identity_agent = "/run/user/1000/agent%i.sock"; },
         {"-o", "IdentityAgent=/run/user/1000/agent%%i.sock"},
         {"-p", "22", "-o", "IdentityAgent=/run/user/1000/agent%%i.sock"}},
        {"every key field, in order",
         [](auto& s) {
             s.private_key_path = "/k/id";
             s.ssh_options.certificate_path = "/k/id%r-cert.pub";
             s.ssh_options.identity_agent = "/run/agent";
             s.ssh_options.pkcs11_provider = "/usr/lib/opensc%pkcs11.so";
         },
         {"-o", "IdentityFile=/k/id", "-o", "IdentitiesOnly=yes", "-o",
          "CertificateFile=/k/id%%r-cert.pub", "-o", "IdentityAgent=/run/agent", "-o",
          "PKCS11Provider=/usr/lib/opensc%pkcs11.so"},
         {"-p", "22", "-o", "IdentityFile=/k/id", "-o", "IdentitiesOnly=yes", "-o",
          "CertificateFile=/k/id%%r-cert.pub", "-o", "IdentityAgent=/run/agent", "-o",
          "PKCS11Provider=/usr/lib/opensc%pkcs11.so"}},
        {"password login: no key options, the password preference",
         [](auto& s) {
             s.auth_type = "password";
             s.private_key_path = "/k/id";
             s.ssh_options.identity_agent = "none";
         },
         {},
         {"-p", "22", "-o", "PreferredAuthentications=keyboard-interactive,password", "-o",
          "PubkeyAuthentication=no"}},
    };
    for (const auto& c : cases) {
        auto server = key_server();
        c.edit(server);
        Args keys{"before"};
        ASSERT_TRUE(ssh_manager::push_key_args(server, keys)) << c.what;
        EXPECT_EQ(keys, cat({"before"}, c.key_args)) << c.what;
        Args login;
        ASSERT_TRUE(ssh_manager::push_login_args(server, login)) << c.what;
        EXPECT_EQ(login, c.login_args) << c.what;
    }
}

// ---- the terminal's command -----------------------------------------------------------------

TEST_F(Builders, InteractiveCommand) {
    const Args base_tail = {"-o", "ConnectTimeout=10",    "-o", "ServerAliveInterval=15",
                            "-o", "ServerAliveCountMax=3"};
    struct Case {
        const char* what;
        std::function<void(models::Server&)> edit;
        Args after_base;
    };
    const std::vector<Case> cases = {
        {"key login",
         [](auto& s) { s.private_key_path = "/k/id"; },
         {"-tt", "-o", "SendEnv=COLORTERM", "-p", "22", "-o", "IdentityFile=/k/id", "-o",
          "IdentitiesOnly=yes", "deploy@web01.example"}},
        {"agent forwarding",
         [](auto& s) { s.ssh_options.forward_agent = true; },
         {"-tt", "-o", "SendEnv=COLORTERM", "-A", "-p", "22", "deploy@web01.example"}},
        {"X11 untrusted",
         [](auto& s) { s.ssh_options.forward_x11 = models::X11Forwarding::untrusted; },
         {"-tt", "-o", "SendEnv=COLORTERM", "-X", "-p", "22", "deploy@web01.example"}},
        {"X11 trusted and agent",
         [](auto& s) {
             s.ssh_options.forward_x11 = models::X11Forwarding::trusted;
             s.ssh_options.forward_agent = true;
         },
         {"-tt", "-o", "SendEnv=COLORTERM", "-A", "-Y", "-p", "22", "deploy@web01.example"}},
        {"password login",
         [](auto& s) {
             s.auth_type = "password";
             s.port = 2222;
         },
         {"-tt", "-o", "SendEnv=COLORTERM", "-p", "2222", "-o",
          "PreferredAuthentications=keyboard-interactive,password", "-o", "PubkeyAuthentication=no",
          "deploy@web01.example"}},
    };
    for (const auto& c : cases) {
        auto server = key_server();
        c.edit(server);
        const auto got = ssh_manager::interactive_argv_via(server, {});
        ASSERT_TRUE(got) << c.what << ": " << got.error().display();
        EXPECT_EQ(got->program, "ssh") << c.what;
        EXPECT_EQ(got->args, cat(cat(strict(), base_tail), c.after_base)) << c.what;
        EXPECT_FALSE(got->input) << c.what;
    }
}

// ---- batch mode, password form, the run's command -----------------------------------------

TEST_F(Builders, BatchModeAnswersWhetherARunMayPrompt) {
    struct Case {
        std::string_view auth;
        bool unattended;
        bool broker;
        std::string_view expected;
    };
    const Case cases[] = {
        {"password", false, false, "BatchMode=no"}, {"password", true, false, "BatchMode=no"},
        {"password", true, true, "BatchMode=no"},   {"key", false, false, "BatchMode=yes"},
        {"key", false, true, "BatchMode=no"},       {"key", true, true, "BatchMode=yes"},
    };
    for (const auto& c : cases) {
        ssh_manager::set_interactive_prompts_available(c.broker);
        EXPECT_EQ(ssh_manager::batch_mode_for(c.auth, c.unattended), c.expected)
            << c.auth << " unattended " << c.unattended << " broker " << c.broker;
        auto server = key_server();
        server.auth_type = std::string(c.auth);
        EXPECT_EQ(ssh_manager::batch_mode_for(server, c.unattended), c.expected);
    }
}

TEST_F(Builders, OnePasswordPromptGoesFirstWhenTheServerOrAHopUsesAPassword) {
    auto pw_hop = password_server("jump.example");
    pw_hop.id = "hop";
    const ssh_manager::Route key_route{models::RouteHop::saved(key_server("jump.example"))};
    const ssh_manager::Route pw_route{models::RouteHop::saved(pw_hop)};
    // A legacy hop never signs in with a password, whatever its profile says.
    const ssh_manager::Route legacy_route{models::RouteHop::from_legacy(pw_hop)};
    struct Case {
        const char* what;
        models::Server server;
        ssh_manager::Route route;
        Args expected;
    };
    const std::vector<Case> cases = {
        {"key, direct", key_server(), {}, {"x", "y"}},
        {"password, direct", password_server(), {}, {"-o", "NumberOfPasswordPrompts=1", "x", "y"}},
        {"key through a key hop", key_server(), key_route, {"x", "y"}},
        {"key through a password hop",
         key_server(),
         pw_route,
         {"-o", "NumberOfPasswordPrompts=1", "x", "y"}},
        {"key through a legacy hop", key_server(), legacy_route, {"x", "y"}},
    };
    for (const auto& c : cases) {
        const auto got = ssh_manager::password_argv_for(c.server, c.route, {"x", "y"});
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->program, "ssh") << c.what;
        EXPECT_EQ(got->args, c.expected) << c.what;
        const auto scp = ssh_manager::wrap_for(c.server, c.route, "scp", {"x", "y"}, false);
        ASSERT_TRUE(scp) << c.what;
        EXPECT_EQ(scp->program, "scp") << c.what;
        EXPECT_EQ(scp->args, c.expected) << c.what;
    }
}

// The guard belongs to the launcher; its text is whatever remote_guard::wrap gives. A guard may
// draw a fresh end marker at every call, so the comparison skips the characters in which several
// of its own answers differ.
void expect_same_guard(const std::string& got, RunMode mode, std::string_view text,
                       bool input_side) {
    std::vector<std::string> samples;
    for (int i = 0; i < 8; ++i) {
        auto g = ssh_manager::remote_guard::wrap(mode, text);
        samples.push_back(input_side ? g.input.value_or("<none>") : g.remote_command);
    }
    ASSERT_EQ(got.size(), samples[0].size()) << got;
    for (std::size_t i = 0; i < got.size(); ++i) {
        bool fixed = true;
        for (const auto& s : samples)
            fixed = fixed && s.size() == got.size() && s[i] == samples[0][i];
        if (fixed) {
            ASSERT_EQ(got[i], samples[0][i]) << "at " << i << " of " << got;
        }
    }
}

TEST_F(Builders, TheRunsCommandEndsWithTheDestinationAndTheGuardedCommand) {
    const Args tail = {"-o", "ConnectTimeout=10",    "-o", "ServerAliveInterval=15",
                       "-o", "ServerAliveCountMax=3"};
    struct Case {
        const char* what;
        models::Server server;
        bool unattended;
        Args expected_until_destination;
    };
    auto with_key = key_server("web01.example", 2201);
    with_key.private_key_path = "/k/id%h";
    const std::vector<Case> cases = {
        {"key", with_key, false,
         cat(cat(strict(), tail),
             {"-o", "BatchMode=yes", "-T", "-p", "2201", "-o", "IdentityFile=/k/id%%h", "-o",
              "IdentitiesOnly=yes", "deploy@web01.example"})},
        {"password, unattended", password_server(), true,
         cat(cat({"-o", "NumberOfPasswordPrompts=1"}, cat(strict(), tail)),
             {"-o", "BatchMode=no", "-T", "-p", "22", "-o",
              "PreferredAuthentications=keyboard-interactive,password", "-o",
              "PubkeyAuthentication=no", "deploy@web01.example"})},
    };
    const std::string script = "echo one\necho two";
    for (const auto& c : cases) {
        for (const auto mode : {RunMode::command, RunMode::script}) {
            const auto got = ssh_manager::exec_argv_with(c.server, {}, mode, script, c.unattended);
            ASSERT_TRUE(got) << c.what << ": " << got.error().display();
            EXPECT_EQ(got->program, "ssh");
            ASSERT_EQ(got->args.size(), c.expected_until_destination.size() + 1) << c.what;
            EXPECT_EQ(Args(got->args.begin(), got->args.end() - 1), c.expected_until_destination)
                << c.what;
            expect_same_guard(got->args.back(), mode, script, false);
            const auto guard = ssh_manager::remote_guard::wrap(mode, script);
            EXPECT_EQ(got->input.has_value(), guard.input.has_value()) << c.what;
            if (got->input) expect_same_guard(*got->input, mode, script, true);
        }
    }
}

// ---- the bastion chain ----------------------------------------------------------------------

class Chain : public test::ArgsStore {
  protected:
    models::Server bastion(std::string host = "bastion.example") {
        auto hop = key_server(std::move(host), 22, "jump");
        hop.id = "hop-" + hop.host;
        hop.private_key_path = "/keys/jump%1";
        return hop;
    }
    // Words that no shell treats specially stay bare.
    std::string hop_text(const std::string& kh, const Args& middle, const std::string& next) {
        std::string m;
        for (const auto& w : middle)
            m += " " + w;
        return "ssh -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + kh +
               " -o GlobalKnownHostsFile=/dev/null -o UpdateHostKeys=no -o CheckHostIP=no -o "
               "ConnectTimeout=10 -o ServerAliveInterval=15 -o ServerAliveCountMax=3" +
               m + " -p 22 -W " + next + " jump@bastion.example";
    }
    // The store path inside a hop command: doubled for the hop's ssh, and again for the ssh
    // that runs the command.
    std::string kh_in_hop() const { return (dir_.path() / "data%%%%d" / "known_hosts").string(); }
};

TEST_F(Chain, OneHopCommands) {
    struct Case {
        const char* what;
        std::function<void(models::Server&)> edit_hop;
        bool interactive;
        std::string next_host;
        std::uint16_t next_port;
        Args middle;
        std::string next;
    };
    const std::vector<Case> cases = {
        {"key hop",
         [](auto&) {},
         false,
         "10.0.0.5",
         22,
         {"-o", "BatchMode=yes", "-o", "IdentityFile=/keys/jump%%%%1", "-o", "IdentitiesOnly=yes"},
         "10.0.0.5:22"},
        {"key hop, interactive: no batch option",
         [](auto&) {},
         true,
         "10.0.0.5",
         22,
         {"-o", "IdentityFile=/keys/jump%%%%1", "-o", "IdentitiesOnly=yes"},
         "10.0.0.5:22"},
        {"password hop",
         [](auto& h) { h.auth_type = "password"; },
         false,
         "10.0.0.5",
         22,
         {"-o", "BatchMode=no", "-o", "NumberOfPasswordPrompts=1", "-o",
          "PreferredAuthentications=keyboard-interactive,password", "-o",
          "PubkeyAuthentication=no"},
         "10.0.0.5:22"},
        {"IPv6 target in brackets",
         [](auto&) {},
         false,
         "fd00::7",
         2222,
         {"-o", "BatchMode=yes", "-o", "IdentityFile=/keys/jump%%%%1", "-o", "IdentitiesOnly=yes"},
         "'[fd00::7]:2222'"},
    };
    for (const auto& c : cases) {
        auto hop = bastion();
        c.edit_hop(hop);
        const ssh_manager::Route route{models::RouteHop::saved(hop)};
        const auto got = route::hop_command(route, 0, c.next_host, c.next_port, c.interactive);
        ASSERT_TRUE(got) << c.what << ": " << got.error().display();
        EXPECT_EQ(*got, hop_text(kh_in_hop(), c.middle, c.next)) << c.what;
    }
}

TEST_F(Chain, ALegacyHopHasOnlyTheStrictOptionsAndItsKey) {
    auto hop = bastion();
    hop.ssh_options.keepalive_secs = 99;
    hop.ssh_options.compression = true;
    hop.ssh_options.identity_agent = "none";
    hop.ssh_options.proxy = models::SshProxy{models::ProxyKind::http, "10.9.9.9", 3128, {}};
    const ssh_manager::Route route{models::RouteHop::from_legacy(hop)};
    const auto got = route::hop_command(route, 0, "10.0.0.5", 22, false);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, hop_text(kh_in_hop(),
                             {"-o", "BatchMode=yes", "-o", "IdentityFile=/keys/jump%%%%1", "-o",
                              "IdentitiesOnly=yes"},
                             "10.0.0.5:22"));
}

TEST_F(Chain, TheServersOptionsNameTheRouteAndItsChain) {
    auto server = key_server("10.0.0.5", 22);
    const ssh_manager::Route route{models::RouteHop::saved(bastion())};
    const auto got = ssh_manager::base_opts_for(server, route);
    ASSERT_TRUE(got) << got.error().display();
    // The route name of bastion.example:22>10.0.0.5:22, and the hop's command as ProxyCommand.
    EXPECT_EQ(*got, cat(strict(), {"-o", "HostKeyAlias=klv-route-627c0d05878e757649bc26a00fcccf55",
                                   "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
                                   "ServerAliveCountMax=3", "-o",
                                   "ProxyCommand=" + hop_text(kh_in_hop(),
                                                              {"-o", "BatchMode=yes", "-o",
                                                               "IdentityFile=/keys/jump%%%%1", "-o",
                                                               "IdentitiesOnly=yes"},
                                                              "10.0.0.5:22")}));
    const auto direct = route::connection_proxy_command(server, {});
    ASSERT_TRUE(direct);
    EXPECT_FALSE(*direct);
}

TEST_F(Chain, TheFirstHopIsReachedThroughTheServersProxyElseItsOwn) {
    ssh_manager::testing::set_relay_executable("/opt/klv/kelvantrim");
    const auto through = [](const char* proxy_host, const char* port) {
        return fmt::format(
            "'ProxyCommand='\\''/opt/klv/kelvantrim'\\'' '\\''--proxy-connect'\\'' "
            "'\\''socks5'\\'' '\\''{}'\\'' '\\''{}'\\'' '\\''bastion.example'\\'' '\\''22'\\'''",
            proxy_host, port);
    };
    auto first = bastion();
    first.ssh_options.proxy = models::SshProxy{models::ProxyKind::socks5, "10.1.1.1", 1081, {}};
    auto second = bastion("inner.example");
    second.ssh_options.proxy = models::SshProxy{models::ProxyKind::socks5, "10.2.2.2", 1082, {}};
    auto server = key_server("10.0.0.5", 22);
    const ssh_manager::Route one{models::RouteHop::saved(first)};
    const ssh_manager::Route two{models::RouteHop::saved(first), models::RouteHop::saved(second)};

    auto own = route::connection_proxy_command(server, one);
    ASSERT_TRUE(own) << own.error().display();
    ASSERT_TRUE(*own);
    EXPECT_NE((*own)->find(through("10.1.1.1", "1081")), std::string::npos) << **own;
    // A later hop is reached through the one before it, never through its own proxy.
    auto own_two = route::connection_proxy_command(server, two);
    ASSERT_TRUE(own_two) << own_two.error().display();
    EXPECT_NE((*own_two)->find("10.1.1.1"), std::string::npos) << **own_two;
    EXPECT_EQ((*own_two)->find("10.2.2.2"), std::string::npos) << **own_two;

    server.ssh_options.proxy = models::SshProxy{models::ProxyKind::socks5, "10.0.0.1", 1080, {}};
    for (const auto* route : {&one, &two}) {
        auto servers = route::connection_proxy_command(server, *route);
        ASSERT_TRUE(servers) << servers.error().display();
        EXPECT_NE((*servers)->find("10.0.0.1"), std::string::npos) << **servers;
        EXPECT_EQ((*servers)->find("10.1.1.1"), std::string::npos) << **servers;
        EXPECT_EQ((*servers)->find("10.2.2.2"), std::string::npos) << **servers;
        if (route == &one) {
            EXPECT_NE((*servers)->find(through("10.0.0.1", "1080")), std::string::npos)
                << **servers;
        }
    }
}

// Each nesting level quotes the one inside it again; a route of the most hops allowed must still
// fit in one argument the kernel accepts (ssh hands the text to the shell as one).
TEST_F(Chain, ARouteOfTheMostHopsAllowedFitsInOneArgument) {
    ssh_manager::Route route;
    for (std::size_t i = 0; i < route::kMaxHops; ++i) {
        auto hop = bastion("hop" + std::to_string(i) + ".example");
        hop.private_key_path = "/home/operator/.ssh/bastion keys/id_ed25519";
        hop.ssh_options.env_vars = {{"LANG", "C.UTF-8"}, {"NOTE", "a b"}};
        route.push_back(models::RouteHop::saved(hop));
    }
    const auto proxy = route::connection_proxy_command(key_server("10.0.0.5"), route);
    ASSERT_TRUE(proxy) << proxy.error().display();
    ASSERT_TRUE(*proxy);
    const auto r = test::run_process({"/bin/sh", "-c", "exit 0", **proxy});
    EXPECT_EQ(r.exit_code, 0) << (*proxy)->size();
}

// ---- refusals -------------------------------------------------------------------------------

TEST_F(Builders, RefusalsReachTheCaller) {
    struct Case {
        const char* what;
        std::function<void(models::Server&, ssh_manager::Route&)> edit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"host as an option", [](auto& s, auto&) { s.host = "-oProxyCommand=x"; },
         std::string(host_identity::kInvalidHostMessage)},
        {"user as an option", [](auto& s, auto&) { s.username = "-oProxyCommand=x"; },
         std::string(host_identity::kInvalidUserMessage)},
        {"hop host as an option",
         [](auto&, auto& r) {
             auto hop = key_server("-J", 22, "jump");
             r.push_back(models::RouteHop::saved(hop));
         },
         std::string(host_identity::kInvalidHostMessage)},
        {"hop user as an option",
         [](auto&, auto& r) {
             r.push_back(models::RouteHop::saved(key_server("jump.example", 22, "-x")));
         },
         std::string(host_identity::kInvalidUserMessage)},
        {"${ in the key file", [](auto& s, auto&) { s.private_key_path = "/k/${HOME}/id"; },
         "the key file path must not contain \"${\""},
        {"${ in the certificate",
         [](auto& s, auto&) { s.ssh_options.certificate_path = "/k/${X}-cert.pub"; },
         "the certificate file path must not contain \"${\""},
        {"${ in the agent path",
         [](auto& s, auto&) { s.ssh_options.identity_agent = "${XDG_RUNTIME_DIR}/agent"; },
         "the SSH agent path must not contain \"${\""},
        {"${ in a hop's key file",
         [](auto&, auto& r) {
             auto hop = key_server("jump.example", 22, "jump");
             hop.private_key_path = "/k/${X}";
             r.push_back(models::RouteHop::from_legacy(hop));
         },
         "the key file path must not contain \"${\""},
        {"an invalid proxy",
         [](auto& s, auto&) {
             s.ssh_options.proxy =
                 models::SshProxy{models::ProxyKind::socks5, "bad host", 1080, {}};
         },
         std::string(models::kProxyHostMessage)},
    };
    for (const auto& c : cases) {
        auto server = key_server();
        ssh_manager::Route route;
        c.edit(server, route);
        // Every builder that puts the server or its keys on a command line refuses.
        const auto base =
            ssh_manager::exec_argv_with(server, route, RunMode::command, "true", false);
        ASSERT_FALSE(base) << c.what;
        EXPECT_EQ(base.error().display(), c.error) << c.what;
        const auto terminal = ssh_manager::interactive_argv_via(server, route);
        ASSERT_FALSE(terminal) << c.what;
        EXPECT_EQ(terminal.error().display(), c.error) << c.what;
    }
}

TEST_F(Builders, TheStoreMustBeInitialisedAndItsPathFreeOfVariables) {
    host_identity::testing::forget_path();
    const auto none = ssh_manager::base_opts_for(key_server(), {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "the Kelvantrim known_hosts store is not initialized");

    const auto odd = dir_.path() / "${HOME}";
    std::filesystem::create_directories(odd);
    ASSERT_TRUE(host_identity::init(odd / "known_hosts"));
    const auto refused = ssh_manager::base_opts_for(key_server(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the Kelvantrim known_hosts path must not contain \"${\"");
}

// ---- scp operands ---------------------------------------------------------------------------

TEST_F(Builders, ScpRemoteOperand) {
    const std::string refusal =
        "this server has no SFTP subsystem, and the legacy scp protocol would pass this remote "
        "path, which contains spaces or shell characters, to the remote shell. Rename it on the "
        "server or enable its SFTP subsystem to transfer it: ";
    struct Case {
        std::string host;
        std::string path;
        std::optional<std::string> expected;  // nothing: refused with the text above
    };
    const std::vector<Case> cases = {
        {"web01.example", "/srv/app/release-1.2_final.tar.gz",
         "deploy@web01.example:/srv/app/release-1.2_final.tar.gz"},
        {"web01.example", "data/a+b,c=d@e~f:g", "deploy@web01.example:data/a+b,c=d@e~f:g"},
        {"web01.example", "ä/ö/日本/٣", "deploy@web01.example:ä/ö/日本/٣"},
        {"fd00::7", "/tmp/x", "deploy@[fd00::7]:/tmp/x"},
        {"10.0.0.5", "/tmp/x", "deploy@10.0.0.5:/tmp/x"},
        {"web01.example", "", std::nullopt},
        {"web01.example", "-x", std::nullopt},
        {"web01.example", "~x", std::nullopt},
        {"web01.example", "=x", std::nullopt},
        {"web01.example", "a b", std::nullopt},
        {"web01.example", "a;b", std::nullopt},
        {"web01.example", "$(id)", std::nullopt},
        {"web01.example", "a'b", std::nullopt},
        {"web01.example", "a\nb", std::nullopt},
        {"web01.example", "a*", std::nullopt},
        {"web01.example", "a\xff", std::nullopt},
        {"web01.example", "a\u00a0b", std::nullopt},  // no-break space: not a letter
    };
    for (const auto& c : cases) {
        const auto got = ssh_manager::scp_remote_operand(key_server(c.host), c.path);
        if (c.expected) {
            ASSERT_TRUE(got) << c.path << ": " << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error(), refusal + utf8::to_lossy(c.path)) << c.path;
        }
    }
    const auto bad_user = ssh_manager::scp_remote_operand(key_server("h", 22, "-oX=y"), "/tmp/x");
    ASSERT_FALSE(bad_user);
    EXPECT_EQ(bad_user.error(), host_identity::kInvalidUserMessage);
}

TEST(ScpLocalOperand, NeverLooksLikeARemoteOperand) {
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/a:b", "/tmp/a:b"},
        {"host:file", "./host:file"},
        {"-r", "./-r"},
        {"dir/file", "./dir/file"},
        {"", "./"},
        {"./x", "././x"},
        {"~/.ssh/config", "./~/.ssh/config"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ssh_manager::scp_local_operand(path), expected) << path;
}

}  // namespace
}  // namespace klv
