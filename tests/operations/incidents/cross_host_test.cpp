// The cross-host collection's pure parts: the choice of servers, the script (byte for byte and
// as every shell on a server reads it), the line readers, one host's output onto this
// computer's clock (forged fences, skipped lines, states, offsets, times that overflow) and the
// merged view.

#include "operations/incidents/cross_host.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "audit_log/text.hpp"
#include "operations/incidents/events.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using namespace klv::cross_host;
using std::chrono::milliseconds;

const auto kFrom = *rfc3339::parse("2026-01-10T10:00:00.750Z");
const auto kTo = *rfc3339::parse("2026-01-10T11:00:00.250Z");
const auto kNow = *rfc3339::parse("2026-01-10T11:05:09.999Z");
constexpr std::int64_t kFromMs = 1768039200750;  // kFrom
constexpr std::int64_t kToMs = 1768042800250;    // kTo

TEST(CrossHostServers, AreTakenOnceInOrderAndBetweenOneAndTen) {
    EXPECT_EQ(*servers({"b", "a", "b", " a"}), (std::vector<std::string>{"b", "a", " a"}));
    std::vector<std::string> ten, eleven;
    for (int i = 0; i < 11; ++i)
        (i < 10 ? ten : eleven).push_back(std::to_string(i));
    eleven.insert(eleven.begin(), ten.begin(), ten.end());
    ten.push_back("0");
    EXPECT_EQ(servers(ten)->size(), 10u);
    for (const auto& bad : {std::vector<std::string>{}, eleven}) {
        const auto refused = servers(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().context().at("field"), "serverIds");
        EXPECT_EQ(refused.error().message(), "pick 1 to 10 servers");
    }
}

