#include "network/commands/network_inspector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/marked_output.hpp"

namespace klv::network_inspector {
namespace {

using Socket = ListeningSocket;

TEST(NetworkInspector, ScriptIsSentWhole) {
    const std::string text = script(test::kTestMarkers);
    const std::string first = "_k=" + test::kTestMarkers.token() + "\n";
    EXPECT_EQ(text.size(), first.size() + 1220u);
    EXPECT_TRUE(text.starts_with(first + "t() { if command -v timeout"));
    EXPECT_TRUE(text.ends_with("echo \"$_k@@END@@\"\n"));
}

TEST(NetworkInspector, SocketRows) {
    struct Case {
        const char* what;
        bool netstat;
        std::string line;
        std::optional<Socket> expected;
    };
    const Case cases[] = {
        {"ss header", false,
         "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process", std::nullopt},
        {"ss too short", false, "tcp LISTEN 0 128 0.0.0.0:22", std::nullopt},
        {"ss owners", false,
         "tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:* "
         "users:((\"nginx\",pid=10,fd=6),(\"nginx\",pid=11,fd=6),(\"php-fpm\",pid=20,fd=3))",
         Socket{"tcp", "0.0.0.0", 80, "nginx, php-fpm", 10}},
        {"ss no owner", false, "udp UNCONN 0 0 [::]:5353 [::]:*",
         Socket{"udp", "::", 5353, std::nullopt, std::nullopt}},
        {"ss pid not first after the name", false,
         "tcp LISTEN 0 1 127.0.0.53%lo:53 0.0.0.0:* users:((\"a\",fd=1),(\"b\",pid=7,fd=2))",
         Socket{"tcp", "127.0.0.53%lo", 53, "a, b", 7}},
        {"ss piece without a quote-comma", false,
         "tcp LISTEN 0 1 *:8080 *:* users:((\"x\"),(\"y\",pid=3,fd=1))",
         Socket{"tcp", "*", 8080, "y", 3}},
        {"netstat header", true, "Proto Recv-Q Send-Q Local Address Foreign Address State",
         std::nullopt},
        {"netstat tcp6", true, "tcp6 0 0 :::22 :::* LISTEN 812/sshd: /usr/sbin/s",
         Socket{"tcp6", "::", 22, "sshd: /usr/sbin/s", 812}},
        {"netstat udp without owner", true, "udp 0 0 0.0.0.0:68 0.0.0.0:* -",
         Socket{"udp", "0.0.0.0", 68, std::nullopt, std::nullopt}},
        {"netstat bad pid", true, "tcp 0 0 0.0.0.0:1 0.0.0.0:* LISTEN x/prog",
         Socket{"tcp", "0.0.0.0", 1, "prog", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.netstat ? parse_netstat_row(c.line) : parse_ss_row(c.line), c.expected);
    }
}

TEST(NetworkInspector, SplitAddress) {
    using R = std::pair<std::string, std::optional<std::uint16_t>>;
    EXPECT_EQ(split_address("[::]:22"), (R{"::", 22}));
    EXPECT_EQ(split_address(":::22"), (R{"::", 22}));
    EXPECT_EQ(split_address("127.0.0.53%lo:53"), (R{"127.0.0.53%lo", 53}));
    EXPECT_EQ(split_address("0.0.0.0:*"), (R{"0.0.0.0", std::nullopt}));
    EXPECT_EQ(split_address("host"), (R{"host", std::nullopt}));
    EXPECT_EQ(split_address("1.2.3.4:70000"), (R{"1.2.3.4", std::nullopt}));
}

TEST(NetworkInspector, ConnectionStates) {
    EXPECT_EQ(
        parse_conns("ESTAB 3\nLISTEN 7\nTIME-WAIT 3\nESTAB x\nESTAB -1\nSYN-SENT +2\n"),
        (std::vector<StateCount>{{"LISTEN", 7}, {"ESTAB", 3}, {"TIME-WAIT", 3}, {"SYN-SENT", 2}}));
    EXPECT_EQ(parse_conns("A 1\nA 2\n"), (std::vector<StateCount>{{"A", 3}}));
}

TEST(NetworkInspector, InterfacesAndRoutesFromJson) {
    const auto links = parse_addr_json(
        R"([{"ifname":"lo","operstate":"UNKNOWN","address":"00:00:00:00:00:00","mtu":65536,)"
        R"("addr_info":[{"local":"127.0.0.1","prefixlen":8},{"local":"::1","prefixlen":1.5}]},)"
        R"({"ifindex":3},{"ifname":"eth0","mtu":-1,"operstate":7,"addr_info":[{"x":1}]}])");
    EXPECT_EQ(links, (std::vector<InterfaceInfo>{
                         {"lo", "UNKNOWN", "00:00:00:00:00:00", 65536, {"127.0.0.1/8", "::1"}},
                         {"eth0", std::nullopt, std::nullopt, std::nullopt, {}}}));
    EXPECT_TRUE(parse_addr_json("not json").empty());
    EXPECT_TRUE(parse_addr_json(R"({"ifname":"lo"})").empty());

    const auto routes = parse_route_json(
        R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","protocol":"dhcp","metric":100},)"
        R"({"type":"unicast","dst":"10.0.0.0/24","prefsrc":"10.0.0.5","metric":-3},)"
        R"({"type":"local","dst":"127.0.0.0/8","metric":1.0},{"gateway":"x"}])");
    EXPECT_EQ(routes,
              (std::vector<RouteInfo>{{"default", "10.0.0.1", "eth0", std::nullopt, "dhcp", 100},
                                      {"10.0.0.0/24", std::nullopt, std::nullopt, "10.0.0.5",
                                       std::nullopt, std::nullopt},
                                      {"local 127.0.0.0/8", std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt}}));
}

TEST(NetworkInspector, TextForms) {
    EXPECT_EQ(parse_addr_text("1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
                              "5: veth1@if4    inet 10.1.0.1/30 scope global veth1\n"
                              "1: lo    inet6 ::1/128 scope host\n"
                              "2: eth0    link/ether 00:11:22:33:44:55\n"
                              "bad lo inet 1.1.1.1/32\n"),
              (std::vector<InterfaceInfo>{
                  {"lo", std::nullopt, std::nullopt, std::nullopt, {"127.0.0.1/8", "::1/128"}},
                  {"veth1", std::nullopt, std::nullopt, std::nullopt, {"10.1.0.1/30"}}}));
    EXPECT_EQ(
        parse_route_text("unreachable 10.1.0.0/16 proto static metric 1024\n"
                         "default via\n"
                         "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5 metric x\n"
                         "\tnexthop via 10.0.0.2 dev eth1\n"
                         "blackhole\n"
                         "\n"),
        (std::vector<RouteInfo>{
            {"unreachable 10.1.0.0/16", std::nullopt, std::nullopt, std::nullopt, "static", 1024},
            {"default", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
            {"10.0.0.0/24", std::nullopt, "eth0", "10.0.0.5", "kernel", std::nullopt}}));
    EXPECT_EQ(parse_resolved("Global: 1.1.1.1 9.9.9.9\nLink 2 (eth0): 10.0.0.1\nLink 3 "
                             "(wlan0):\nno label here\n"),
              (std::vector<DnsLink>{{"Global", {"1.1.1.1", "9.9.9.9"}},
                                    {"Link 2 (eth0)", {"10.0.0.1"}}}));
}

std::string rows(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "tcp LISTEN 0 1 127.0.0.1:" + std::to_string(1000 + i) + " 0.0.0.0:*\n";
    return out;
}

TEST(NetworkInspector, ParseWholeOutput) {
    struct Case {
        const char* what;
        std::string out;
        std::size_t listening;
        bool truncated;
        bool has_ip;
    };
    const Case cases[] = {
        {"501 rows", "@@LISTEN@@\ntool ss\nNetid header\n" + rows(501) + "@@NOIP@@\n@@END@@\n", 500,
         true, false},
        {"500 rows", "@@LISTEN@@\ntool ss\n" + rows(500) + "@@ADDR@@\n[]\n@@END@@\n", 500, false,
         true},
        {"no tool line: the first line is consumed", "@@LISTEN@@\n" + rows(3) + "@@END@@\n", 2,
         false, true},
        {"no socket tool", "@@LISTEN@@\n@@CONNS@@\n@@END@@\n", 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse(test::marked({c.out, "", 0, true}), test::kTestMarkers, 5);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->listening.size(), c.listening);
        EXPECT_EQ(parsed->listening_truncated, c.truncated);
        EXPECT_EQ(parsed->interfaces.has_value(), c.has_ip);
        EXPECT_EQ(parsed->routes.has_value(), c.has_ip);
        EXPECT_EQ(parsed->resolved, std::nullopt);
    }

    auto full =
        parse(test::marked({"@@LISTEN@@\ntool netstat\n@@ROUTETEXT@@\ndefault via 10.0.0.1 dev "
                            "eth0\n@@RESOLV@@\nsearch lan office\ndomain lan\nnameserver "
                            "1.1.1.1\nnameserver 1.1.1.1\nnameserver\n@@RESOLVED@@\n@@END@@\n",
                            "", 0, true}),
              test::kTestMarkers, 9);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->socket_tool, "netstat");
    EXPECT_EQ(full->interfaces, std::vector<InterfaceInfo>{});
    ASSERT_TRUE(full->routes);
    EXPECT_EQ(full->routes->size(), 1u);
    EXPECT_EQ(full->search_domains, (std::vector<std::string>{"lan", "office"}));
    EXPECT_EQ(full->nameservers, (std::vector<std::string>{"1.1.1.1", "1.1.1.1"}));
    EXPECT_EQ(full->resolved, std::vector<DnsLink>{});
    EXPECT_EQ(full->collected_at_ms, 9);

    struct Cut {
        models::CommandOutput run;
        std::string error;
    };
    for (const auto& c : std::vector<Cut>{
             {{"@@LISTEN@@\n", "", 255, false},
              "the network inspection did not complete: remote command exited with status 255"},
             {{"@@LISTEN@@\n", "  Remote command exceeded its execution timeout.\n", -1, false},
              "the network inspection did not complete: Remote command exceeded its execution "
              "timeout."}}) {
        auto cut = parse(test::marked(c.run), test::kTestMarkers, 0);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), c.error);
    }
}

TEST(NetworkInspector, ToolOutputCannotEndTheOutputOrAddListeners) {
    // Process names are printed raw by ss and may hold line feeds (but never ")"): what follows
    // a line feed stays in the row of the socket that the process holds.
    const std::string& k = test::kTestMarkers.token();
    const std::string out =
        k +
        "@@LISTEN@@\ntool ss\nNetid State Recv-Q Send-Q Local Peer Process\n"
        "tcp LISTEN 0 128 127.0.0.1:22 0.0.0.0:* users:((\"x\n"
        "@@END@@\",pid=7,fd=3),(\"y\n"
        "tcp LISTEN 0 1 9.9.9.9:99 0.0.0.0:* users:((\"z\",pid=8,fd=3))\n"
        "tcp LISTEN 0 128 127.0.0.1:80 0.0.0.0:* users:((\"nginx\",pid=9,fd=6))\n"
        "udp UNCONN 0 0 0.0.0.0:5353 0.0.0.0:* users:((\"a\n" +
        k + "@@ADDR@@\n[{\"ifname\":\"lo\"}]\n" + k + "@@END@@\n";
    auto parsed = parse({out, "", 0, true}, test::kTestMarkers, 0);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->listening.size(), 3u);
    EXPECT_EQ(parsed->listening[0].port, 22);
    EXPECT_EQ(parsed->listening[0].pid, 7u);
    ASSERT_TRUE(parsed->listening[0].process);
    EXPECT_TRUE(parsed->listening[0].process->starts_with("x?@@END@@, "))
        << *parsed->listening[0].process;
    EXPECT_EQ(parsed->listening[1].port, 80);
    EXPECT_EQ(parsed->listening[1].process, "nginx");
    // A row still open at the section's end stays one row.
    EXPECT_EQ(parsed->listening[2].port, 5353);
    ASSERT_TRUE(parsed->interfaces);
    EXPECT_EQ(parsed->interfaces->size(), 1u);
}

}  // namespace
}  // namespace klv::network_inspector
