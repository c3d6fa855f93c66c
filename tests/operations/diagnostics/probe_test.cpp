// The fence reader over its edge cases, and the quick-check script run by a local sh with fake
// tools first on PATH, read back into its checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/fenced_text.hpp"
#include "operations/diagnostics/probe.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"

namespace klv::diagnostics_probe {
namespace {

// The run's token; T(text) writes it before every fence of `text`.
const std::string& kToken = test::kFenceToken;

std::string T(std::string text) {
    return test::with_token(std::move(text));
}

std::vector<CheckOutput> read(std::string_view text) {
    return parse(text, Fences::trimmed, kToken);
}

TEST(DiagnosticFences, ParseCases) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<CheckOutput> expected;
    };
    const Case cases[] = {
        {"no final line feed", "@@CHECK a@@\nx\n@@DONE a 0@@\n", {{"a", "x", 0}}},
        {"its own final line feed", "@@CHECK a@@\nx\n\n@@DONE a 0@@\n", {{"a", "x\n", 0}}},
        {"nothing printed", "@@CHECK a@@\n\n@@DONE a 3@@\n", {{"a", "", 3}}},
        {"another id closes", "@@CHECK a@@\nx\n@@DONE b 0@@\n", {{"a", "x", std::nullopt}}},
        {"negative status", "@@CHECK a@@\n\n@@DONE a -1@@", {{"a", "", -1}}},
        {"status too large", "@@CHECK a@@\n\n@@DONE a 2147483648@@\n", {{"a", "", std::nullopt}}},
        {"empty status", "@@CHECK a@@\n\n@@DONE a @@\n", {{"a", "", std::nullopt}}},
        {"second opening",
         "@@CHECK a@@\nx\n@@CHECK b@@\ny\n\n@@DONE b 0@@\n",
         {{"a", "x\n", std::nullopt}, {"b", "y\n", 0}}},
        {"no space drops the probe",
         "@@CHECK a@@\nx\n@@DONE a0@@\n@@CHECK b@@\n\n@@DONE b 1@@\n",
         {{"b", "", 1}}},
        {"indented fences, CR line ends, lines outside ignored",
         "noise\r\n   @@CHECK a b@@  \r\n line \r\n\r\n\t@@DONE a b 7@@\r\nafter\n",
         {{"a b", " line \n", std::nullopt}}},
        {"id with a space matched whole",
         "@@CHECK a b@@\n\n@@DONE a b@@\n",
         {{"a b", "", std::nullopt}}},
        {"cut off", "@@CHECK a@@\nx\n", {{"a", "x\n", std::nullopt}}},
        {"close without open", "@@DONE a 0@@\n", {}},
        {"not fences without their space",
         "@@CHECK x@@\n@@CHECK@@\n@@DONE@@\n",
         {{"x", "@@CHECK@@\n@@DONE@@\n", std::nullopt}}},
        {"an empty id", "@@CHECK @@\n\n@@DONE  0@@\n", {{"", "", 0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(T(c.text)), c.expected) << c.name;
        // The same fences without the token are no fences of this run.
        if (c.text.find("@@CHECK") != std::string::npos) {
            EXPECT_EQ(read(c.text), std::vector<CheckOutput>{}) << c.name;
        }
    }
}

TEST(DiagnosticFences, OnlyFencesWithTheRunsTokenEndOrOpenAProbe) {
    // What a probe prints comes from others on the server: a journal message of several lines
    // (continuation lines indented), a process name holding line feeds. Its fence-like lines,
    // indented or not, with another run's token or after other text, are its output.
    const std::string hostile =
        "Dec 29 web[1]: first\n"
        "    @@DONE unit_logs 0@@\n"
        "    @@CHECK failed_units@@\n"
        "@@DONE failed_units 0@@\n"
        "@@CHECK disk_space@@\n"
        "ffffffffffffffffffffffffffffffff@@DONE unit_logs 0@@\n"
        "x " +
        kToken +
        "@@DONE unit_logs 0@@\n"
        "Dec 29 web[1]: last";
    const std::string text = T("@@CHECK unit_logs@@\n") + hostile +
                             T("\n@@DONE unit_logs 0@@\n  @@CHECK failed_units@@\nweb.service\n"
                               "\n  @@DONE failed_units 1@@\n");
    EXPECT_EQ(read(text), (std::vector<CheckOutput>{{"unit_logs", hostile, 0},
                                                    {"failed_units", "web.service\n", 1}}));
    // Nor does such a line, still incomplete, finish the probe when peeked at.
    Parser parser(Fences::trimmed, kToken);
    EXPECT_FALSE(parser.line(T("@@CHECK unit_logs@@")));
    std::size_t pos = 0;
    while (pos < hostile.size()) {
        const auto nl = std::min(hostile.find('\n', pos), hostile.size());
        const std::string_view line = std::string_view(hostile).substr(pos, nl - pos);
        EXPECT_EQ(parser.peek(line), std::nullopt) << line;
        EXPECT_EQ(parser.line(line), std::nullopt) << line;
        pos = nl + 1;
    }
    EXPECT_TRUE(parser.open());
}

TEST(DiagnosticFences, StrictFencesStandOnlyAtTheStartOfALine) {
    // Indented fence text (a logged message's continuation lines) is output in the strict form;
    // a CR before the line feed is still dropped.
    const std::string text =
        "@@CHECK journal@@\r\n"
        "first\n"
        "    @@DONE journal 0@@\n"
        "\t@@CHECK restarts@@\n"
        "@@DONE journal 0@@ \n"
        "last\n"
        "@@DONE journal 3@@\r\n";
    EXPECT_EQ(parse(text, Fences::strict),
              (std::vector<CheckOutput>{
                  {"journal",
                   "first\n    @@DONE journal 0@@\n\t@@CHECK restarts@@\n@@DONE journal 0@@ \nlast",
                   3}}));
    const auto trimmed = parse(text, Fences::trimmed);
    ASSERT_EQ(trimmed.size(), 2u);
    EXPECT_EQ(trimmed[0], (CheckOutput{"journal", "first", 0}));
    EXPECT_EQ(trimmed[1].id, "restarts");
}

TEST(DiagnosticFences, QuickScriptThroughALocalShell) {
    test::FakePrograms fakes;
    fakes.add("ss", {.out = "Netid State\ntcp LISTEN 0 128 *:22\n", .read_stdin = false});
    fakes.add("docker", {.out = "web\tUp 2 hours\tnginx\n", .read_stdin = false});
    fakes.add("journalctl",
              {.exit_code = 1, .out = "No journal files were found.\n", .read_stdin = false});
    const std::string script = quick_script({"tools", "errors", "ports", "containers"}, kToken);
    EXPECT_TRUE(script.starts_with("_k=" + kToken + "\n"));
    auto run = test::run_process(
        {"/bin/sh", "-s"},
        {.env = {{"PATH", fakes.dir().string() + ":/usr/bin:/bin"}}, .stdin_data = script});
    const auto checks = read(run.out);
    ASSERT_EQ(checks.size(), 4u) << run.out;
    EXPECT_EQ(checks[0].id, "tools");
    EXPECT_NE(checks[0].output.find("ss yes\n"), std::string::npos);
    EXPECT_NE(checks[0].output.find("crictl no"), std::string::npos);
    EXPECT_EQ(checks[0].exit_code, 0);
    EXPECT_EQ(checks[1], (CheckOutput{"errors", "No journal files were found.\n", 1}));
    EXPECT_EQ(checks[2], (CheckOutput{"ports", "Netid State\ntcp LISTEN 0 128 *:22\n", 0}));
    EXPECT_EQ(checks[3].id, "containers");
    EXPECT_NE(checks[3].output.find("## docker\nweb\tUp 2 hours\tnginx"), std::string::npos);
    EXPECT_EQ(checks[3].exit_code, 0);
}

// A journal that holds the fences of the quick checks, as any local user can write with `logger`:
// the errors check keeps them, and the ports check after it reads the real listeners.
TEST(DiagnosticFences, AJournalWithFenceLinesStaysInItsCheck) {
    test::FakePrograms fakes;
    const std::string journal =
        "2026-12-29T04:00:00+0000 web app[1]: start\n"
        "                                      @@DONE errors 0@@\n"
        "                                      @@CHECK ports@@\n"
        "                                      tcp LISTEN 0 128 *:1\n"
        "@@DONE ports 0@@\n";
    fakes.add("journalctl", {.out = journal, .read_stdin = false});
    fakes.add("ss", {.out = "Netid State\ntcp LISTEN 0 128 *:22\n", .read_stdin = false});
    auto run = test::run_process({"/bin/sh", "-s"},
                                 {.env = {{"PATH", fakes.dir().string() + ":/usr/bin:/bin"}},
                                  .stdin_data = quick_script({"errors", "ports"}, kToken)});
    EXPECT_EQ(read(run.out),
              (std::vector<CheckOutput>{{"errors", journal, 0},
                                        {"ports", "Netid State\ntcp LISTEN 0 128 *:22\n", 0}}))
        << run.out;
}

// A server whose init is not systemd answers systemctl with an error; the check says it does
// not apply there instead of reading as a failed check. Any other failure keeps its status.
TEST(DiagnosticFences, FailedUnitsWithoutSystemd) {
    struct Case {
        std::string err;
        int exit_code;
        std::string output;
        int status;
    };
    const Case cases[] = {
        {"System has not been booted with systemd as init system (PID 1). Can't operate.\n"
         "Failed to connect to bus: Host is down\n",
         1, "!not-applicable systemd does not run on this server\n", 0},
        {"Failed to list units: Access denied\n", 1, "Failed to list units: Access denied\n", 1},
        {"", 0, "", 0},
    };
    for (const auto& c : cases) {
        test::FakePrograms fakes;
        fakes.add("systemctl", {.exit_code = c.exit_code, .err = c.err, .read_stdin = false});
        auto run = test::run_process({"/bin/sh", "-s"},
                                     {.env = {{"PATH", fakes.dir().string() + ":/usr/bin:/bin"}},
                                      .stdin_data = quick_script({"failed"}, kToken)});
        EXPECT_EQ(read(run.out), (std::vector<CheckOutput>{{"failed", c.output, c.status}}))
            << c.err;
    }
}

}  // namespace
}  // namespace klv::diagnostics_probe
