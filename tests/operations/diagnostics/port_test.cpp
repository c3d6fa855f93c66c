// The unreachable-port recipe: the address and listener readers over ss and netstat lines (the
// machine's own tools included), the port helpers, the three judges and the conclusion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/port.hpp"
#include "recipe_cases.hpp"
#include "support/process.hpp"

namespace klv::diagnostic_recipes {
namespace {

using recipe_cases::evidence;
using recipe_cases::ids;

const std::string kDot = " \xC2\xB7 ";

Finding judge(Judge j, const std::string& output, std::string_view target = "8080",
              std::optional<std::int32_t> code = 0) {
    return j(JudgeInput{code, output, target, 0});
}

TEST(PortRecipe, SplitHostPort) {
    struct Case {
        std::string address;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    const Case cases[] = {
        {"0.0.0.0:22", std::pair{"0.0.0.0", 22}},
        {"[::]:443", std::pair{"::", 443}},
        {":::80", std::pair{"::", 80}},
        {"*:8080", std::pair{"*", 8080}},
        {"127.0.0.53%lo:53", std::pair{"127.0.0.53", 53}},
        {"[fe80::1%eth0]:22", std::pair{"fe80::1", 22}},
        {":9000", std::pair{"::", 9000}},
        {"0.0.0.0:*", std::nullopt},
        {"0.0.0.0:", std::nullopt},
        {"localhost", std::nullopt},
        {"host:+", std::nullopt},
        {"host:-1", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:+80", std::pair{"host", 80}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_host_port(c.address), c.expected) << c.address;

    for (std::string_view yes : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
        EXPECT_TRUE(is_loopback(yes)) << yes;
    for (std::string_view no : {"127", "localhost.localdomain", "::ffff:127.0.0.1", "0.0.0.0"})
        EXPECT_FALSE(is_loopback(no)) << no;
}

TEST(PortRecipe, ListenersOfSsAndNetstat) {
    const std::string out =
        "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
        "LISTEN 0      244        127.0.0.1:5432      0.0.0.0:*    "
        "users:((\"postgres\",pid=812,fd=6))\n"
        "LISTEN 0      128             [::]:22           [::]:*    "
        "users:((\"sshd\",pid=611,fd=4),(\"sshd\",pid=612,fd=4))\n"
        "LISTEN 0      128          0.0.0.0:2024      0.0.0.0:*\n"
        "ESTAB  0      0          10.0.0.1:22      10.0.0.2:5000\n"
        "Proto Recv-Q Send-Q Local Address  Foreign Address  State   PID/Program name\n"
        "tcp        0      0 0.0.0.0:22     0.0.0.0:*        LISTEN  611/sshd\n"
        "tcp6       0      0 :::80          :::*             LISTEN  -\n"
        "tcp        0      0 0.0.0.0:*      0.0.0.0:*        LISTEN  1/x\n";
    const std::vector<Listener> expected = {{"127.0.0.1", 5432, "postgres"},
                                            {"::", 22, "sshd"},
                                            {"0.0.0.0", 2024, std::nullopt},
                                            {"0.0.0.0", 22, "sshd"},
                                            {"::", 80, std::nullopt}};
    EXPECT_EQ(listening(out), expected);
}

// The machine's own ss and netstat list at least one listener this reader finds.
TEST(PortRecipe, RealListenerTools) {
    for (const char* tool : {"ss -ltnp", "netstat -ltnp"}) {
        auto run = test::run_process({"/bin/sh", "-c", std::string(tool) + " 2>/dev/null"});
        if (run.out.find("LISTEN") == std::string::npos) continue;
        EXPECT_FALSE(listening(run.out).empty()) << tool << "\n" << run.out;
    }
}

TEST(PortRecipe, PortMentionedAndCovered) {
    EXPECT_TRUE(port_mentioned("tcp dport 80 accept", "80"));
    EXPECT_TRUE(port_mentioned("tcp dport { 22, 80 } accept", "80"));
    EXPECT_TRUE(port_mentioned("tcp dport 80-90 accept", "80"));
    EXPECT_FALSE(port_mentioned("tcp dport 8080 accept", "80"));
    EXPECT_FALSE(port_mentioned("tcp dport 79-81 accept", "80"));

    struct Case {
        std::string spec;
        char sep;
        std::uint16_t port;
        bool covered;
    };
    const Case cases[] = {
        {"8000:8100", ':', 8050, true},
        {"8000:8100", ':', 8101, false},
        {"80,443", ':', 443, true},
        {"80,443", ':', 8080, false},
        {"8000-8100", '-', 8080, true},
        {"8000-8100", ':', 8080, false},
        {"x,22", ':', 22, true},
        {"a:b", ':', 22, false},
        {"", ':', 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(covers_port(c.spec, c.sep, c.port), c.covered) << c.spec << " " << c.port;
}

TEST(PortRecipe, ListenAndConnectJudges) {
    const std::string both =
        "LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=1,fd=3))\n"
        "LISTEN 0 128 [::]:22 [::]:* users:((\"sshd\",pid=1,fd=4))\n"
        "LISTEN 0 128 127.0.0.1:3000 0.0.0.0:*\n"
        "LISTEN 0 128 127.0.0.1:8080 0.0.0.0:*\n"
        "LISTEN 0 128 0.0.0.0:8080 0.0.0.0:*\n"
        "LISTEN 0 128 [::1]:5000 [::]:*\n";
    struct Case {
        std::string target;
        Finding expected;
    };
    const Case cases[] = {
        {"22", {"0.0.0.0:22 sshd" + kDot + "[::]:22 sshd", std::nullopt, Verdict::ok}},
        {"3000", {"127.0.0.1:3000", std::nullopt, Verdict::warn}},
        {"5000", {"[::1]:5000", std::nullopt, Verdict::warn}},
        {"8080", {"127.0.0.1:8080" + kDot + "0.0.0.0:8080", std::nullopt, Verdict::ok}},
        {"4000", {":4000", std::nullopt, Verdict::fail}},
        {"+22", {"0.0.0.0:22 sshd" + kDot + "[::]:22 sshd", std::nullopt, Verdict::ok}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge(judge_port_listen, both, c.target), c.expected) << c.target;
    EXPECT_EQ(judge(judge_port_listen, "Cannot open netlink socket: Permission denied\n"),
              (Finding{"", Reason::permission, Verdict::unknown}));

    EXPECT_EQ(judge(judge_port_connect, "open\n"),
              (Finding{"127.0.0.1:8080", std::nullopt, Verdict::ok}));
    EXPECT_EQ(judge(judge_port_connect, "closed\n"),
              (Finding{"127.0.0.1:8080", std::nullopt, Verdict::warn}));
    EXPECT_EQ(judge(judge_port_connect, "nc: invalid option\n"),
              (Finding{"nc: invalid option", std::nullopt, Verdict::unknown}));
    EXPECT_EQ(judge(judge_port_connect, "nc: command not found\n", "8080", 127),
              (Finding{"", Reason::dependency, Verdict::unknown}));
}

TEST(PortRecipe, Firewall) {
    const std::string ufw_deny =
        "## ufw\nStatus: active\nLogging: on (low)\n"
        "Default: deny (incoming), allow (outgoing), disabled (routed)\nNew profiles: skip\n\n"
        "To                         Action      From\n"
        "--                         ------      ----\n"
        "22/tcp                     ALLOW IN    Anywhere\n"
        "22/tcp (v6)                ALLOW IN    Anywhere (v6)\n";
    const std::string ufw_allow_default =
        "## ufw\nStatus: active\nDefault: allow (incoming), allow (outgoing), disabled (routed)\n"
        "To Action From\n";
    const std::string nft_closed =
        "## nft\ntable inet filter {\n\tchain input {\n"
        "\t\ttype filter hook input priority filter; policy drop;\n"
        "\t\tct state established,related accept\n\t\ttcp dport 22 accept\n";
    const std::string nft_open =
        "## nft\ntable inet filter {\n\tchain input {\n"
        "\t\ttype filter hook input priority filter; policy accept;\n";
    const std::string ipt_drop = "## iptables\n-P INPUT DROP\n";
    const std::string ipt_accept = "## iptables\n-P INPUT ACCEPT\n";
    const std::string refused_nft =
        "## nft\nnetlink: Error: cache initialization failed: Operation not permitted\n";
    const std::string refused_ipt =
        "## iptables\niptables v1.8.9 (nf_tables): Could not fetch rule set generation id: "
        "Permission denied (you must be root)\n";
    struct Case {
        std::string output;
        std::string target;
        Finding expected;
    };
    const auto ok = Finding{"", std::nullopt, Verdict::ok};
    const auto warn = [](std::string d) {
        return Finding{std::move(d), std::nullopt, Verdict::warn};
    };
    const Case cases[] = {
        {"", "8080", ok},
        {ufw_deny, "8080", warn("ufw: 8080")},
        {ufw_deny, "22", ok},
        {ufw_deny + "8000:8100/tcp              ALLOW IN    Anywhere\n", "8050", ok},
        {ufw_deny + "8080/tcp                   DENY IN     Anywhere\n", "8080", warn("ufw: 8080")},
        {ufw_deny + "8080/tcp                   ALLOW OUT   Anywhere\n", "8080", warn("ufw: 8080")},
        {ufw_deny + "Anywhere                   ALLOW IN    10.0.0.0/8\n", "8080", ok},
        {"## ufw\nStatus: inactive\n", "8080", ok},
        {ufw_allow_default, "8080", ok},
        // An explicit block decides whatever the default policy.
        {ufw_allow_default + "8080/tcp DENY IN Anywhere\n", "8080", warn("ufw: 8080")},
        {ufw_allow_default + "8080/tcp REJECT IN Anywhere\n8080/tcp ALLOW IN Anywhere\n", "8080",
         warn("ufw: 8080")},
        {"## firewalld\nrunning\n8000-8100/tcp\n", "8080", ok},
        {"## firewalld\nrunning\n  ports: 22/tcp\n", "8080", warn("firewalld: 8080/tcp")},
        {"## firewalld\nrunning\n", "8080", warn("firewalld: 8080/tcp")},
        {"## firewalld\nnot running\n", "8080", ok},
        {nft_closed, "8080", warn("nft: 8080")},
        {nft_closed + "\t\ttcp dport 8080 accept\n", "8080", ok},
        {nft_closed + "\t\ttcp dport { 80, 8080 } counter accept\n", "8080", ok},
        {nft_open, "8080", ok},
        {nft_open + "\t\ttcp dport 8080 drop\n", "8080", warn("nft: 8080")},
        {nft_open + "\t\ttcp dport 8080 reject\n\t\ttcp dport 8080 accept\n", "8080",
         warn("nft: 8080")},
        {nft_closed + "\t\ttcp dport 8080 counter\n\t\ttcp dport 8080 accept\n", "8080", ok},
        {ipt_accept, "8080", ok},
        {ipt_drop, "8080", warn("iptables: 8080")},
        {ipt_drop + "-A INPUT -p tcp -m tcp --dport 8080 -j ACCEPT\n", "8080", ok},
        {ipt_accept + "-A INPUT -j DROP\n", "8080", warn("iptables: 8080")},
        {ipt_accept + "-A INPUT -m state --state INVALID -j DROP\n", "8080", ok},
        {ipt_accept + "-A INPUT -p tcp -m tcp --dport 8080 -j DROP\n", "8080",
         warn("iptables: 8080")},
        {ipt_accept + "-A INPUT -p tcp -m tcp --dport 8080 -j REJECT --reject-with tcp-reset\n",
         "8080", warn("iptables: 8080")},
        {"## iptables\n-A INPUT -j DROP\n", "8080", ok},
        {ufw_deny + ipt_drop, "8080", warn("ufw: 8080" + kDot + "iptables: 8080")},
        {refused_nft + refused_ipt, "8080", {"", Reason::permission, Verdict::unknown}},
        {refused_ipt + "## ufw\nStatus: inactive\n", "8080", ok},
        {"## other\nanything\n", "8080", ok},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge(judge_firewall, c.output, c.target), c.expected) << c.output;
}

TEST(PortRecipe, Conclusion) {
    const std::string wide = "LISTEN 0 128 0.0.0.0:8080 0.0.0.0:*\n";
    const std::string specific = "LISTEN 0 128 10.0.0.5:8080 0.0.0.0:*\n";
    struct Case {
        std::vector<EvidencePair> evidence;
        std::vector<std::string> causes;
        std::vector<std::string> first_supporting;
        std::vector<std::string> first_against = {};
    };
    const Case cases[] = {
        {{evidence("port_listen", Verdict::fail, ":8080"),
          evidence("port_connect", Verdict::warn, "127.0.0.1:8080"),
          evidence("firewall", Verdict::ok, "")},
         {"port_not_listening"},
         {"port_listen", "port_connect"}},
        {{evidence("port_listen", Verdict::fail, ":8080"),
          evidence("port_connect", Verdict::ok, "127.0.0.1:8080")},
         {"port_not_listening"},
         {"port_listen"},
         {"port_connect"}},
        {{evidence("port_listen", Verdict::warn, "127.0.0.1:8080")},
         {"port_loopback_only"},
         {"port_listen"}},
        {{evidence("port_listen", Verdict::ok, "0.0.0.0:8080", wide),
          evidence("firewall", Verdict::warn, "nft: 8080")},
         {"port_firewall"},
         {"firewall"}},
        {{evidence("port_listen", Verdict::ok, "0.0.0.0:8080", wide),
          evidence("port_connect", Verdict::warn, "127.0.0.1:8080"),
          evidence("firewall", Verdict::ok, "")},
         {"port_unresponsive"},
         {"port_connect"}},
        {{evidence("port_listen", Verdict::ok, "10.0.0.5:8080", specific),
          evidence("port_connect", Verdict::warn, "127.0.0.1:8080"),
          evidence("firewall", Verdict::ok, "")},
         {"port_path"},
         {"port_listen", "firewall"}},
        {{evidence("port_listen", Verdict::ok, "0.0.0.0:8080", wide),
          evidence("port_connect", Verdict::ok, "127.0.0.1:8080"),
          evidence("firewall", Verdict::ok, "")},
         {"port_path"},
         {"port_listen", "port_connect", "firewall"}},
        {{evidence("port_listen", Verdict::unknown, "")}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto causes = conclude_port(Ctx{"8080", c.evidence});
        EXPECT_EQ(ids(causes), c.causes);
        if (causes.empty()) continue;
        EXPECT_EQ(causes[0].supporting, c.first_supporting) << causes[0].id;
        EXPECT_EQ(causes[0].against, c.first_against) << causes[0].id;
    }
    const auto firewall = conclude_port(Ctx{"8080",
                                            {evidence("port_listen", Verdict::ok, "x", wide),
                                             evidence("firewall", Verdict::warn, "nft: 8080")}});
    EXPECT_EQ(firewall[0].detail, "nft: 8080");
    EXPECT_EQ(firewall[0].next,
              (std::vector<NextStep>{catalog::step("network_tools"), catalog::step("terminal")}));
}

}  // namespace
}  // namespace klv::diagnostic_recipes
