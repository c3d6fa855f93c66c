// The clock-drift and name-resolution recipes: the remote clock reading and its offsets, the
// timedatectl and time-daemon forms (systemd 252, chrony, ntpq, timesyncd; the machine's own
// timedatectl refusal), dig and nslookup answers, their judges and the conclusions.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "operations/diagnostics/clock.hpp"
#include "operations/diagnostics/dns.hpp"
#include "recipe_cases.hpp"
#include "support/process.hpp"

namespace klv::diagnostic_recipes {
namespace {

using recipe_cases::evidence;
using recipe_cases::f;
using recipe_cases::ids;

const std::string kDot = " \xC2\xB7 ";

Finding judge(Judge j, const std::string& output, std::optional<std::int32_t> code = 0,
              std::string_view target = "", std::int64_t at_ms = 0) {
    return j(JudgeInput{code, output, target, at_ms});
}

std::string fmt_ms(std::int64_t ms) {
    std::string s = std::to_string(ms);
    return std::string(3 - s.size(), '0') + s;
}

TEST(ClockRecipe, RemoteEpoch) {
    struct Case {
        std::string output;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"1700000000\n", 1700000000000},
        {"1700000000.5\n", 1700000000500},
        {"1700000000.123456789\n", 1700000000123},
        {"1700000000.\n", 1700000000000},
        {"1700000000.x9\n", 1700000000000},
        {"+12.05\n", 12050},
        {"-1.5\n", -500},
        {"\n  1700000000.25  \nrest\n", 1700000000250},
        {"abc.5\n", std::nullopt},
        {"17e9\n", std::nullopt},
        {"", std::nullopt},
        {"9223372036854775.807\n", std::numeric_limits<std::int64_t>::max()},
        // A 19-digit reading has no millisecond count in 64 bits.
        {"9223372036854775807.999\n", std::nullopt},
        {"-9223372036854775808\n", std::nullopt},
        {"9223372036854776.000\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(catalog::remote_epoch_ms(c.output), c.ms) << c.output;
}

TEST(ClockRecipe, OffsetJudge) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::int64_t offset_ms;
        Finding expected;
    };
    const Case cases[] = {
        {0, f("+0.0 s", Verdict::ok)},         {-40, f("+0.0 s", Verdict::ok)},
        {-50, f("-0.1 s", Verdict::ok)},       {1999, f("+2.0 s", Verdict::ok)},
        {2000, f("+2.0 s", Verdict::warn)},    {-1999, f("-2.0 s", Verdict::ok)},
        {-2000, f("-2.0 s", Verdict::warn)},   {29999, f("+30.0 s", Verdict::warn)},
        {30000, f("+30.0 s", Verdict::fail)},  {-29999, f("-30.0 s", Verdict::warn)},
        {-30000, f("-30.0 s", Verdict::fail)}, {45249, f("+45.2 s", Verdict::fail)},
        {45250, f("+45.3 s", Verdict::fail)},
    };
    for (const auto& c : cases) {
        const std::int64_t remote = now + c.offset_ms;
        const std::string out =
            std::to_string(remote / 1000) + "." + fmt_ms(remote % 1000) + "000000\n";
        EXPECT_EQ(judge(judge_clock_offset, out, 0, "", now), c.expected) << c.offset_ms;
    }
    EXPECT_EQ(judge(judge_clock_offset, "date: invalid date\n", 0, "", now),
              f("date: invalid date", Verdict::unknown));
    EXPECT_EQ(judge(judge_clock_offset, "9223372036854775807.999\n", 0, "", now),
              f("9223372036854775807.999", Verdict::unknown));
    // The widest difference of two readings is still written whole.
    EXPECT_EQ(catalog::offset_text(std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()),
              "+18446744073709551.6 s");
    EXPECT_EQ(judge(judge_clock_offset, "-9223372036854775.808\n", 0, "", now).verdict,
              Verdict::fail);
}

TEST(ClockRecipe, TimeSyncAndDaemon) {
    struct Case {
        Judge judge;
        std::string output;
        Finding expected;
        std::optional<std::int32_t> code = 0;
    };
    const Case cases[] = {
        {judge_time_sync, "Timezone=UTC\nLocalRTC=no\nCanNTP=yes\nNTP=yes\nNTPSynchronized=no\n",
         f("NTP=yes" + kDot + "NTPSynchronized=no", Verdict::warn)},
        {judge_time_sync, "NTP=no\nNTPSynchronized=no\n",
         f("NTP=no" + kDot + "NTPSynchronized=no", Verdict::fail)},
        {judge_time_sync, "NTP=no\nNTPSynchronized=yes\n",
         f("NTP=no" + kDot + "NTPSynchronized=yes", Verdict::ok)},
        {judge_time_sync,
         "               Local time: Mon 2026-12-28 09:00:00 UTC\n"
         "System clock synchronized: yes\n              NTP service: inactive\n",
         f("System clock synchronized: yes" + kDot + "NTP service: inactive", Verdict::ok)},
        {judge_time_sync, "System clock synchronized: no\nNTP service: inactive\n",
         f("System clock synchronized: no" + kDot + "NTP service: inactive", Verdict::fail)},
        {judge_time_sync, "NTP synchronized: no\nNetwork time on: yes\n",
         f("NTP synchronized: no" + kDot + "Network time on: yes", Verdict::warn)},
        {judge_time_sync,
         "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
         "Failed to connect to bus: Host is down\n",
         f("System has not been booted with systemd as init system (PID 1). Can't operate.",
           Verdict::unknown),
         1},
        {judge_ntp_status,
         "## chrony\nReference ID    : 7F7F0101 ()\nStratum         : 9\n"
         "System time     : 0.000012 seconds fast of NTP time\nLeap status     : Normal\n",
         f("Normal" + kDot + "0.000012 seconds fast of NTP time", Verdict::ok)},
        {judge_ntp_status,
         "## chrony\nReference ID    : 00000000 ()\nSystem time     : 0.000000000 seconds slow of "
         "NTP time\nLeap status     : Not synchronised\n",
         f("Not synchronised" + kDot + "0.000000000 seconds slow of NTP time", Verdict::warn)},
        {judge_ntp_status, "## chrony\n506 Cannot talk to daemon\n",
         f("506 Cannot talk to daemon", Verdict::fail)},
        {judge_ntp_status, "## chrony\nReference ID : x\n",
         f("Reference ID : x", Verdict::unknown)},
        {judge_ntp_status,
         "chronyc: command not found\n",
         {"", Reason::dependency, Verdict::unknown},
         127},
        {judge_ntp_status,
         "## ntpq\n     remote           refid      st t when poll reach   delay   offset  jitter\n"
         "==============================================================================\n"
         "*10.0.0.1        .GPS.            1 u   33   64  377    0.312   -0.021   0.010\n"
         "+10.0.0.2        10.0.0.1         2 u   12   64  377    0.401    0.102   0.020\n",
         f("*10.0.0.1", Verdict::ok)},
        {judge_ntp_status, "## ntpq\n     remote refid\n 10.0.0.2 .INIT.\n", f("", Verdict::warn)},
        {judge_ntp_status, "## ntpq\nntpq: read: Connection refused\n",
         f("ntpq: read: Connection refused", Verdict::fail)},
        {judge_ntp_status,
         "## timesyncd\n       Server: 10.0.0.1 (ntp.example.com)\nPoll interval: 34min 8s\n"
         "         Leap: normal\n Packet count: 12\n",
         f("10.0.0.1 (ntp.example.com)", Verdict::ok)},
        {judge_ntp_status, "## timesyncd\nServer: 10.0.0.1\nPacket count: 0\n",
         f("10.0.0.1", Verdict::warn)},
        {judge_ntp_status, "## timesyncd\nFailed to query server: Host is down\n",
         f("Failed to query server: Host is down", Verdict::unknown)},
        {judge_ntp_status, "nothing here\n", f("nothing here", Verdict::unknown)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge(c.judge, c.output, c.code), c.expected) << c.output;
}

// The machine's own timedatectl, which has no systemd to ask here: unknown with its own words.
TEST(ClockRecipe, RealTimedatectl) {
    const auto run = test::run_process(
        {"/bin/sh", "-c", "timedatectl show 2>/dev/null || timedatectl status 2>&1"});
    if (run.out.find("NTP") != std::string::npos) GTEST_SKIP() << "this machine runs systemd";
    const auto found = judge(judge_time_sync, run.out, run.exit_code);
    EXPECT_EQ(found.verdict, Verdict::unknown) << run.out;
}

TEST(ClockRecipe, Conclusion) {
    struct Case {
        std::vector<EvidencePair> evidence;
        std::vector<std::string> causes;
        std::vector<std::string> supporting = {};
    };
    const Case cases[] = {
        {{evidence("clock_offset", Verdict::fail, "+45.0 s"),
          evidence("time_sync", Verdict::fail, "NTP=no"), evidence("ntp_status", Verdict::ok, "")},
         {"clock_off", "ntp_disabled"},
         {"clock_offset", "time_sync"}},
        {{evidence("clock_offset", Verdict::warn, "+3.0 s"),
          evidence("time_sync", Verdict::ok, "NTPSynchronized=yes"),
          evidence("ntp_status", Verdict::ok, "Normal")},
         {"local_clock_off"},
         {"clock_offset", "time_sync", "ntp_status"}},
        {{evidence("clock_offset", Verdict::fail, "+45.0 s"),
          evidence("time_sync", Verdict::unknown, ""),
          evidence("ntp_status", Verdict::fail, "506 Cannot talk to daemon")},
         {"clock_off", "ntp_unsynced"},
         {"clock_offset", "ntp_status"}},
        {{evidence("clock_offset", Verdict::ok, "+0.0 s"), evidence("time_sync", Verdict::ok, ""),
          evidence("ntp_status", Verdict::ok, "")},
         {}},
    };
    for (const auto& c : cases) {
        const auto causes = conclude_clock(Ctx{"", c.evidence});
        ASSERT_EQ(ids(causes), c.causes);
        if (!causes.empty()) {
            EXPECT_EQ(causes[0].supporting, c.supporting);
        }
    }
    const auto unsynced = conclude_clock(Ctx{"",
                                             {evidence("clock_offset", Verdict::ok, "+0.1 s"),
                                              evidence("time_sync", Verdict::warn, " ")}});
    ASSERT_EQ(ids(unsynced), std::vector<std::string>{"ntp_unsynced"});
    EXPECT_EQ(unsynced[0].detail, "time_sync");
    EXPECT_EQ(unsynced[0].against, std::vector<std::string>{"clock_offset"});
    const auto local = conclude_clock(Ctx{"",
                                          {evidence("clock_offset", Verdict::warn, "+3.0 s"),
                                           evidence("time_sync", Verdict::ok, "")}});
    EXPECT_TRUE(local[0].next.empty());
    const auto off = conclude_clock(Ctx{"", {evidence("clock_offset", Verdict::warn, "+3.0 s")}});
    EXPECT_EQ(off[0].next,
              (std::vector<NextStep>{catalog::step("terminal"), catalog::step("runbook")}));
}

// dig's lines as the probe keeps them (its grep for status, answers and errors).
const std::string kDigAnswer =
    ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 4711\n"
    "web.klv.test.\t\t3600\tIN\tA\t10.1.2.3\n";
const std::string kDigNoData = ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 4712\n";
const std::string kDigNx = ";; ->>HEADER<<- opcode: QUERY, status: NXDOMAIN, id: 4713\n";
const std::string kDigServfail = ";; ->>HEADER<<- opcode: QUERY, status: SERVFAIL, id: 4714\n";
const std::string kDigRefused = ";; ->>HEADER<<- opcode: QUERY, status: REFUSED, id: 4715\n";
const std::string kDigTimeout =
    ";; communications error to 127.0.0.3#53: timed out\n"
    ";; no servers could be reached\n";

TEST(DnsRecipe, Answers) {
    using catalog::DnsStatus;
    const std::string out = "## 127.0.0.1\n" + kDigAnswer + "## 127.0.0.2\n" + kDigNoData +
                            "## 127.0.0.3\n" + kDigTimeout + "## 127.0.0.4\n" + kDigNx +
                            kDigTimeout + "## 127.0.0.5\n" + kDigServfail + "## 127.0.0.6\n" +
                            kDigRefused + "## 127.0.0.7\ndig: couldn't get address\n";
    const auto answers = catalog::dns_answers(out);
    EXPECT_EQ(answers, (std::vector<catalog::DnsAnswer>{{"127.0.0.1", DnsStatus::answered},
                                                        {"127.0.0.2", DnsStatus::no_data},
                                                        {"127.0.0.3", DnsStatus::no_response},
                                                        {"127.0.0.4", DnsStatus::no_such_name},
                                                        {"127.0.0.5", DnsStatus::server_failure},
                                                        {"127.0.0.6", DnsStatus::refused},
                                                        {"127.0.0.7", DnsStatus::unreadable}}));
    EXPECT_EQ(catalog::show_answers({answers[0], answers[2], answers[6]}),
              "127.0.0.1 ok" + kDot + "127.0.0.3 timeout" + kDot + "127.0.0.7 ?");
    const std::string nslookup =
        "## nslookup\nServer:\t\t127.0.0.1\nAddress:\t127.0.0.1#53\n\nName:\tweb.klv.test\n"
        "Address: 10.1.2.3\n";
    EXPECT_EQ(catalog::dns_answers(nslookup),
              (std::vector<catalog::DnsAnswer>{{"nslookup", DnsStatus::answered}}));
    EXPECT_EQ(catalog::dns_answers("## nslookup\nServer: 127.0.0.1\n"),
              (std::vector<catalog::DnsAnswer>{{"nslookup", DnsStatus::unreadable}}));
}

TEST(DnsRecipe, Judges) {
    struct Case {
        Judge judge;
        std::string output;
        Finding expected;
        std::optional<std::int32_t> code = 0;
    };
    const Case cases[] = {
        {judge_resolv_conf,
         "search klv.test\nnameserver 10.0.0.53\nnameserver\tfe80::1%eth0\n"
         "nameserver\noptions edns0\n",
         f("10.0.0.53, fe80::1%eth0", Verdict::ok)},
        {judge_resolv_conf, "search klv.test\noptions edns0\n",
         f("/etc/resolv.conf", Verdict::fail), 1},
        {judge_resolv_conf, "grep: /etc/resolv.conf: No such file or directory\n",
         f("grep: /etc/resolv.conf: No such file or directory", Verdict::fail), 2},
        {judge_name_lookup,
         "10.1.2.3        STREAM web.klv.test\n10.1.2.3        DGRAM\n10.1.2.3        RAW\n"
         "fd00::3         STREAM\nfd00::3         DGRAM\nfd00::3         RAW\n",
         f("10.1.2.3, fd00::3", Verdict::ok)},
        {judge_name_lookup, "", f("web.klv.test", Verdict::fail), 2},
        {judge_name_lookup, "", f("web.klv.test" + kDot + "timeout", Verdict::fail), 124},
        {judge_name_lookup, "", f("web.klv.test" + kDot + "timeout", Verdict::fail), 143},
        {judge_name_lookup, "getent: bad database\n", f("getent: bad database", Verdict::unknown),
         1},
        {judge_name_lookup, "", {"", Reason::partial, Verdict::unknown}, std::nullopt},
        {judge_hosts_file, "10.9.8.7 API.klv.TEST api # pinned\n",
         f("10.9.8.7 API.klv.TEST api # pinned", Verdict::warn), 0},
        {judge_hosts_file, "web.klv.test 10.0.0.1\n", f("", Verdict::ok), 0},
        {judge_hosts_file, "", f("", Verdict::ok), 1},
        {judge_dns_query, "## 10.0.0.53\n" + kDigAnswer + "## 10.0.0.54\n" + kDigTimeout,
         f("10.0.0.53 ok" + kDot + "10.0.0.54 timeout", Verdict::warn)},
        {judge_dns_query, "## 10.0.0.53\n" + kDigAnswer, f("10.0.0.53 ok", Verdict::ok)},
        {judge_dns_query, "## 10.0.0.53\n" + kDigNx, f("10.0.0.53 nxdomain", Verdict::fail)},
        {judge_dns_query, "", {"", Reason::none, Verdict::unknown}},
    };
    for (const auto& c : cases) {
        const std::string_view target =
            c.judge == judge_hosts_file ? "api.klv.test" : "web.klv.test";
        EXPECT_EQ(judge(c.judge, c.output, c.code, target), c.expected) << c.output;
    }
}

TEST(DnsRecipe, Conclusion) {
    const auto query = [](std::string out) {
        return evidence("dns_query", Verdict::warn, "", std::move(out));
    };
    struct Case {
        std::vector<EvidencePair> evidence;
        std::vector<std::string> causes;
        std::string last_detail = "";
    };
    const Case cases[] = {
        {{evidence("resolv_conf", Verdict::fail, "/etc/resolv.conf"),
          evidence("name_lookup", Verdict::fail, "x")},
         {"dns_no_nameserver"},
         "/etc/resolv.conf"},
        {{evidence("hosts_file", Verdict::warn, "10.9.8.7 api.klv.test"),
          query("## 127.0.0.254\n" + kDigTimeout)},
         {"dns_hosts_override", "dns_unreachable"},
         "127.0.0.254 timeout"},
        {{query("## 127.0.0.1\n" + kDigNx + "## 127.0.0.2\n" + kDigNoData)},
         {"dns_nxdomain"},
         "web.klv.test" + kDot + "127.0.0.1 nxdomain" + kDot + "127.0.0.2 nodata"},
        {{query("## 127.0.0.1\n" + kDigAnswer + "## 127.0.0.3\n" + kDigTimeout)},
         {"dns_unreachable"},
         "127.0.0.3 timeout"},
        {{query("## 127.0.0.1\n" + kDigRefused + "## 127.0.0.2\n" + kDigServfail)},
         {"dns_server_error"},
         "127.0.0.1 refused" + kDot + "127.0.0.2 servfail"},
        {{query("## 127.0.0.1\n" + kDigAnswer + "## 127.0.0.2\n" + kDigRefused)}, {}},
        {{evidence("name_lookup", Verdict::fail, "web.klv.test"),
          evidence("dns_query", Verdict::ok, "127.0.0.1 ok", "## 127.0.0.1\n" + kDigAnswer)},
         {"dns_nss"},
         "web.klv.test"},
    };
    for (const auto& c : cases) {
        const auto causes = conclude_dns(Ctx{"web.klv.test", c.evidence});
        ASSERT_EQ(ids(causes), c.causes);
        if (!causes.empty()) {
            EXPECT_EQ(causes.back().detail, c.last_detail);
        }
    }
    const auto unreachable =
        conclude_dns(Ctx{"web.klv.test",
                         {evidence("name_lookup", Verdict::fail, "web.klv.test"),
                          query("## 127.0.0.254\n" + kDigTimeout)}});
    EXPECT_EQ(unreachable[0].supporting, (std::vector<std::string>{"dns_query", "name_lookup"}));
    EXPECT_EQ(unreachable[0].next,
              (std::vector<NextStep>{catalog::step("network_tools"), catalog::step("terminal")}));
    const auto nss =
        conclude_dns(Ctx{"web.klv.test",
                         {evidence("name_lookup", Verdict::fail, ""),
                          evidence("dns_query", Verdict::ok, "", "## 1.1.1.1\n" + kDigAnswer)}});
    EXPECT_EQ(nss[0].against, std::vector<std::string>{"dns_query"});
}

}  // namespace
}  // namespace klv::diagnostic_recipes
