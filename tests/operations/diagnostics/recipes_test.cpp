// The recipe catalogue and its plans: target checks for every kind, the command as shown, and
// every recipe's script run by a local sh whose probes are fakes, read back through the fences.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "operations/diagnostics/probe.hpp"
#include "operations/diagnostics/recipes.hpp"
#include "store/redaction/redaction.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"

namespace klv::diagnostic_recipes {
namespace {

// The token of the tests' runs.
const std::string kToken = "0123456789abcdef0123456789abcdef";
// What a fake probe prints: lines that look like the fences of every probe, indented (as a
// journal's continuation lines are) or not, with another run's token, and one that only begins
// like a fence.
const std::string kHostile =
    "@@CHECK not a fence\nx @@DONE y 0@@\n@@DONE unit_state 0@@\n   @@CHECK disk_space@@\n"
    "   @@DONE disk_space 0@@\nffffffffffffffffffffffffffffffff@@DONE disk_space 0@@\n";

TEST(DiagnosticRecipes, CatalogueOrderAndAvailability) {
    std::vector<std::string> ids;
    for (const auto& r : RECIPES()) {
        ids.emplace_back(r.id);
        for (const auto& key : r.key_probes) {
            EXPECT_NE(r.probe(key), nullptr) << r.id << " " << key;
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"service_down", "http_502", "disk_full", "high_cpu",
                                             "high_memory", "container_restart_loop",
                                             "port_unreachable", "dns_failure", "clock_drift"}));
}

TEST(DiagnosticRecipes, PlanTargets) {
    struct Case {
        std::string recipe;
        std::optional<std::string> target;
        std::string expected;  // the target, or "field: message" of the refusal
    };
    const std::string unit_message =
        "target: unit must be a systemd unit name (letters, digits and :_.\\@-)";
    const std::string port_message = "target: port must be a number from 1 to 65535";
    const std::string host_message = "target: host name may use letters, digits, '.', '-' and '_'";
    const std::string container_message =
        "target: container name may use letters, digits, '.', '-' and '_'";
    const Case cases[] = {
        {"Disk_full", std::nullopt, "recipe: unknown diagnostic recipe: Disk_full"},
        {" disk_full", std::nullopt, "recipe: unknown diagnostic recipe:  disk_full"},
        {"disk_full", std::nullopt, ""},
        {"disk_full", "x", "target: this recipe takes no value"},
        {"clock_drift", std::string(200, ' '), ""},
        {"service_down", std::nullopt, "target: enter the service unit"},
        {"service_down", "  ", "target: enter the service unit"},
        {"service_down", "my unit", unit_message},
        {"service_down", "-x", unit_message},
        {"service_down", " nginx ", "nginx"},
        {"service_down", "getty@tty1.service", "getty@tty1.service"},
        {"port_unreachable", "+8080", "8080"},
        {"port_unreachable", "00443", "443"},
        {"port_unreachable", "0", port_message},
        {"port_unreachable", "65536", port_message},
        {"port_unreachable", "-1", port_message},
        {"port_unreachable", "+", port_message},
        {"port_unreachable", "80a", port_message},
        {"port_unreachable", std::nullopt, port_message},
        {"dns_failure", std::nullopt, "example.com"},
        {"dns_failure", std::string(253, 'a'), std::string(253, 'a')},
        {"dns_failure", std::string(254, 'a'), host_message},
        {"dns_failure", ".example.com", host_message},
        {"dns_failure", "-example.com", host_message},
        {"dns_failure", "exa mple", host_message},
        {"container_restart_loop", std::nullopt, ""},
        {"container_restart_loop", "1" + std::string(127, 'a'), "1" + std::string(127, 'a')},
        {"container_restart_loop", std::string(129, 'a'), container_message},
        {"container_restart_loop", "_web", container_message},
        {"container_restart_loop", "web/x", container_message},
    };
    for (const auto& c : cases) {
        auto plan = Plan::make(
            c.recipe, c.target ? std::optional<std::string_view>(*c.target) : std::nullopt);
        const std::string got =
            plan ? plan->target() : plan.error().field + ": " + plan.error().message;
        EXPECT_EQ(got, c.expected) << c.recipe << " [" << c.target.value_or("<none>") << "]";
    }
}

TEST(DiagnosticRecipes, ShownCommandQuotesTheTargetAndMasksSecrets) {
    redaction::testing::reset();
    EXPECT_EQ(Plan::shown("it's", "journalctl --unit=\"$1\" -n 30 \"$1\""),
              "journalctl --unit='it'\\''s' -n 30 'it'\\''s'");
    EXPECT_EQ(Plan::shown("web", "[ -n \"$2\" ] && \"$2\" logs \"$1\"", "podman"),
              "[ -n 'podman' ] && 'podman' logs 'web'");
    EXPECT_EQ(Plan::shown("web", "[ -n \"$2\" ]"), "[ -n '' ]");
    redaction::register_secret("hunter2-secret");
    EXPECT_EQ(Plan::shown("x", "echo hunter2-secret \"$1\""), "echo •••••• 'x'");
    redaction::testing::reset();

    auto plan = Plan::make("service_down", "nginx");
    ASSERT_TRUE(plan);
    const auto planned = plan->planned();
    ASSERT_EQ(planned.size(), 4u);
    EXPECT_EQ(planned[0].id, "unit_state");
    EXPECT_EQ(planned[0].command,
              "systemctl show --no-pager -p LoadState -p ActiveState -p SubState -p Result -p "
              "NRestarts -p ExecMainStatus -- 'nginx'");
    EXPECT_EQ(planned[3], (PlannedProbe{"disk_space", "df -P"}));

    const std::string script = plan->script(kToken);
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 3 + 12);
    EXPECT_TRUE(script.starts_with(
        "_k=" + kToken +
        "\nif command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi\nR='nginx'\n"
        "printf '%s@@CHECK unit_state@@\\n' \"$_k\"\n$T sh -c 'systemctl show"));
}

