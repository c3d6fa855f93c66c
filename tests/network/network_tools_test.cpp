// The network tools' pure parts: the host checks and the resolver, the output text, the range
// check, and the readers of ping, traceroute, tracepath and server scan output.

#include "network/network_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/record.hpp"
#include "network/commands/tool_commands.hpp"
#include "network/tools.hpp"
#include "support/marked_output.hpp"

namespace klv::network_tools {
namespace {

namespace net = commands::network;

TEST(NetworkHosts, ValidateAndToolHostTable) {
    struct Case {
        std::string host;
        std::string validated;  // or the message
        std::string tool;       // or the message
    };
    const std::string chars(net::kHostMessage), dash(net::kLeadingDashMessage);
    const std::string name253 = std::string(249, 'a') + ".com";
    const Case cases[] = {
        {name253, name253, name253},
        {name253 + "x", chars, chars},
        {"  db.example.com\t", "db.example.com", "db.example.com"},
        {"fe80::1%eth0", "fe80::1%eth0", "fe80::1%eth0"},
        {"[2001:db8::1]", "[2001:db8::1]", "2001:db8::1"},
        {"[::1", "[::1", "[::1"},
        {"-x", "-x", dash},
        {"h\xc3\xa9.example", chars, chars},
        {"a b", chars, chars},
        {"", chars, chars},
        {"   ", chars, chars},
        {"a;b", chars, chars},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto v = net::validate_host(c.host);
        EXPECT_EQ(v ? *v : v.error().message(), c.validated);
        if (!v) {
            EXPECT_EQ(v.error().to_json()["context"]["field"], "host");
        }
        auto t = net::tool_host(c.host);
        EXPECT_EQ(t ? *t : t.error().message(), c.tool);
    }
}

TEST(NetworkHosts, ResolveChecksThePortFirstSortsAndRemovesDuplicates) {
    auto zero = net::resolve("not a host", 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_json()["context"]["field"], "port");
    EXPECT_EQ(zero.error().message(), "port must be between 1 and 65535");

    // Without a socket type the resolver lists every address once per type; one comes back.
    auto v4 = net::resolve("127.0.0.1", 22);
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ((*v4)[0].text(), "127.0.0.1:22");
    auto v6 = net::resolve("[::1]", 443);
    ASSERT_TRUE(v6);
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ((*v6)[0].text(), "[::1]:443");
    EXPECT_EQ((*v6)[0].ip_text(), "::1");
    // A leading "-" is only a tool's concern.
    auto dash = net::resolve("-127.0.0.1", 22);
    ASSERT_FALSE(dash);
    EXPECT_EQ(dash.error().code(), "remote.operation_failed");
    EXPECT_TRUE(dash.error().message().starts_with("DNS lookup failed: "))
        << dash.error().message();

    auto local = net::resolve("localhost", 80);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->front().family, AF_INET);
    EXPECT_TRUE(std::is_sorted(local->begin(), local->end()));
    EXPECT_EQ(std::adjacent_find(local->begin(), local->end()), local->end());
}

TEST(NetworkTools, InRange) {
    for (std::uint32_t ok : {1u, 10u})
        EXPECT_TRUE(net::in_range("count", ok));
    for (std::uint32_t bad : {0u, 11u}) {
        auto r = net::in_range("waitSecs", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_json()["context"]["field"], "waitSecs");
        EXPECT_EQ(r.error().message(), "the wait per reply must be 1 to 10 seconds");
    }
}

TEST(NetworkTools, ToolText) {
    struct Case {
        const char* what;
        models::CommandOutput run;
        std::string output;
        std::optional<std::string> stopped;
    };
    const std::string timeout(models::kTimeoutNote), cancelled(models::kCancelledNote);
    const Case cases[] = {
        {"plain", {"line 1\nline 2\n\n  ", "", 1, false}, "line 1\nline 2", std::nullopt},
        {"stderr lines trimmed and appended",
         {"out\n", "  warn: a \n\n b\n", 0, true},
         "out\nwarn: a\nb",
         std::nullopt},
        {"stderr alone", {"", "only\n", 2, false}, "only", std::nullopt},
        {"timed out", {"partial\n", timeout + "\n", -1, false}, "partial", "timed_out"},
        {"both notes: cancelled",
         {"p", timeout + "\n" + cancelled + "\n", -1, false},
         "p",
         "cancelled"},
        {"cancel first, then timeout",
         {"p", cancelled + "\n" + timeout + "\n", -1, false},
         "p",
         "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto text = tool_text(c.run);
        EXPECT_EQ(text.output, c.output);
        EXPECT_EQ(text.stopped, c.stopped);
    }

    const auto cut = tool_text({std::string(40000, 'x'), "", 0, true});
    EXPECT_EQ(cut.output, std::string(32768, 'x') + "\n\u2026");
    // Characters, not bytes: 32768 two-byte characters are kept whole.
    std::string wide;
    for (int i = 0; i < 32769; ++i)
        wide += "\xc3\xa9";
    const auto wide_cut = tool_text({wide, "", 0, true});
    EXPECT_EQ(wide_cut.output, wide.substr(0, 2 * 32768) + "\n\u2026");
    const auto exact = tool_text({std::string(32768, 'y'), "", 0, true});
    EXPECT_EQ(exact.output, std::string(32768, 'y'));
}

TEST(NetworkTools, ArgumentListsAndScripts) {
    EXPECT_EQ(ping_argv("10.0.0.1", 3, 2), (Candidate{"ping", {"-c", "3", "-W", "2", "10.0.0.1"}}));
    EXPECT_EQ(traceroute_argvs("h"),
              (std::vector<Candidate>{{"traceroute", {"-n", "-q", "1", "-w", "2", "-m", "30", "h"}},
                                      {"tracepath", {"-n", "-m", "30", "h"}}}));
    EXPECT_EQ(ping_script("it's", 4, 3),
              "h='it'\\''s'\n"
              "command -v ping >/dev/null 2>&1 || { echo 'ping is not installed on this server'; "
              "exit 127; }\n"
              "case \"$(uname -s)\" in\n"
              "Darwin|*BSD) ping -c 4 -W 3000 \"$h\" </dev/null 2>&1 ;;\n"
              "*) ping -c 4 -W 3 \"$h\" </dev/null 2>&1 ;;\n"
              "esac\n");
    EXPECT_TRUE(traceroute_script("$(x)").starts_with("h='$(x)'\n"));
    const auto scan = scan_script(test::kTestMarkers, "db", {22, 80, 443});
    EXPECT_TRUE(scan.starts_with("_k=" + test::kTestMarkers.token() + "\nh='db'\n"));
    EXPECT_NE(scan.find("for port in 22 80 443; do\n"), std::string::npos);
    EXPECT_TRUE(scan.ends_with("wait\necho \"$_k@@END@@\"\n"));
}

TEST(NetworkTools, NumbersBeforeAndAfter) {
    const std::string linux_line = "3 packets transmitted, 3 received, 0% packet loss, time 2003ms";
    EXPECT_EQ(number_before<std::uint32_t>(linux_line, " packets transmitted"), 3u);
    EXPECT_EQ(number_before<std::uint32_t>(linux_line, " received"), 3u);
    EXPECT_EQ(number_before<double>(linux_line, "% packet loss"), 0.0);
    EXPECT_EQ(number_before<std::uint32_t>(linux_line, "missing"), std::nullopt);
    EXPECT_EQ(number_before<std::uint32_t>("x, +3 errors", " errors"), 3u);
    EXPECT_EQ(number_before<double>("Lost = 0 (0% loss),", "% loss"), 0.0);
    EXPECT_EQ(number_before<std::uint32_t>(" packets", " packets"), std::nullopt);
    EXPECT_EQ(number_after<std::uint32_t>("Sent = 4, Received", "Sent = "), 4u);
    EXPECT_EQ(number_after<std::uint32_t>("Sent = 4.", "Sent = "), std::nullopt);
    EXPECT_EQ(number_after<double>("Minimum = 14ms", "Minimum = "), 14.0);
    EXPECT_EQ(number_after<double>("Minimum = ms", "Minimum = "), std::nullopt);
}

TEST(NetworkTools, ParsePingSamples) {
    struct Case {
        const char* what;
        std::string text;
        PingNumbers expected;
    };
    const Case cases[] = {
        {"linux",
         "3 packets transmitted, 3 received, 0% packet loss, time 2003ms\n"
         "rtt min/avg/max/mdev = 0.045/0.056/0.066/0.010 ms\n",
         {3, 3, 0.0, 0.045, 0.056, 0.066}},
        {"bsd and macos",
         "3 packets transmitted, 3 packets received, 0.0% packet loss\n"
         "round-trip min/avg/max/stddev = 14.296/15.227/16.083/0.726 ms\n",
         {3, 3, 0.0, 14.296, 15.227, 16.083}},
        {"windows",
         "    Packets: Sent = 4, Received = 4, Lost = 0 (0% loss),\n"
         "    Minimum = 14ms, Maximum = 16ms, Average = 15ms\n",
         {4, 4, 0.0, 14.0, 15.0, 16.0}},
        {"no answer",
         "2 packets transmitted, 0 received, 100% packet loss, time 1001ms\n",
         {2, 0, 100.0, std::nullopt, std::nullopt, std::nullopt}},
        {"no answer with errors",
         "3 packets transmitted, 0 received, +3 errors, 100% packet loss, time 2002ms\n",
         {3, 0, 100.0, std::nullopt, std::nullopt, std::nullopt}},
        {"the server's own sentence", "ping is not installed on this server", {}},
        {"the last summary wins",
         "1 packets transmitted, 1 received, 0% packet loss\n\n"
         "2 packets transmitted, 1 received, 50% packet loss\n",
         {2, 1, 50.0, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_ping(c.text), c.expected);
    }
}

TEST(NetworkTools, ParseTracerouteSamples) {
    const auto traceroute = parse_traceroute(
        "traceroute to 192.0.2.7 (192.0.2.7), 30 hops max, 60 byte packets\n"
        " 1  192.168.1.1  0.512 ms\n"
        " 2  *\n"
        " 3  (10.0.0.1)  <1 ms\n");
    EXPECT_EQ(traceroute, (std::vector<Hop>{{1, "192.168.1.1", {0.512}, 0},
                                            {2, std::nullopt, {}, 1},
                                            {3, "10.0.0.1", {1.0}, 0}}));
    const auto tracepath = parse_traceroute(
        " 1?: [LOCALHOST]                      pmtu 1500\n"
        " 1:  192.168.1.1                                           0.497ms\n"
        " 1:  192.168.1.1                                           0.431ms\n"
        " 2:  no reply\n"
        "     Resume: pmtu 1500\n");
    EXPECT_EQ(tracepath,
              (std::vector<Hop>{{1, "192.168.1.1", {0.497, 0.431}, 0}, {2, std::nullopt, {}, 1}}));
    // IPv6 in its compressed form; the first address of a hop stays.
    const auto v6 = parse_traceroute(" 1  2001:0db8:0:0::1  1.5 ms  [10.0.0.2]  2ms\n");
    EXPECT_EQ(v6, (std::vector<Hop>{{1, "2001:db8::1", {1.5, 2.0}, 0}}));
    EXPECT_EQ(parse_traceroute("neither traceroute nor tracepath is installed on this server"),
              std::vector<Hop>{});
}

TEST(NetworkTools, ParseScan) {
    struct Case {
        const char* what;
        models::CommandOutput run;
        std::optional<ScanReading> reading;
        std::string error;
    };
    const std::string rows = "@@SCAN@@\n@@OPEN@@ 22\n@@OPEN@@ 22\n@@OPEN@@ x\n  @@OPEN@@ 80 \n";
    const Case cases[] = {
        {"finished", {rows + "@@END@@\n", "", 0, true}, ScanReading{{22, 80}, std::nullopt}, ""},
        {"unsupported",
         {"@@SCAN@@\n@@STATE@@ unsupported\n@@END@@\n", "", 0, true},
         std::nullopt,
         std::string(kScanUnsupported)},
        {"timed out",
         {rows, std::string(models::kTimeoutNote) + "\n", -1, false},
         ScanReading{{22, 80}, "timed_out"},
         ""},
        {"cancelled",
         {rows, std::string(models::kTimeoutNote) + "\n" + std::string(models::kCancelledNote), -1,
          false},
         ScanReading{{22, 80}, "cancelled"},
         ""},
        {"cut short",
         {rows, "", 255, false},
         std::nullopt,
         "the port scan did not complete: remote command exited with status 255"},
        {"cut short with stderr",
         {rows, " ssh: lost \n", 255, false},
         std::nullopt,
         "the port scan did not complete: ssh: lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reading = parse_scan(test::marked(c.run), test::kTestMarkers);
        if (!c.reading) {
            ASSERT_FALSE(reading);
            EXPECT_EQ(reading.error().code(), "remote.operation_failed");
            EXPECT_EQ(reading.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(reading) << reading.error().message();
        EXPECT_EQ(*reading, *c.reading);
    }
    // A line without the run's token, as a tool on the server could print, is no open port.
    const models::CommandOutput forged{
        test::marked("@@SCAN@@\n") + "@@OPEN@@ 443\n" + test::marked("@@OPEN@@ 22\n@@END@@\n"), "",
        0, true};
    EXPECT_EQ(parse_scan(forged, test::kTestMarkers), (ScanReading{{22}, std::nullopt}));
}

TEST(NetworkTools, ResultsWriteEveryKeyInOrder) {
    EXPECT_EQ(records::write(PingResult{"h", 1, std::nullopt, 0.0, 0.5, std::nullopt, std::nullopt,
                                        "o", std::nullopt}),
              R"({"host":"h","transmitted":1,"received":null,"lossPercent":0,"minMs":0.5,)"
              R"("avgMs":null,"maxMs":null,"output":"o","stopped":null})");
    EXPECT_EQ(records::write(TracerouteResult{"h", {{1, std::nullopt, {0.5}, 2}}, "", "cancelled"}),
              R"({"host":"h","hops":[{"hop":1,"address":null,"rttMs":[0.5],"lost":2}],)"
              R"("output":"","stopped":"cancelled"})");
    EXPECT_EQ(records::write(TcpProbeResult{"h", 22, std::nullopt, false, std::nullopt, "x"}),
              R"({"host":"h","port":22,"address":null,"reachable":false,"latencyMs":null,)"
              R"("error":"x"})");
    EXPECT_EQ(records::write(PortScanResult{"h", std::nullopt, 3, {22}, std::nullopt}),
              R"({"host":"h","address":null,"requested":3,"open":[22],"stopped":null})");
}

}  // namespace
}  // namespace klv::network_tools