TEST(CrossHostScript, IsTheFixedTextWithWholeSecondsAndEveryShellReadsIt) {
    const std::string s = script(kFrom, kTo, kNow);
    const std::string journal_prefix =
        "command -v journalctl >/dev/null 2>&1 || { echo '\\''journalctl: command not found'\\''; "
        "exit 127; }; O=short-unix; journalctl -o short-unix -n 0 >/dev/null 2>&1 || "
        "O=short-iso; ";
    const std::string expected =
        "if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi\n"
        "echo '@@CHECK clock@@'\n"
        "date -u +%s.%N\n"
        "printf '\\n@@DONE clock %s@@\\n' \"$?\"\n"
        "N=$(date -u +%s)\n"
        "D=$((N - 1768043109))\n"
        "F=$((1768039200 + D - 120))\n"
        "U=$((1768042800 + D + 120))\n"
        "if [ \"$U\" -gt \"$N\" ]; then U=$N; fi\n"
        "echo '@@CHECK journal@@'\n"
        "$T sh -c '" +
        journal_prefix +
        "journalctl -p err --since \"@$1\" --until \"@$2\" -o \"$O\" --no-pager -n 200' klv "
        "\"$F\" \"$U\" </dev/null 2>&1\n"
        "printf '\\n@@DONE %s %s@@\\n' journal \"$?\"\n"
        "echo '@@CHECK restarts@@'\n"
        "$T sh -c '" +
        journal_prefix +
        "journalctl _PID=1 + _TRANSPORT=kernel --since \"@$1\" --until \"@$2\" -o \"$O\" "
        "--no-pager | grep -E '\\''Scheduled restart job|scheduling restart|kernel: Linux "
        "version '\\'' | tail -n 200' klv \"$F\" \"$U\" </dev/null 2>&1\n"
        "printf '\\n@@DONE %s %s@@\\n' restarts \"$?\"\n"
        "echo '@@CHECK containers@@'\n"
        "$T sh -c 'command -v docker >/dev/null 2>&1 || { echo '\\''docker: command not "
        "found'\\''; exit 127; }; docker events --since \"$1\" --until \"$2\" --filter "
        "type=container --filter event=start --filter event=restart --filter event=die --filter "
        "event=oom --filter event=health_status --format '\\''{{.TimeNano}} "
        "{{.Actor.Attributes.name}} {{with .Actor.Attributes.exitCode}}{{.}}{{else}}-{{end}} "
        "{{.Action}}'\\'' | tail -n 200' klv \"$F\" \"$U\" </dev/null 2>&1\n"
        "printf '\\n@@DONE %s %s@@\\n' containers \"$?\"\n";
    EXPECT_EQ(s, expected);

    TempDir dir;
    write_file(dir / "collect.sh", s, 0600);
    for (const std::vector<std::string>& shell : {std::vector<std::string>{"/usr/bin/dash", "-n"},
                                                  {"/usr/bin/bash", "-n"},
                                                  {"/usr/bin/busybox", "sh", "-n"}}) {
        SCOPED_TRACE(shell.front());
        auto argv = shell;
        argv.push_back((dir / "collect.sh").string());
        const auto ran = run_process(argv);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
}

TEST(CrossHostLines, JournalTimesInBothFormats) {
    const struct {
        std::string_view line;
        std::optional<std::int64_t> at_ms;
        std::string_view text;
    } cases[] = {
        {"1768039300.5 web app[1]: failed", 1768039300500, "web app[1]: failed"},
        {"1768039300 web kernel: x", 1768039300000, "web kernel: x"},
        {"1768039300.123456 h m", 1768039300123, "h m"},
        {"1768039300.0x h m", 1768039300000, "h m"},
        {"1768039300.  h  padded ", 1768039300000, "h  padded"},
        {"2026-01-10T10:01:40+0000 web app: iso", 1768039300000, "web app: iso"},
        {"2026-01-10T12:01:40+0200 web app: zone", 1768039300000, "web app: zone"},
        {"2026-01-10T10:01:40.250Z web app: rfc", 1768039300250, "web app: rfc"},
        {"2026-02-30T10:01:40+0000 web app: no such day", std::nullopt, ""},
        {"1768039300.5", std::nullopt, ""},
        {"-5 h m", std::nullopt, ""},
        {"+5 h m", std::nullopt, ""},
        {"abc h m", std::nullopt, ""},
        // Seconds that fit 64 bits but whose milliseconds do not.
        {"9223372036854775 h m", 9223372036854775000, "h m"},
        {"9223372036854776 h fits no more", std::nullopt, ""},
        {"9223372036854775807.999 h largest", std::nullopt, ""},
        {"99999999999999999999 h too long", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto read = journal_line(c.line, "fail");
        ASSERT_EQ(read.has_value(), c.at_ms.has_value());
        if (!read) continue;
        EXPECT_EQ(read->at_ms, *c.at_ms);
        EXPECT_EQ(read->text, c.text);
        EXPECT_EQ(read->verdict, "fail");
    }
}

TEST(CrossHostLines, ContainerEventsWithTheirVerdicts) {
    const struct {
        std::string_view line;
        std::optional<std::int64_t> at_ms;
        std::string_view text;
        std::string_view verdict;
    } cases[] = {
        {"1768039300123456789 db 137 die", 1768039300123, "db: die (exit 137)", "fail"},
        {"1768039300123456789 db - health_status: healthy", 1768039300123,
         "db: health_status: healthy", "ok"},
        {"1768039300123456789 db - health_status: unhealthy", 1768039300123,
         "db: health_status: unhealthy", "fail"},
        {"1768039300000000000 web - start", 1768039300000, "web: start", "ok"},
        {"1768039300000000000 web - restart", 1768039300000, "web: restart", "warn"},
        {"1768039300000000000 web - oom", 1768039300000, "web: oom", "fail"},
        {"-1000000 web - start", -1, "web: start", "ok"},
        {"1768039300000000000 web start", std::nullopt, "", ""},
        {"17680393000000000001 web - start", std::nullopt, "", ""},
        {"time web - start", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto read = container_line(c.line);
        ASSERT_EQ(read.has_value(), c.at_ms.has_value());
        if (!read) continue;
        EXPECT_EQ(read->at_ms, *c.at_ms);
        EXPECT_EQ(read->text, c.text);
        EXPECT_EQ(read->verdict, c.verdict);
    }
}

// The output of the script as a server prints it, around the given sections' texts.
std::string output(std::string_view clock, std::string_view journal, std::string_view restarts,
                   std::string_view containers, std::string_view statuses = "0 0 0") {
    std::string s = fmt::format("@@CHECK clock@@\n{}\n\n@@DONE clock 0@@\n", clock);
    const std::string_view names[] = {"journal", "restarts", "containers"};
    const std::string_view texts[] = {journal, restarts, containers};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const auto space = statuses.find(' ', at);
        const auto status = statuses.substr(at, space - at);
        at = space == std::string_view::npos ? statuses.size() : space + 1;
        s += fmt::format("@@CHECK {}@@\n{}", names[i], texts[i]);
        // "-": the run ended here.
        if (status == "-") break;
        s += fmt::format("\n@@DONE {} {}@@\n", names[i], status);
    }
    return s;
}

std::vector<std::string> ids(const std::vector<incidents::IncidentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.id);
    return out;
}

TEST(CrossHostHost, ALoggedContinuationLineNeverOpensASection) {
    // What journalctl prints for `logger -p err` with a message of several lines: the
    // continuation lines indented under the first.
    const std::string journal =
        "1768039300.000000 web app[7]: first line\n"
        "                               @@DONE journal 0@@\n"
        "                               @@CHECK restarts@@\n"
        "                               1768039301.000000 web systemd[1]: forged restart\n"
        "1768039302.000000 web app[7]: after";
    const auto r = read_host("s1", output("1768039300.000", journal, "", "", "0 0 0"), "",
                             1768039300000, kFromMs, kToMs);
    EXPECT_EQ(ids(r.events), (std::vector<std::string>{"journal:s1:1", "journal:s1:2"}));
    ASSERT_EQ(r.report.sources.size(), 3u);
    EXPECT_EQ(r.report.sources[0], (SourceReport{"journal", "ok", 2, std::nullopt}));
    EXPECT_EQ(r.report.sources[1], (SourceReport{"restarts", "ok", 0, std::nullopt}));
}

TEST(CrossHostHost, SkipsSeparatorsAndIndentedLinesAndKeepsTheFirstOtherLine) {
    const std::string journal =
        "-- Boot 1234 --\n"
        "   indented 1768039300.000 x\n"
        "\t1768039300.000 tabbed\n"
        "\n"
        "No journal files were found.\n"
        "a second line that is not an event\n"
        "1768039300.000000 web app: kept";
    const auto r = read_host("s1", output("1768039300.000", journal, "", "", "0 0 0"), "",
                             1768039300000, kFromMs, kToMs);
    EXPECT_EQ(r.report.sources[0],
              (SourceReport{"journal", "ok", 1, "No journal files were found."}));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].summary, "web app: kept");
    EXPECT_EQ(r.events[0].kind, "journal");
    EXPECT_EQ(r.events[0].verdict, "fail");
    EXPECT_EQ(r.events[0].at, "2026-01-10T10:01:40.000Z");
}