// Every recipe's script, with `sh` on PATH a fake that prints text that looks like fences and
// exits 0, 3, 124 and 127 in turn: each probe comes back under its own id and status, ran as
// `sh -c <its command> klv <target>` (and the engine, for the container probes) and read no input.
TEST(DiagnosticRecipes, EveryScriptReadsBackThroughItsFences) {
    for (const auto& recipe : RECIPES()) {
        SCOPED_TRACE(std::string(recipe.id));
        test::FakePrograms fakes;
        const std::string count = (fakes.dir() / "count").string();
        fakes.add("sh",
                  {.out = kHostile,
                   .action = "c=$(cat '" + count + "' 2>/dev/null || echo 0); echo $((c + 1)) > '" +
                             count + "'; case $((c % 4)) in 0) exit 0;; 1) exit 3;; " +
                             "2) exit 124;; 3) exit 127;; esac"});
        const std::optional<std::string_view> target =
            recipe.target_kind == TargetKind::service_unit ? std::optional<std::string_view>("web")
            : recipe.target_kind == TargetKind::port       ? std::optional<std::string_view>("80")
                                                           : std::nullopt;
        // The container probes get the engine chosen as well.
        const bool containers = recipe.target_kind == TargetKind::container_name;
        auto plan =
            Plan::make(recipe.id, target,
                       containers ? std::optional<std::string_view>("podman") : std::nullopt);
        ASSERT_TRUE(plan);
        auto run = test::run_process({"/bin/sh", "-s"},
                                     {.env = {{"PATH", fakes.dir().string() + ":/usr/bin:/bin"}},
                                      .stdin_data = plan->script(kToken)});
        const auto checks =
            diagnostics_probe::parse(run.out, diagnostics_probe::Fences::trimmed, kToken);
        ASSERT_EQ(checks.size(), recipe.probes.size()) << run.out << run.err;
        const int codes[] = {0, 3, 124, 127};
        const auto calls = fakes.calls("sh");
        ASSERT_EQ(calls.size(), recipe.probes.size());
        for (std::size_t i = 0; i < checks.size(); ++i) {
            EXPECT_EQ(checks[i].id, recipe.probes[i].id);
            EXPECT_EQ(checks[i].exit_code, codes[i % 4]);
            EXPECT_EQ(checks[i].output, kHostile);
            std::vector<std::string> argv = {"-c", std::string(recipe.probes[i].command), "klv",
                                             plan->target()};
            if (containers) argv.push_back("podman");
            EXPECT_EQ(calls[i].argv, argv);
            EXPECT_EQ(calls[i].input, "");
        }
    }
}

// Every recipe's whole script against a copy kept in data/scripts/, so that no probe command
// changes by accident. KLV_RECORD_SCRIPTS=1 writes the copies anew after a deliberate change.
TEST(DiagnosticRecipes, ScriptsMatchTheirKeptCopies) {
    const std::filesystem::path dir = std::filesystem::path(KLV_DIAGNOSTICS_DATA) / "scripts";
    const bool record = std::getenv("KLV_RECORD_SCRIPTS") != nullptr;
    for (const auto& recipe : RECIPES()) {
        std::optional<std::string_view> target;
        if (recipe.target_kind == TargetKind::service_unit) target = "nginx";
        if (recipe.target_kind == TargetKind::port) target = "8080";
        if (recipe.target_kind == TargetKind::container_name) target = "web";
        auto plan = Plan::make(recipe.id, target);
        ASSERT_TRUE(plan) << recipe.id;
        const auto path = dir / (std::string(recipe.id) + ".sh");
        if (record) {
            std::filesystem::create_directories(dir);
            std::ofstream(path, std::ios::binary) << plan->script(kToken);
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        std::stringstream kept;
        kept << in.rdbuf();
        EXPECT_EQ(plan->script(kToken), kept.str()) << recipe.id;
    }
}

// Every recipe of the catalogue can be run: each probe has its judge and the recipe its
// conclusion.
TEST(DiagnosticRecipes, EveryRecipeIsJudged) {
    for (const auto& recipe : RECIPES()) {
        EXPECT_NE(recipe.conclude, nullptr) << recipe.id;
        for (const auto& p : recipe.probes)
            EXPECT_NE(p.judge, nullptr) << recipe.id << " " << p.id;
        EXPECT_TRUE(recipe.available()) << recipe.id;
    }
}

}  // namespace
}  // namespace klv::diagnostic_recipes
