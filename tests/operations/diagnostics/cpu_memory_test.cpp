// The high-CPU and high-memory recipes: the /proc/stat, ps, /proc/meminfo, kernel log and
// /proc/pressure readers, their judges (the machine's own files included) and the conclusions.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "operations/diagnostics/cpu.hpp"
#include "operations/diagnostics/memory.hpp"
#include "recipe_cases.hpp"
#include "support/process.hpp"

namespace klv::diagnostic_recipes {
namespace {

using recipe_cases::evidence;
using recipe_cases::f;
using recipe_cases::ids;

const std::string kDot = " \xC2\xB7 ";
const std::string kTimes = "\xC3\x97";

Finding judge(Judge j, const std::string& output, std::optional<std::int32_t> code = 0) {
    return j(JudgeInput{code, output, "", 0});
}

// Two samples 1000 ticks apart: user, nice, system, idle, iowait, irq, softirq, steal.
std::string stat_pair(std::vector<int> delta) {
    std::string second = "cpu ";
    for (std::size_t i = 0; i < 10; ++i)
        second += " " + std::to_string(1000 + (i < delta.size() ? delta[i] : 0));
    return "cpu  1000 1000 1000 1000 1000 1000 1000 1000 1000 1000\ncpu0 1 2 3 4 5 6 7 8\n" +
           second + "\n";
}

TEST(CpuRecipe, SplitOfTwoSamples) {
    const auto s = cpu_split(stat_pair({600, 100, 100, 100, 50, 25, 25, 0}));
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->busy, 85);
    EXPECT_DOUBLE_EQ(s->user, 70);
    EXPECT_DOUBLE_EQ(s->system, 15);
    EXPECT_DOUBLE_EQ(s->iowait, 5);
    EXPECT_DOUBLE_EQ(s->steal, 0);
    EXPECT_FALSE(cpu_split(stat_pair({})));  // no time passed
    EXPECT_FALSE(cpu_split(stat_pair({1}) + "cpu  1 1 1 1 1 1 1 1\n"));
    EXPECT_FALSE(cpu_split("cpu  1 1 1 1 1 1 1\ncpu  2 2 2 2 2 2 2\n"));
    // A counter going back counts as nothing.
    const auto back = cpu_split("cpu  5000 0 0 0 0 0 0 0\ncpu  10 0 0 100 0 0 0 0\n");
    ASSERT_TRUE(back);
    EXPECT_DOUBLE_EQ(back->busy, 0);
}

TEST(CpuRecipe, Judges) {
    struct Case {
        Judge judge;
        std::string output;
        Finding expected;
        std::optional<std::int32_t> code = 0;
    };
    const Case cases[] = {
        {judge_cpu_load, "cpus 4\n8.00 6.00 5.00 3/200 99\n", f("8.00 / 4 CPU", Verdict::fail)},
        {judge_cpu_load, "cpus 4\n4.00 6.00 5.00 3/200 99\n", f("4.00 / 4 CPU", Verdict::warn)},
        {judge_cpu_load, "cpus 4\n3.99 6.00 5.00 3/200 99\n", f("3.99 / 4 CPU", Verdict::ok)},
        {judge_cpu_load, "cpus +4\n5.1 1 1\n", f("5.10 / 4 CPU", Verdict::warn)},
        {judge_cpu_load, "cpus 0\n1.00 1 1\n", f("cpus 0", Verdict::unknown)},
        {judge_cpu_load, "1.00 1 1\n", f("1.00 1 1", Verdict::unknown)},
        {judge_cpu_load, "cpus 4\nnan 1 1\n", f("cpus 4", Verdict::unknown)},
        {judge_cpu_split, stat_pair({800, 0, 150, 50}),
         f("busy 95%" + kDot + "user 80%" + kDot + "system 15%" + kDot + "iowait 0%" + kDot +
               "steal 0%",
           Verdict::fail)},
        {judge_cpu_split, stat_pair({700, 0, 100, 150, 50}),
         f("busy 80%" + kDot + "user 70%" + kDot + "system 10%" + kDot + "iowait 5%" + kDot +
               "steal 0%",
           Verdict::warn)},
        {judge_cpu_split, stat_pair({500, 0, 100, 280, 0, 0, 0, 120}),
         f("busy 60%" + kDot + "user 50%" + kDot + "system 10%" + kDot + "iowait 0%" + kDot +
               "steal 12%",
           Verdict::warn)},
        {judge_cpu_split, stat_pair({100, 0, 0, 900}),
         f("busy 10%" + kDot + "user 10%" + kDot + "system 0%" + kDot + "iowait 0%" + kDot +
               "steal 0%",
           Verdict::ok)},
        {judge_cpu_split, stat_pair({}),
         f("cpu  1000 1000 1000 1000 1000 1000 1000 1000 1000 1000", Verdict::unknown)},
        {judge_top_cpu,
         "    PID USER     %CPU %MEM     ELAPSED COMMAND\n   1234 app      97.3  4.0    01:02:03 "
         "java\n"
         "      1 root      0.1  0.0    10:00:00 init\n",
         f("java (pid 1234) 97%", Verdict::warn)},
        {judge_top_cpu, "PID USER %CPU %MEM ELAPSED COMMAND\n7 a 50.0 1 1 w\n",
         f("w (pid 7) 50%", Verdict::warn)},
        {judge_top_cpu, "PID USER %CPU %MEM ELAPSED COMMAND\n7 a 49.9 1 1 w\n",
         f("w (pid 7) 50%", Verdict::ok)},
        {judge_top_cpu, "PID USER %CPU %MEM ELAPSED COMMAND\nps: unknown sort key\n",
         f("PID USER %CPU %MEM ELAPSED COMMAND", Verdict::unknown)},
        {judge_top_cpu, "error: bad option\n", f("error: bad option", Verdict::unknown), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge(c.judge, c.output, c.code), c.expected) << c.output;
}

// The machine's own load, /proc/stat samples and ps give readable findings.
TEST(CpuRecipe, RealProcFiles) {
    const auto load = test::run_process(
        {"/bin/sh", "-c", "echo \"cpus $(getconf _NPROCESSORS_ONLN)\"; cat /proc/loadavg"});
    EXPECT_NE(judge(judge_cpu_load, load.out).verdict, Verdict::unknown) << load.out;
    const auto split = test::run_process(
        {"/bin/sh", "-c", "head -n 1 /proc/stat; sleep 0.2; head -n 1 /proc/stat"});
    EXPECT_NE(judge(judge_cpu_split, split.out).verdict, Verdict::unknown) << split.out;
    const auto ps = test::run_process(
        {"/bin/sh", "-c", "ps -eo pid,user,pcpu,pmem,etime,comm --sort=-pcpu | head -n 11"});
    EXPECT_NE(judge(judge_top_cpu, ps.out).verdict, Verdict::unknown) << ps.out;
    const auto mem = test::run_process(
        {"/bin/sh", "-c", "ps -eo pid,user,rss,pmem,comm --sort=-rss | head -n 11"});
    EXPECT_NE(judge(judge_top_mem, mem.out).verdict, Verdict::unknown) << mem.out;
    std::stringstream meminfo;
    meminfo << std::ifstream("/proc/meminfo").rdbuf();
    EXPECT_NE(judge(judge_mem_usage, meminfo.str()).verdict, Verdict::unknown);
    std::stringstream pressure_file;
    pressure_file << std::ifstream("/proc/pressure/memory").rdbuf();
    if (!pressure_file.str().empty()) {
        EXPECT_NE(judge(judge_mem_pressure, pressure_file.str()).verdict, Verdict::unknown);
    }
}

TEST(CpuRecipe, Conclusion) {
    const std::string iowait = stat_pair({200, 0, 200, 350, 250});  // busy 40%, iowait 25%
    const std::string steal = stat_pair({500, 0, 100, 280, 0, 0, 0, 120});
    struct Case {
        std::vector<EvidencePair> evidence;
        std::vector<std::string> causes;
        std::vector<std::string> supporting = {};
    };
    const Case cases[] = {
        {{evidence("cpu_load", Verdict::ok, ""), evidence("cpu_split", Verdict::ok, ""),
          evidence("top_cpu", Verdict::warn, "java (pid 1) 97%")},
         {}},
        {{evidence("cpu_load", Verdict::fail, "8.00 / 4 CPU"),
          evidence("top_cpu", Verdict::warn, "java (pid 1) 97%")},
         {"cpu_one_process"},
         {"top_cpu", "cpu_load"}},
        {{evidence("cpu_load", Verdict::fail, "x"),
          evidence("cpu_split", Verdict::warn, "y", iowait), evidence("top_cpu", Verdict::ok, "z")},
         {"cpu_iowait"},
         {"cpu_split", "cpu_load"}},
        {{evidence("cpu_split", Verdict::warn, "y", steal)}, {"cpu_steal"}, {"cpu_split"}},
        {{evidence("cpu_load", Verdict::warn, "4.00 / 4 CPU"),
          evidence("cpu_split", Verdict::ok, ""), evidence("top_cpu", Verdict::ok, "z")},
         {"cpu_overloaded"},
         {"cpu_load", "top_cpu"}},
        {{evidence("cpu_load", Verdict::warn, "4.00 / 4 CPU"),
          evidence("cpu_split", Verdict::warn, "s", iowait),
          evidence("top_cpu", Verdict::warn, "java (pid 1) 97%")},
         {"cpu_one_process", "cpu_iowait"},
         {"top_cpu", "cpu_load", "cpu_split"}},
    };
    for (const auto& c : cases) {
        const auto causes = conclude_cpu(Ctx{"", c.evidence});
        ASSERT_EQ(ids(causes), c.causes);
        if (!causes.empty()) {
            EXPECT_EQ(causes[0].supporting, c.supporting) << causes[0].id;
        }
    }
    const auto over = conclude_cpu(Ctx{"",
                                       {evidence("cpu_load", Verdict::warn, " "),
                                        evidence("cpu_split", Verdict::warn, "busy 80%")}});
    EXPECT_EQ(over[0].detail, "busy 80%");
    const auto io = conclude_cpu(Ctx{"", {evidence("cpu_split", Verdict::warn, "", iowait)}});
    EXPECT_EQ(io[0].detail, "iowait 25%");
    EXPECT_EQ(io[0].next, (std::vector<NextStep>{catalog::step_on("recipe", "disk_full"),
                                                 catalog::step("terminal")}));
}

TEST(MemoryRecipe, Readers) {
    const std::string info =
        "MemTotalX: 5 kB\nMemTotal: x kB\nMemTotal:  16000000 kB\n"
        "MemFree: +100 kB\n";
    EXPECT_EQ(meminfo_kib(info, "MemTotal"), 16000000u);
    EXPECT_EQ(meminfo_kib(info, "MemFree"), 100u);
    EXPECT_EQ(meminfo_kib(info, "Mem"), std::nullopt);
    EXPECT_EQ(meminfo_kib(info, "Cached"), std::nullopt);

    const std::string psi =
        "some avg10=1.00 avg60=12.50 avg300=3.00 total=1\n"
        "full avg10=0.10 avg60=0.40 avg300=0.20 total=1\n";
    EXPECT_EQ(pressure(psi, "some"), 12.5);
    EXPECT_EQ(pressure(psi, "full"), 0.4);
    EXPECT_EQ(pressure("some avg60=x\nsome avg60=1.0\n", "some"), std::nullopt);
    EXPECT_EQ(pressure("some avg60=inf\n", "some"), std::nullopt);
    EXPECT_EQ(pressure("cat: /proc/pressure/memory: No such file\n", "some"), std::nullopt);

    EXPECT_EQ(oom_victim("[ 12.3] Out of memory: Killed process 812 (mysqld) total-vm:100kB"),
              "mysqld (pid 812)");
    EXPECT_EQ(oom_victim("oom_reaper: reaped process 812 (mysqld), now anon-rss:0kB"),
              std::nullopt);
    EXPECT_EQ(oom_victim("Memory cgroup out of memory: Killed process 9 (php-fpm),"),
              "php-fpm (pid 9)");
    EXPECT_EQ(oom_victim("killed process 9"), std::nullopt);
}

TEST(MemoryRecipe, Judges) {
    const std::string kill =
        "2026-12-28T09:00:00+0000 host kernel: Out of memory: Killed process 812 (mysqld) "
        "total-vm:1000kB, anon-rss:900kB, file-rss:0kB, shmem-rss:0kB, UID:27 pgtables:12kB "
        "oom_score_adj:0\n";
    struct Case {
        Judge judge;
        std::string output;
        Finding expected;
        std::optional<std::int32_t> code = 0;
    };
    const Case cases[] = {
        {judge_mem_usage, "MemTotal: 16000000 kB\nMemAvailable: 700000 kB\n",
         f("MemAvailable 4% / 15.3G", Verdict::fail)},
        {judge_mem_usage, "MemTotal: 16000000 kB\nMemAvailable: 800000 kB\n",
         f("MemAvailable 5% / 15.3G", Verdict::warn)},
        {judge_mem_usage, "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n",
         f("MemAvailable 20% / 1000.0K", Verdict::ok)},
        {judge_mem_usage,
         "MemTotal: 1000 kB\nMemAvailable: 200 kB\nSwapTotal: 100 kB\nSwapFree: "
         "15 kB\n",
         f("MemAvailable 20% / 1000.0K" + kDot + "swap 85%", Verdict::warn)},
        {judge_mem_usage,
         "MemTotal: 1000 kB\nMemAvailable: 350 kB\nSwapTotal: 100 kB\nSwapFree: 5 "
         "kB\n",
         f("MemAvailable 35% / 1000.0K" + kDot + "swap 95%", Verdict::ok)},
        {judge_mem_usage, "MemTotal: 1000 kB\nMemAvailable: 200 kB\nSwapTotal: 0 kB\n",
         f("MemAvailable 20% / 1000.0K", Verdict::ok)},
        {judge_mem_usage, "MemTotal: 1000 kB\nMemAvailable: 200 kB\nSwapTotal: 100 kB\n",
         f("MemAvailable 20% / 1000.0K" + kDot + "swap 100%", Verdict::warn)},
        // Figures near the 64-bit limit neither wrap nor stop the judge.
        {judge_mem_usage,
         "MemTotal: 18446744073709551615 kB\nMemFree: 18446744073709551615 kB\n"
         "Buffers: 5 kB\n",
         f("MemAvailable 100% / 16777216.0T", Verdict::ok)},
        {judge_mem_usage,
         "cat: /proc/meminfo: Permission denied\n",
         {"", Reason::permission, Verdict::unknown},
         1},
        {judge_top_mem, "    PID USER       RSS %MEM COMMAND\n   1234 app   7130317 43.2 java\n",
         f("java (pid 1234) 43%" + kDot + "6.8G", Verdict::ok)},
        {judge_top_mem, "PID USER RSS %MEM COMMAND\n7 a x 50.0 w\n",
         f("w (pid 7) 50%" + kDot + "0B", Verdict::warn)},
        {judge_oom_kills, kill + kill, f("mysqld (pid 812) " + kTimes + "2", Verdict::fail)},
        {judge_oom_kills, "kernel: Out of memory and no killable processes...\n",
         f("out of memory " + kTimes + "1", Verdict::fail)},
        {judge_oom_kills, "", f("", Verdict::ok)},
        {judge_oom_kills,
         "No journal files were opened due to insufficient permissions.\n",
         {"", Reason::permission, Verdict::unknown}},
        {judge_oom_kills,
         "dmesg: read kernel buffer failed: Operation not permitted\n",
         {"", Reason::permission, Verdict::unknown},
         1},
        {judge_oom_kills, "journalctl: bad option\n", f("journalctl: bad option", Verdict::unknown),
         1},
        {judge_mem_pressure,
         "some avg10=1.00 avg60=12.50 avg300=3.00 total=1\nfull avg10=0 avg60=0.40 avg300=0 "
         "total=1\n",
         f("some 12.5%" + kDot + "full 0.4%", Verdict::warn)},
        {judge_mem_pressure, "some avg60=0.10\nfull avg60=5.0\n",
         f("some 0.1%" + kDot + "full 5.0%", Verdict::fail)},
        {judge_mem_pressure, "some avg60=0.10\n", f("some 0.1%" + kDot + "full 0.0%", Verdict::ok)},
        {judge_mem_pressure, "cat: /proc/pressure/memory: No such file or directory\n",
         f("cat: /proc/pressure/memory: No such file or directory", Verdict::unknown), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge(c.judge, c.output, c.code), c.expected) << c.output;
}

TEST(MemoryRecipe, Conclusion) {
    struct Case {
        std::vector<EvidencePair> evidence;
        std::vector<std::string> causes;
        std::vector<std::string> supporting = {};
        std::vector<std::string> against = {};
    };
    const Case cases[] = {
        {{evidence("oom_kills", Verdict::fail, "mysqld (pid 812) x2"),
          evidence("mem_usage", Verdict::ok, ""), evidence("top_mem", Verdict::warn, "m")},
         {"oom_killed", "memory_one_process"},
         {"oom_kills"},
         {"mem_usage"}},
        {{evidence("mem_usage", Verdict::ok, ""), evidence("top_mem", Verdict::warn, "m")}, {}},
        {{evidence("mem_usage", Verdict::fail, "MemAvailable 4%"),
          evidence("top_mem", Verdict::ok, "m")},
         {"memory_exhausted"},
         {"mem_usage"}},
        {{evidence("mem_usage", Verdict::fail, "MemAvailable 4%"),
          evidence("top_mem", Verdict::warn, "m")},
         {"memory_one_process"},
         {"top_mem", "mem_usage"}},
        {{evidence("oom_kills", Verdict::fail, "o"), evidence("mem_usage", Verdict::warn, "u"),
          evidence("mem_pressure", Verdict::fail, "p")},
         {"oom_killed", "memory_exhausted", "memory_pressure"},
         {"oom_kills", "mem_usage", "mem_pressure"}},
    };
    for (const auto& c : cases) {
        const auto causes = conclude_memory(Ctx{"", c.evidence});
        ASSERT_EQ(ids(causes), c.causes);
        if (causes.empty()) continue;
        EXPECT_EQ(causes[0].supporting, c.supporting) << causes[0].id;
        EXPECT_EQ(causes[0].against, c.against) << causes[0].id;
    }
    NextStep journal = catalog::step("logs_journal");
    journal.filter = "Killed process";
    const auto oom = conclude_memory(Ctx{"", {evidence("oom_kills", Verdict::fail, "o")}});
    EXPECT_EQ(oom[0].next, (std::vector<NextStep>{journal, catalog::step("runbook")}));
}

}  // namespace
}  // namespace klv::diagnostic_recipes
