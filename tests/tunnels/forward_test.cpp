#include "tunnels/forward.hpp"

#include <gtest/gtest.h>

#include "support/loopback_listener.hpp"
#include "support/process.hpp"

namespace klv::tunnel_manager {
namespace {

using models::Tunnel;
using O = std::optional<std::string>;

Tunnel local(O local_host = std::nullopt, O remote_host = "db.internal",
             std::optional<std::uint16_t> remote_port = 5432) {
    Tunnel t;
    t.id = "t1";
    t.server_id = "s1";
    t.type = "local";
    t.local_host = std::move(local_host);
    t.local_port = 8080;
    t.remote_host = std::move(remote_host);
    t.remote_port = remote_port;
    return t;
}

TEST(TunnelValidation, FirstFailingCheckGivesFieldAndMessage) {
    struct Case {
        const char* name;
        Tunnel tunnel;
        std::string field;  // empty: valid
        std::string message;
    };
    const std::string loopback =
        "local bind address must be a loopback address (127.0.0.1, ::1 or localhost)";
    const std::string bad_remote = "remote host must be a hostname, IPv4 address or IPv6 address";
    auto with = [](Tunnel t, auto f) {
        f(t);
        return t;
    };
    Tunnel all_wrong;
    all_wrong.id = "   ";
    all_wrong.type = "tcp";
    std::vector<Case> cases = {
        {"valid local", local(), "", ""},
        {"id of spaces, everything else wrong", all_wrong, "id", "tunnel id is required"},
        {"blank server", with(local(), [](Tunnel& t) { t.server_id = " \t"; }), "server_id",
         "server id is required"},
        {"port 0", with(local(), [](Tunnel& t) { t.local_port = 0; }), "local_port",
         "local port must be between 1 and 65535"},
        {"port 65535", with(local(), [](Tunnel& t) { t.local_port = 65535; }), "", ""},
        {"empty local host", local(""), "", ""},
        {"blank local host", local("  "), "", ""},
        {"localhost", local("localhost"), "", ""},
        {"LOCALHOST", local("LOCALHOST"), "", ""},
        {"127.8.9.10", local("127.8.9.10"), "", ""},
        {"::1", local("::1"), "", ""},
        {"[::1]", local("[::1]"), "", ""},
        {"0.0.0.0", local("0.0.0.0"), "local_host", loopback},
        {"::", local("::"), "local_host", loopback},
        {"192.168.1.5", local("192.168.1.5"), "local_host", loopback},
        {"asterisk", local("*"), "local_host", loopback},
        {"host name", local("my-laptop"), "local_host", loopback},
        {"remote absent", local(std::nullopt, std::nullopt), "remote_host",
         "remote host is required"},
        {"remote blank", local(std::nullopt, "  "), "remote_host", "remote host is required"},
        {"remote 10.0.0.5", local(std::nullopt, "10.0.0.5"), "", ""},
        {"remote fd00::1", local(std::nullopt, "fd00::1"), "", ""},
        {"remote [fd00::1]", local(std::nullopt, "[fd00::1]"), "", ""},
        {"remote [db.internal]", local(std::nullopt, "[db.internal]"), "remote_host", bad_remote},
        {"remote with slash", local(std::nullopt, "db/internal"), "remote_host", bad_remote},
        {"remote with at", local(std::nullopt, "me@db"), "remote_host", bad_remote},
        {"remote with inner space", local(std::nullopt, "db internal"), "remote_host", bad_remote},
        {"remote fd00::zz", local(std::nullopt, "fd00::zz"), "remote_host", bad_remote},
        {"remote []", local(std::nullopt, "[]"), "remote_host", bad_remote},
        {"remote port absent", local(std::nullopt, "db", std::nullopt), "remote_port",
         "remote port must be between 1 and 65535"},
        {"remote port 0", local(std::nullopt, "db", 0), "remote_port",
         "remote port must be between 1 and 65535"},
        {"dynamic ignores remote fields",
         with(local(std::nullopt, "fd00::zz", std::nullopt), [](Tunnel& t) { t.type = "dynamic"; }),
         "", ""},
        {"Local with a capital", with(local(), [](Tunnel& t) { t.type = "Local"; }), "type",
         "unknown tunnel type: Local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_tunnel(c.tunnel);
        if (c.field.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().debug();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().field, c.field);
            EXPECT_EQ(r.error().message, c.message);
            EXPECT_EQ(r.error().display(), c.message);
        }
    }
}

TEST(TunnelHosts, HelpersKeepTheTextAsWritten) {
    EXPECT_EQ(forward_spec_host(""), "");
    EXPECT_EQ(forward_spec_host("db"), "db");
    EXPECT_EQ(forward_spec_host("::1"), "[::1]");
    EXPECT_EQ(normalize_forward_host(" DB.Internal "), "DB.Internal");
    EXPECT_EQ(normalize_forward_host("[fd00:0::1]"), "fd00:0::1");
    EXPECT_EQ(normalize_forward_host("[fd00::1"), std::nullopt);
    EXPECT_EQ(normalize_forward_host("db\x7f"), std::nullopt);
    EXPECT_EQ(normalize_forward_host("db\xc2\x85x"), std::nullopt);  // U+0085, a C1 control
    EXPECT_EQ(tunnel_probe_host(std::nullopt), "127.0.0.1");
    EXPECT_EQ(tunnel_probe_host(" [0.0.0.0] "), "127.0.0.1");
    EXPECT_EQ(tunnel_probe_host("[::]"), "::1");
    EXPECT_EQ(tunnel_probe_host("*"), "127.0.0.1");
    EXPECT_EQ(tunnel_probe_host("localhost"), "localhost");
    EXPECT_EQ(local_bind_label(local()), "127.0.0.1");
    EXPECT_EQ(local_bind_label(local(" ::1 ")), "::1");
    EXPECT_EQ(loopback_bind_host(O("[::1]")), "::1");
}

// Every specification is read back by ssh itself as the forward we meant.
TEST(TunnelForwardArgs, SshReadsEachSpecificationAsTheIntendedForward) {
    struct Case {
        const char* name;
        Tunnel tunnel;
        std::string flag;
        std::string spec;
        std::string ssh_line;  // as `ssh -G` prints it
    };
    auto kind = [](Tunnel t, const char* type) {
        t.type = type;
        return t;
    };
    Tunnel dyn = kind(local(), "dynamic");
    dyn.local_port = 1080;
    Tunnel dyn6 = kind(local("[::1]"), "dynamic");
    dyn6.local_port = 1081;
    std::vector<Case> cases = {
        {"local default bind", local(), "-L", "127.0.0.1:8080:db.internal:5432",
         "localforward [127.0.0.1]:8080 [db.internal]:5432"},
        {"local ipv6 both ends", local("::1", "fd00::5"), "-L", "[::1]:8080:[fd00::5]:5432",
         "localforward [::1]:8080 [fd00::5]:5432"},
        {"remote", kind(local("localhost", "10.0.0.5", 80), "remote"), "-R",
         "localhost:8080:10.0.0.5:80", "remoteforward [localhost]:8080 [10.0.0.5]:80"},
        {"dynamic", dyn, "-D", "127.0.0.1:1080", "dynamicforward [127.0.0.1]:1080"},
        {"dynamic ipv6", dyn6, "-D", "[::1]:1081", "dynamicforward [::1]:1081"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = forward_args(c.tunnel);
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(args->first, c.flag);
        EXPECT_EQ(args->second, c.spec);
        auto r = test::run_process(
            {"/usr/bin/ssh", "-F", "/dev/null", "-G", args->first, args->second, "host.invalid"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.ssh_line + "\n"), std::string::npos) << r.out;
    }
}

TEST(TunnelForwardArgs, RefusesWhatCannotBeBuilt) {
    Tunnel t = local(std::nullopt, "db", std::nullopt);
    EXPECT_EQ(forward_args(t).error(), "remote_port required for local forward");
    t = local(std::nullopt, "[db]");
    EXPECT_EQ(forward_args(t).error(), "invalid remote host for tunnel");
    t = local("10.1.1.1");
    EXPECT_EQ(forward_args(t).error(),
              "local bind address must be a loopback address (127.0.0.1, ::1 or localhost)");
    t = local();
    t.type = "tcp";
    EXPECT_EQ(forward_args(t).error(), "unknown tunnel type: tcp");
}

TEST(TunnelListenerProbe, TrueOnlyWhileSomethingListens) {
    test::LoopbackListener listener({.backlog = std::nullopt});
    auto addrs = resolve_tcp("127.0.0.1", listener.port());
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_FALSE(local_listener_ready(addrs[0]));  // bound, not listening: refused
    listener.start_listening(4);
    EXPECT_TRUE(local_listener_ready(addrs[0]));
    listener.close();
    EXPECT_TRUE(resolve_tcp("host.invalid", 80).empty());
}

}  // namespace
}  // namespace klv::tunnel_manager
