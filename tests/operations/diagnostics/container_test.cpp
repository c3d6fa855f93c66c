// The container recipe's judges over docker and podman outputs (replayed: no engine runs here),
// the log judge the service recipe shares, and the conclusion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/container.hpp"
#include "recipe_cases.hpp"

namespace klv::diagnostic_recipes {
namespace {

using recipe_cases::ids;

const std::string kDot = " \xC2\xB7 ";

Finding judge(Judge j, const std::string& output, std::string_view target = "",
              std::optional<std::int32_t> code = 0) {
    return j(JudgeInput{code, output, target, 0});
}

TEST(ContainerRecipe, InspectLines) {
    struct Case {
        std::string lines;
        Verdict verdict;
        std::string detail;
    };
    const Case cases[] = {
        {"/web 0 running 0 false healthy", Verdict::ok,
         "web: RestartCount=0" + kDot + "ExitCode=0"},
        {"/web 5 restarting 1 false", Verdict::fail, "web: RestartCount=5" + kDot + "ExitCode=1"},
        {"/db 1 running 0 true", Verdict::fail,
         "db: RestartCount=1" + kDot + "ExitCode=0" + kDot + "OOMKilled"},
        {"/api 0 running 0 false unhealthy", Verdict::warn, "api: unhealthy"},
        {"/a 4 exited 1 false\n/b 4 exited 2 false", Verdict::fail,
         "b: RestartCount=4" + kDot + "ExitCode=2"},
        {"## docker\n//x 0 exited -1 false", Verdict::ok,
         "x: RestartCount=0" + kDot + "ExitCode=-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge(judge_container_restarts, c.lines),
                  (Finding{c.detail, std::nullopt, c.verdict}))
            << c.lines;
    }
    EXPECT_EQ(judge(judge_container_restarts, "/web abc running 0 false\n/web 1 running\n"),
              (Finding{"", Reason::none, Verdict::unknown}));
    EXPECT_EQ(judge(judge_container_restarts, "permission denied while trying to connect\n"),
              (Finding{"", Reason::permission, Verdict::unknown}));
    const auto wanted = container_states("/web 0 running 0 false\n/db 0 running 0 false\n", "web");
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0].name, "web");
}

TEST(ContainerRecipe, ListLines) {
    const std::string both =
        "## docker\nweb\tRestarting (1) 5 seconds ago\tnginx\napi\tUp 2 hours (unhealthy)\tapi:1\n";
    EXPECT_EQ(judge(judge_container_list, both),
              (Finding{"web: Restarting (1) 5 seconds ago", std::nullopt, Verdict::fail}));
    EXPECT_EQ(judge(judge_container_list, both, "api"),
              (Finding{"api: Up 2 hours (unhealthy)", std::nullopt, Verdict::warn}));
    EXPECT_EQ(judge(judge_container_list, both, "nope"),
              (Finding{"", Reason::none, Verdict::unknown}));
    EXPECT_EQ(
        judge(judge_container_list,
              "## docker\nCannot connect to the Docker daemon at unix:///var/run/docker.sock. "
              "Is the docker daemon running?\n"),
        (Finding{"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
                 "docker daemon running?",
                 std::nullopt, Verdict::unknown}));
    EXPECT_EQ(judge(judge_container_list, "docker: command not found\n", "", 127).reason,
              Reason::dependency);
}

TEST(ContainerRecipe, LogErrors) {
    const std::string quiet =
        "-- Logs begin at Mon 2026-12-21 10:00:00 UTC. --\n"
        "Hint: You are currently not seeing messages from other users and the system.\n"
        "2026-12-27T10:00:00+0000 host web[1]: started\n"
        "2026-12-27T10:00:01+0000 host web[1]: listening\n";
    EXPECT_EQ(judge(judge_log_errors, quiet), (Finding{"", std::nullopt, Verdict::ok}));
    const std::string noisy = quiet +
                              "2026-12-27T10:00:02+0000 host web[1]: Connection refused\n"
                              "2026-12-27T10:00:03+0000 host systemd[1]: Failed to start web.\n"
                              "2026-12-27T10:00:04+0000 host web[1]: ready\n";
    EXPECT_EQ(judge(judge_log_errors, noisy),
              (Finding{"2026-12-27T10:00:03+0000 host systemd[1]: Failed to start web.",
                       std::nullopt, Verdict::warn}));
    EXPECT_EQ(judge(judge_log_errors, "!no-container\n"),
              (Finding{"", Reason::none, Verdict::unknown}));
    EXPECT_EQ(judge(judge_log_errors, "-- No entries --\n"),
              (Finding{"", std::nullopt, Verdict::ok}));
    EXPECT_EQ(
        judge(judge_log_errors, "No journal files were opened due to insufficient permissions.\n"),
        (Finding{"", Reason::permission, Verdict::unknown}));
    EXPECT_EQ(judge(judge_log_errors, "line one\n", "", 1).detail, "line one");
    // A log line shows as text, whatever it holds.
    EXPECT_EQ(judge(judge_log_errors, "<img src=x onerror=alert(1)> error\n").detail,
              "<img src=x onerror=alert(1)> error");
}

Ctx ctx_with(const std::string& inspect, Verdict list, Verdict logs,
             const std::string& list_detail = "") {
    Ctx ctx;
    const auto add = [&](const std::string& probe, Verdict v, const std::string& detail,
                         const std::string& output) {
        Evidence e;
        e.probe = probe;
        e.verdict = v;
        e.detail = detail;
        e.exit_code = 0;
        ctx.evidence.emplace_back(e, output);
    };
    add("container_list", list, list_detail, "");
    add("container_restarts", judge(judge_container_restarts, inspect).verdict, "", inspect);
    add("container_logs", logs, "", "");
    return ctx;
}

TEST(ContainerRecipe, Conclusion) {
    EXPECT_TRUE(
        conclude_container(ctx_with("/db 0 running 0 true", Verdict::ok, Verdict::ok)).empty());

    auto causes =
        conclude_container(ctx_with("/web 5 restarting 1 false", Verdict::ok, Verdict::warn));
    ASSERT_EQ(ids(causes), std::vector<std::string>{"container_crash"});
    EXPECT_EQ(causes[0].supporting,
              (std::vector<std::string>{"container_restarts", "container_logs"}));
    EXPECT_EQ(causes[0].next,
              (std::vector<NextStep>{catalog::step("terminal"), catalog::step("runbook")}));

    causes = conclude_container(ctx_with("", Verdict::fail, Verdict::ok, "web: Restarting (1)"));
    ASSERT_EQ(ids(causes), std::vector<std::string>{"container_crash"});
    EXPECT_EQ(causes[0].detail, "web: Restarting (1)");
    EXPECT_EQ(causes[0].supporting, std::vector<std::string>{"container_list"});

    causes =
        conclude_container(ctx_with("/db 2 running 137 true\n/web 6 restarting 1 false\n"
                                    "/api 0 running 0 false unhealthy",
                                    Verdict::fail, Verdict::ok));
    EXPECT_EQ(ids(causes), (std::vector<std::string>{"container_oom", "container_crash",
                                                     "container_unhealthy"}));
    EXPECT_EQ(causes[0].next, (std::vector<NextStep>{catalog::step_on("recipe", "high_memory"),
                                                     catalog::step("terminal")}));
    EXPECT_EQ(causes[1].supporting,
              (std::vector<std::string>{"container_restarts", "container_list"}));
    EXPECT_EQ(causes[2].detail, "api");
}

}  // namespace
}  // namespace klv::diagnostic_recipes
