// The service recipe's judges over systemctl outputs (replayed in systemd's documented forms, and
// the real systemctl's refusal on this machine, which runs no systemd) and the conclusion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/service.hpp"
#include "recipe_cases.hpp"
#include "support/process.hpp"

namespace klv::diagnostic_recipes {
namespace {

using recipe_cases::ids;

const std::string kDot = " \xC2\xB7 ";

Finding judge(Judge j, const std::string& output, std::string_view target = "nginx",
              std::optional<std::int32_t> code = 0) {
    return j(JudgeInput{code, output, target, 0});
}

TEST(ServiceRecipe, UnitState) {
    struct Case {
        std::string properties;
        Verdict verdict;
        std::string detail;
        std::string target = "nginx";
    };
    const Case cases[] = {
        {"LoadState=loaded\nActiveState=active\nSubState=running\nResult=success\nNRestarts=0\n"
         "ExecMainStatus=0",
         Verdict::ok, "active/running"},
        {"ActiveState=inactive\nSubState=dead\nResult=success\nNRestarts=0", Verdict::warn,
         "inactive/dead"},
        {"ActiveState=failed\nSubState=failed\nResult=exit-code\nNRestarts=0\nExecMainStatus=1",
         Verdict::fail, "failed/failed" + kDot + "Result=exit-code" + kDot + "ExecMainStatus=1"},
        {"ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nNRestarts=5\n"
         "ExecMainStatus=203",
         Verdict::fail,
         "activating/auto-restart" + kDot + "Result=exit-code" + kDot + "NRestarts=5" + kDot +
             "ExecMainStatus=203"},
        {"ActiveState=active\nSubState=running\nNRestarts=4", Verdict::warn,
         "active/running" + kDot + "NRestarts=4"},
        {"ActiveState=reloading\nSubState=reload", Verdict::ok, "reloading/reload"},
        {"LoadState=not-found\nActiveState=inactive", Verdict::fail, "foo not-found", "foo"},
        {"ActiveState=active\nSubState=running\nNRestarts=+3", Verdict::warn,
         "active/running" + kDot + "NRestarts=+3"},
        {"ActiveState=inactive\nSubState=dead\nNRestarts=3a", Verdict::warn,
         "inactive/dead" + kDot + "NRestarts=3a"},
        {"ActiveState=activating\nSubState=start", Verdict::warn, "activating/start"},
        {"ActiveState=deactivating", Verdict::warn, "deactivating/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge(judge_unit_state, c.properties, c.target),
                  (Finding{c.detail, std::nullopt, c.verdict}))
            << c.properties;
    }
    EXPECT_EQ(judge(judge_unit_state, "Failed to get properties: Access denied\n", "nginx", 1),
              (Finding{"", Reason::permission, Verdict::unknown}));
    EXPECT_EQ(judge(judge_unit_state, "LoadState=loaded\n", "nginx", 1).verdict, Verdict::unknown);
}

TEST(ServiceRecipe, CrashingRules) {
    EXPECT_FALSE(unit_crashing({}));
    EXPECT_TRUE(unit_crashing({{"NRestarts", "+3"}}));
    EXPECT_FALSE(unit_crashing({{"NRestarts", "3a"}}));
    EXPECT_FALSE(unit_crashing({{"NRestarts", "99999999999"}}));
    EXPECT_TRUE(unit_crashing({{"ActiveState", "failed"}}));
    EXPECT_TRUE(unit_crashing({{"ActiveState", "activating"}, {"SubState", "auto-restart"}}));
    EXPECT_EQ(unit_name("nginx"), "nginx.service");
    EXPECT_EQ(unit_name("nginx.socket"), "nginx.socket");
}

// The real systemctl of this machine, which has no systemd to ask: its refusal is the detail.
TEST(ServiceRecipe, RealSystemctlWithoutSystemd) {
    auto run = test::run_process({"/bin/sh", "-c",
                                  "systemctl show --no-pager -p LoadState -p ActiveState -- "
                                  "nginx.service 2>&1"});
    if (run.out.find("has not been booted with systemd") == std::string::npos) {
        GTEST_SKIP() << "this machine runs systemd: " << run.out;
    }
    const auto f = judge(judge_unit_state, run.out, "nginx", run.exit_code);
    EXPECT_EQ(f.verdict, Verdict::unknown);
    EXPECT_EQ(f.detail,
              "System has not been booted with systemd as init system (PID 1). Can't operate.");
}

TEST(ServiceRecipe, FailedUnits) {
    EXPECT_EQ(judge(judge_failed_units, "\xE2\x97\x8F nginx.service loaded failed failed nginx\n"),
              (Finding{"", std::nullopt, Verdict::ok}));
    std::string seven;
    for (int i = 1; i <= 7; ++i)
        seven += "* u" + std::to_string(i) + ".service loaded failed failed U\n";
    EXPECT_EQ(judge(judge_failed_units, "*\n" + seven),
              (Finding{"u1.service, u2.service, u3.service, u4.service, u5.service", std::nullopt,
                       Verdict::warn}));
    EXPECT_EQ(judge(judge_failed_units, "Access denied\n", "nginx", 1).reason, Reason::permission);
}

Ctx ctx_of(const std::vector<std::tuple<std::string, Verdict, std::string, std::string>>& ev,
           std::string target = "nginx") {
    Ctx ctx;
    ctx.target = std::move(target);
    for (const auto& [probe, verdict, detail, output] : ev) {
        Evidence e;
        e.probe = probe;
        e.verdict = verdict;
        e.detail = detail;
        e.exit_code = 0;
        ctx.evidence.emplace_back(e, output);
    }
    return ctx;
}

TEST(ServiceRecipe, Conclusion) {
    auto causes = conclude_service(ctx_of({{"unit_state", Verdict::fail, "nginx not-found",
                                            "LoadState=not-found\nActiveState=inactive"},
                                           {"failed_units", Verdict::warn, "db.service", ""}}));
    EXPECT_EQ(ids(causes), (std::vector<std::string>{"unit_missing", "failed_dependency"}));
    EXPECT_EQ(causes[0].detail, "nginx.service");

    causes = conclude_service(ctx_of(
        {{"unit_state", Verdict::warn, "inactive/dead", "ActiveState=inactive\nSubState=dead"},
         {"unit_logs", Verdict::warn, "error", ""}}));
    ASSERT_EQ(ids(causes), std::vector<std::string>{"unit_stopped"});
    EXPECT_EQ(causes[0].against, std::vector<std::string>{"unit_logs"});
    EXPECT_EQ(causes[0].next,
              (std::vector<NextStep>{catalog::step_on("service_restart", "nginx.service"),
                                     catalog::step_on("service_logs", "nginx.service")}));

    causes = conclude_service(ctx_of(
        {{"unit_state", Verdict::fail, "failed/failed", "ActiveState=failed\nSubState=failed"},
         {"unit_logs", Verdict::ok, "", ""},
         {"disk_space", Verdict::fail, "/ 99%", ""}}));
    EXPECT_EQ(ids(causes), (std::vector<std::string>{"unit_crashing", "disk_space_full"}));
    EXPECT_EQ(causes[0].supporting, std::vector<std::string>{"unit_state"});
    EXPECT_EQ(causes[0].against, std::vector<std::string>{"unit_logs"});
    EXPECT_EQ(causes[0].next.size(), 3u);

    const auto healthy =
        ctx_of({{"unit_state", Verdict::ok, "active/running", "ActiveState=active"},
                {"disk_space", Verdict::fail, "/ 99%", ""}});
    EXPECT_TRUE(conclude_service(healthy).empty());
    EXPECT_EQ(catalog::outcome({}, {"unit_state"}, healthy), Outcome::healthy);

    const auto stopped_early = ctx_of({{"disk_space", Verdict::fail, "/ 99%", ""}});
    EXPECT_TRUE(conclude_service(stopped_early).empty());
    EXPECT_EQ(catalog::outcome({}, {"unit_state"}, stopped_early), Outcome::inconclusive);
}

}  // namespace
}  // namespace klv::diagnostic_recipes
