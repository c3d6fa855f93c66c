// The fence reader over its edge cases, and the quick-check script run by a local sh with fake
// tools first on PATH, read back into its checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/probe.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"

namespace klv::diagnostics_probe {
namespace {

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
        EXPECT_EQ(parse(c.text), c.expected) << c.name;
    }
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
    const auto trimmed = parse(text);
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
    const std::string script = quick_script({"tools", "errors", "ports", "containers"});
    auto run = test::run_process(
        {"/bin/sh", "-s"},
        {.env = {{"PATH", fakes.dir().string() + ":/usr/bin:/bin"}}, .stdin_data = script});
    const auto checks = parse(run.out);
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
                                      .stdin_data = quick_script({"failed"})});
        EXPECT_EQ(parse(run.out), (std::vector<CheckOutput>{{"failed", c.output, c.status}}))
            << c.err;
    }
}

}  // namespace
}  // namespace klv::diagnostics_probe