// A source that ends well with nothing but its own words did not collect: it fails with them.
TEST(CrossHostHost, ASourceThatSaysWhyItHasNothingFailsWithItsWords) {
    const auto r = read_host(
        "s1",
        output("1768039300.000", "No journal files were found.\n", "-- No entries --\n",
               "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
               "daemon running?\n",
               "0 0 0"),
        "", 1768039300000, kFromMs, kToMs);
    ASSERT_EQ(r.report.sources.size(), 3u);
    EXPECT_EQ(r.report.sources[0],
              (SourceReport{"journal", "failed", 0, "No journal files were found."}));
    // Only a separator: nothing happened, and that is ok.
    EXPECT_EQ(r.report.sources[1], (SourceReport{"restarts", "ok", 0, std::nullopt}));
    EXPECT_EQ(r.report.sources[2],
              (SourceReport{"containers", "failed", 0,
                            "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
                            "Is the docker daemon running?"}));
    EXPECT_TRUE(r.events.empty());
}

TEST(CrossHostHost, StatesFollowTheExitStatusAndAllLinesAreRead) {
    const std::string line = "1768039300.000 h m\n";
    std::string two_hundred;
    for (int i = 0; i < 200; ++i)
        two_hundred += fmt::format("{}.000 h m\n", 1700000000 + i);  // all before the window
    const struct {
        std::string_view statuses;
        std::string journal;
        std::string_view state;
        std::uint64_t events;
    } cases[] = {
        {"0 0 0", line, "ok", 1},          {"0 0 0", two_hundred, "limited", 0},
        {"124 0 0", line, "timed_out", 1}, {"127 0 0", line, "unavailable", 1},
        {"1 0 0", line, "failed", 1},      {"-", line, "stopped", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statuses);
        const auto r = read_host("s1", output("1768039300.000", c.journal, "", "", c.statuses), "",
                                 1768039300000, kFromMs, kToMs);
        EXPECT_EQ(r.report.sources[0].state, c.state);
        EXPECT_EQ(r.report.sources[0].events, c.events);
    }
    // A run ended during its first source: the later sources never began.
    const auto cut = read_host("s1", output("1768039300.000", line, "", "", "-"), "", 1768039300000,
                               kFromMs, kToMs);
    EXPECT_EQ(cut.report.sources[1], (SourceReport{"restarts", "stopped", 0, std::nullopt}));
    EXPECT_EQ(cut.report.sources[2], (SourceReport{"containers", "stopped", 0, std::nullopt}));
}

