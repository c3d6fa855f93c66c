// The ProxyCommand text that makes ssh run the relay, and the proxy's part of an audit detail.

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tunnels/relay/proxy_command.hpp"

namespace klv::proxy_tunnel {
namespace {

const char* const kBadHost = "the proxy host must be a DNS name or an IP address";
SshProxy proxy(std::string host, std::uint16_t port = 1080,
               std::optional<std::string> user = std::nullopt, ProxyKind kind = ProxyKind::socks5) {
    return SshProxy{kind, std::move(host), port, std::move(user)};
}

TEST(ProxyCommand, WordsArePercentDoubledAndQuoted) {
    const auto line = command_line(proxy("10.0.0.9", 1080, "ops"), "fe80::1%eth0", 2222,
                                   "/opt/it's here/100%/kelvantrim");
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line,
              "'/opt/it'\\''s here/100%%/kelvantrim' '--proxy-connect' 'socks5' '10.0.0.9' "
              "'1080' 'fe80::1%%eth0' '2222' 'ops'");
    // A POSIX shell reads the words back (after ssh has turned %% back into %).
    std::string unpercent;
    for (std::size_t i = 0; i < line->size(); ++i) {
        unpercent += (*line)[i];
        if ((*line)[i] == '%') ++i;
    }
    const auto r = test::run_process({"/bin/sh", "-c", "printf '%s\\n' " + unpercent});
    EXPECT_EQ(r.out,
              "/opt/it's here/100%/kelvantrim\n--proxy-connect\nsocks5\n10.0.0.9\n1080\n"
              "fe80::1%eth0\n2222\nops\n");
    // Without a user name there is no eighth word; the running executable is the default.
    const auto plain = command_line(proxy("p", 3128, std::nullopt, ProxyKind::http), "h", 22);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->ends_with(" '--proxy-connect' 'http' 'p' '3128' 'h' '22'")) << *plain;
    EXPECT_TRUE(plain->starts_with("'/")) << *plain;
}

TEST(ProxyCommand, RefusesInvalidProxyOrTarget) {
    EXPECT_EQ(command_line(proxy("bad host"), "h", 22, "/x").error(), kBadHost);
    EXPECT_EQ(command_line(proxy("p"), "-oProxyCommand=x", 22, "/x").error(),
              "invalid SSH host name; use a DNS name, IPv4 address, or raw IPv6 address");
    EXPECT_EQ(command_line(proxy("p"), "h", 0, "/x").error(), "invalid SSH port");
}

TEST(ProxyCommand, AuditDetail) {
    EXPECT_EQ(audit_detail("ssh root@db", std::nullopt), "ssh root@db");
    EXPECT_EQ(audit_detail("ssh root@db", proxy("10.0.0.9")),
              "ssh root@db via socks5 proxy 10.0.0.9:1080");
}

}  // namespace
}  // namespace klv::proxy_tunnel