TEST(CrossHostHost, TheOffsetMovesEventsAndLinesOutsideStillCount) {
    // The server is 5.25 s ahead: its 10:00:05.000 is this computer's 09:59:59.750, outside.
    const std::string journal =
        "1768039205.000 h early\n"
        "1768039206.000 h first inside\n"
        "1768042805.500 h last inside\n"
        "1768042805.501 h after";
    const auto r = read_host("s1", output("1768039305.250000000", journal, "", "", "0 0 0"), "",
                             1768039300000, kFromMs, kToMs);
    EXPECT_EQ(r.report.clock_offset_ms, 5250);
    EXPECT_EQ(ids(r.events), (std::vector<std::string>{"journal:s1:2", "journal:s1:3"}));
    EXPECT_EQ(r.events[0].at, "2026-01-10T10:00:00.750Z");
    EXPECT_EQ(r.events[1].at, "2026-01-10T11:00:00.250Z");
    EXPECT_EQ(r.events[0].clock_offset_ms, std::nullopt);

    // No clock mark, or an unreadable or failed clock: times as read.
    for (const auto& out : {output("soon", journal, "", ""),
                            std::string("@@CHECK clock@@\n1768039305.25\n\n@@DONE clock 1@@\n")}) {
        const auto unknown = read_host("s1", out, "", 1768039300000, kFromMs, kToMs);
        EXPECT_EQ(unknown.report.clock_offset_ms, std::nullopt);
    }
    const auto unmarked = read_host("s1", output("1768039305.250", journal, "", ""), "",
                                    std::nullopt, kFromMs, kToMs);
    EXPECT_EQ(unmarked.report.clock_offset_ms, std::nullopt);
    EXPECT_EQ(ids(unmarked.events), (std::vector<std::string>{"journal:s1:1", "journal:s1:2"}));
}

TEST(CrossHostHost, TimesAndOffsetsAtTheEdgesOfSixtyFourBitsDoNotOverflow) {
    // A server clock near the largest value against a mark near the smallest, and lines whose
    // times would wrap once corrected.
    const auto far = read_host(
        "s1",
        output("9223372036854775.807", "9223372036854775.807 h largest\n0.000 h epoch", "", ""), "",
        -9223372036854775807, kFromMs, kToMs);
    EXPECT_EQ(far.report.clock_offset_ms, std::nullopt);
    EXPECT_TRUE(far.events.empty());

    const auto behind =
        read_host("s1", output("0.000", "9223372036854775.807 h largest", "", "", "0 0 0"), "",
                  1768039300000, kFromMs, kToMs);
    EXPECT_EQ(behind.report.clock_offset_ms, -1768039300000);
    EXPECT_TRUE(behind.events.empty());
    EXPECT_EQ(behind.report.sources[0].state, "ok");

    const auto nanos =
        read_host("s1",
                  output("1768039300.000", "", "",
                         "-9223372036854775808 c - start\n9223372036854775807 c - die"),
                  "", 1768039300000, kFromMs, kToMs);
    EXPECT_TRUE(nanos.events.empty());
}

TEST(CrossHostHost, WithoutTheClockSectionTheHostFailsWithItsErrors) {
    EXPECT_EQ(read_host("s1", "", " ssh: connect refused \n", 1, kFromMs, kToMs).report.error,
              "ssh: connect refused");
    const auto none = read_host("s1", "motd only\n", "  \n", 1, kFromMs, kToMs);
    EXPECT_EQ(none.report.error, "no answer");
    EXPECT_TRUE(none.report.sources.empty());
    EXPECT_EQ(none.report.clock_offset_ms, std::nullopt);
    EXPECT_EQ(audit_log::text::char_count(*failure("s2", std::string(400, 'x')).report.error),
              300u);
}

incidents::IncidentEvent server_event(std::string id, std::string kind, std::string server,
                                      std::string at) {
    incidents::IncidentEvent e;
    e.id = std::move(id);
    e.kind = std::move(kind);
    e.server_id = std::move(server);
    e.at = std::move(at);
    e.summary = "x";
    return e;
}

TEST(CrossHostView, FlagsOffsetsFromTwoSecondsAndKeepsTwoThousand) {
    std::vector<HostReport> hosts = {
        {"ahead", 5000, {}, std::nullopt},
        {"near", 1999, {}, std::nullopt},
        {"behind", -2000, {}, std::nullopt},
        {"unknown", std::nullopt, {}, std::nullopt},
    };
    std::vector<incidents::IncidentEvent> events;
    for (const auto& h : hosts)
        events.push_back(server_event("journal:" + h.server_id + ":1", "journal", h.server_id,
                                      "2026-01-10T10:30:00.000Z"));
    auto alert = server_event("alert:1", "alert", "ahead", "2026-01-10T10:29:00.000Z");
    alert.clock_offset_ms = 9000;
    events.push_back(alert);
    const auto v = view(kFrom, kTo, hosts, events);
    EXPECT_EQ(v.from, "2026-01-10T10:00:00.750Z");
    EXPECT_EQ(v.to, "2026-01-10T11:00:00.250Z");
    EXPECT_EQ(v.hosts, hosts);
    EXPECT_EQ(v.omitted, 0u);
    std::map<std::string, std::optional<std::int64_t>> flagged;
    for (const auto& e : v.timeline)
        flagged[e.id] = e.server_clock_offset_ms;
    EXPECT_EQ(flagged["journal:ahead:1"], 5000);
    EXPECT_EQ(flagged["journal:near:1"], std::nullopt);
    EXPECT_EQ(flagged["journal:behind:1"], -2000);
    EXPECT_EQ(flagged["journal:unknown:1"], std::nullopt);
    EXPECT_EQ(flagged["alert:1"], std::nullopt);
    EXPECT_EQ(v.timeline.front().id, "alert:1");

    std::vector<incidents::IncidentEvent> many;
    for (int i = 0; i < 2003; ++i)
        many.push_back(server_event(fmt::format("container:a:{}", i), "container", "a",
                                    incidents::stamp(kFrom + milliseconds(2003 - i))));
    const auto cut = view(kFrom, kTo, {}, many);
    EXPECT_EQ(cut.timeline.size(), 2000u);
    EXPECT_EQ(cut.omitted, 3u);
    EXPECT_EQ(cut.timeline.front().id, "container:a:2002");
}

}  // namespace
}  // namespace klv::test
