// The full-disk recipe's judges over df, du, journalctl, lsof and docker outputs (this machine's
// own where it has the tool, replayed ones where it has not), the size helpers and the conclusion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/disk.hpp"
#include "recipe_cases.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::diagnostic_recipes {
namespace {

using recipe_cases::ids;

const std::string kDot = " \xC2\xB7 ";

Finding judge(Judge j, const std::string& output, std::optional<std::int32_t> code = 0) {
    return j(JudgeInput{code, output, "", 0});
}

std::string df_rows(const std::vector<std::pair<std::string, int>>& rows) {
    std::string out = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
    int n = 0;
    for (const auto& [mount, pct] : rows)
        out += "/dev/sd" + std::string(1, static_cast<char>('a' + n++)) + " 1000 500 500 " +
               std::to_string(pct) + "% " + mount + "\n";
    return out;
}

TEST(DiskRecipe, DiskSpaceRows) {
    struct Case {
        std::vector<std::pair<std::string, int>> rows;
        Verdict verdict;
        std::string detail;
    };
    const Case cases[] = {
        {{{"/", 96}, {"/data", 88}}, Verdict::fail, "/ 96%" + kDot + "/data 88%"},
        {{{"/", 99}, {"/var", 97}, {"/srv", 90}, {"/home", 86}},
         Verdict::fail,
         "/ 99%" + kDot + "/var 97%" + kDot + "/srv 90%"},
        {{{"/a", 90}, {"/b", 90}}, Verdict::warn, "/a 90%" + kDot + "/b 90%"},
        {{{"/", 84}, {"/boot", 30}}, Verdict::ok, "/ 84%"},
        {{{"/boot", 30}, {"/my disk", 84}}, Verdict::ok, "/my disk 84%"},
    };
    for (const auto& c : cases) {
        const auto f = judge(judge_disk_space, df_rows(c.rows));
        EXPECT_EQ(f, (Finding{c.detail, std::nullopt, c.verdict})) << df_rows(c.rows);
    }
}

TEST(DiskRecipe, DiskSpacePseudoAndBrokenRows) {
    const std::string pseudo =
        "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
        "tmpfs 100 99 1 99% /dev/shm\n"
        "/dev/loop3 100 100 0 100% /snap/core/1\n"
        "/dev/sda 100 99 1 99% /run/user/0\n"
        "/dev/sdb 100 99 1 - /data\n";
    EXPECT_EQ(judge(judge_disk_space, pseudo), (Finding{"", Reason::none, Verdict::unknown}));
    EXPECT_EQ(judge(judge_disk_space, pseudo, 1),
              (Finding{"Filesystem 1024-blocks Used Available Capacity Mounted on", std::nullopt,
                       Verdict::unknown}));
    EXPECT_EQ(judge(judge_disk_space, "df: /x: Permission denied\n", 1),
              (Finding{"", Reason::permission, Verdict::unknown}));
    EXPECT_EQ(judge(judge_disk_space, "/dev/sda 100 90 10 90% /devices\n").detail, "/devices 90%");
    EXPECT_EQ(judge(judge_disk_space, pseudo, 124),
              (Finding{"", Reason::timeout, Verdict::unknown}));
}

// This machine's own df, with its pseudo file systems: whatever it holds, the judge gives a
// verdict on a real row (never one of the pseudo ones) or says there was nothing to examine.
TEST(DiskRecipe, DiskSpaceOnThisMachinesDf) {
    for (const auto& args : {std::vector<std::string>{"/usr/bin/df", "-P"},
                             std::vector<std::string>{"/usr/bin/df", "-P", "-i"}}) {
        auto run = test::run_process(args);
        const auto f = judge(judge_disk_space, run.out, run.exit_code);
        SCOPED_TRACE(run.out);
        EXPECT_EQ(f.detail.find("/dev/shm"), std::string::npos);
        EXPECT_EQ(f.detail.find("/sys/"), std::string::npos);
        if (f.verdict == Verdict::unknown) {
            EXPECT_EQ(f.reason, Reason::none);
        } else {
            EXPECT_NE(f.detail.find('%'), std::string::npos);
        }
    }
}

TEST(DiskRecipe, BigDirs) {
    EXPECT_EQ(judge(judge_big_dirs, "## /srv\n8000 /srv\n"),
              (Finding{"", Reason::none, Verdict::unknown}));
    EXPECT_EQ(
        judge(judge_big_dirs,
              "## /\n9000000 /\n2048 /b\n4096 /a dir\n2048 /c\nabc /x\n+1024 /d\n/e\n"),
        (Finding{"/a dir 4.0M" + kDot + "/b 2.0M" + kDot + "/c 2.0M", std::nullopt, Verdict::ok}));
    // A non-zero status is not looked at.
    EXPECT_EQ(judge(judge_big_dirs, "## /\n10 /x\n", 1).verdict, Verdict::ok);
}

TEST(DiskRecipe, JournalSize) {
    const auto journal = [](const std::string& size) {
        return "Archived and active journals take up " + size + " in the file system.\n";
    };
    EXPECT_EQ(judge(judge_journal_size, journal("2.0G")),
              (Finding{"2.0G", std::nullopt, Verdict::warn}));
    EXPECT_EQ(judge(judge_journal_size, journal("1.9G")),
              (Finding{"1.9G", std::nullopt, Verdict::ok}));
    EXPECT_EQ(judge(judge_journal_size, journal("0B")), (Finding{"0B", std::nullopt, Verdict::ok}));
    EXPECT_EQ(judge(judge_journal_size, journal("lots")).detail,
              "Archived and active journals take up lots in the file system.");
    EXPECT_EQ(judge(judge_journal_size,
                    "Hint: You are currently not seeing messages from other users.\n", 1),
              (Finding{"", Reason::permission, Verdict::unknown}));
    // A replayed journal of 2.1G.
    EXPECT_EQ(
        judge(judge_journal_size,
              test::read_file(std::filesystem::path(KLV_DIAGNOSTICS_DATA) / "journal_large.txt")),
        (Finding{"2.1G", std::nullopt, Verdict::warn}));
    auto real = test::run_process({"/usr/bin/journalctl", "--disk-usage", "--no-pager"});
    if (real.out.find("take up ") != std::string::npos) {
        EXPECT_NE(judge(judge_journal_size, real.out, real.exit_code).verdict, Verdict::unknown)
            << real.out;
    }
}

TEST(DiskRecipe, DeletedOpen) {
    const std::string header = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NLINK NODE NAME\n";
    const auto row = [](const std::string& cmd, const std::string& size) {
        return cmd + " 1 root 4r REG 8,1 " + size + " 0 12 /var/log/x (deleted)\n";
    };
    EXPECT_EQ(judge(judge_deleted_open, "## uid 0\n" + header + row("java", "1073741824") +
                                            row("java", "10") + row("nginx", "x") +
                                            row("sshd", "0") + row("cron", "5")),
              (Finding{"5 \xC3\x97 1.0G (java, nginx, sshd)", std::nullopt, Verdict::warn}));
    EXPECT_EQ(judge(judge_deleted_open, "## uid 0\n"), (Finding{"", std::nullopt, Verdict::ok}));
    EXPECT_EQ(judge(judge_deleted_open, "## uid 1000\n"),
              (Finding{"", Reason::permission, Verdict::unknown}));
    EXPECT_EQ(judge(judge_deleted_open, "lsof: command not found\n", 127).reason,
              Reason::dependency);

    // lsof as root on this machine, whose deleted memfd files are held open.
    auto real = test::run_process(
        {"/bin/sh", "-c", "echo \"## uid $(id -u)\"; lsof -nP +L1 2>/dev/null | head -n 25"});
    const auto f = judge(judge_deleted_open, real.out);
    if (real.out.starts_with("## uid 0\n") && real.out.find("(deleted)") != std::string::npos) {
        EXPECT_NE(f.detail.find(" \xC3\x97 "), std::string::npos) << real.out;
    }
}

TEST(DiskRecipe, DockerDf) {
    const std::string zeros =
        "TYPE            TOTAL     ACTIVE    SIZE      RECLAIMABLE\n"
        "Images          0         0         0B        0B\n"
        "Containers      0         0         0B        0B\n"
        "Local Volumes   0         0         0B        0B\n"
        "Build Cache     0         0         0B        0B\n";
    EXPECT_EQ(judge(judge_docker_df, zeros), (Finding{"", std::nullopt, Verdict::ok}));
    const std::string busy =
        "TYPE            TOTAL     ACTIVE    SIZE      RECLAIMABLE\n"
        "Images          12        3         6.2GB     5.1GB (82%)\n"
        "Containers      3         3         10kB      0B (0%)\n"
        "Local Volumes   2         1         300MB     120MB (40%)\n";
    EXPECT_EQ(judge(judge_docker_df, busy),
              (Finding{"Images 5.1G" + kDot + "Local 120.0M", std::nullopt, Verdict::warn}));
    EXPECT_EQ(judge(judge_docker_df,
                    "permission denied while trying to connect to the Docker daemon socket\n", 1),
              (Finding{"", Reason::permission, Verdict::unknown}));
    EXPECT_EQ(judge(judge_docker_df, "Cannot connect to the Docker daemon. Is it running?\n", 1),
              (Finding{"Cannot connect to the Docker daemon. Is it running?", std::nullopt,
                       Verdict::unknown}));
}

TEST(DiskRecipe, Sizes) {
    const std::pair<std::string, std::optional<std::uint64_t>> parsed[] = {
        {"512", 512},
        {"1.5k", 1536},
        {".5M", 524288},
        {"1.2GB", 1288490188},
        {"3X", std::nullopt},
        {"", std::nullopt},
        {"1.2.3G", std::nullopt},
        {" 2T ", 2199023255552ULL},
        {"99999999999T", 18446744073709551615ULL},
    };
    for (const auto& [text, expected] : parsed) {
        EXPECT_EQ(parse_size(text), expected) << text;
    }
    const std::pair<std::uint64_t, std::string> shown[] = {
        {1023, "1023B"},      {1024, "1.0K"},       {1536, "1.5K"},
        {1048575, "1024.0K"}, {1073741824, "1.0G"}, {1ULL << 51, "2048.0T"},
    };
    for (const auto& [bytes, text] : shown) {
        EXPECT_EQ(human_bytes(bytes), text) << bytes;
    }
}

Ctx ctx_of(const std::vector<std::tuple<std::string, Verdict, std::string>>& evidence) {
    Ctx ctx;
    for (const auto& [probe, verdict, detail] : evidence) {
        Evidence e;
        e.probe = probe;
        e.verdict = verdict;
        e.detail = detail;
        e.exit_code = 0;
        ctx.evidence.emplace_back(e, "");
    }
    return ctx;
}

TEST(DiskRecipe, Conclusion) {
    auto causes = conclude_disk(ctx_of({{"disk_space", Verdict::ok, ""},
                                        {"disk_inodes", Verdict::warn, "/ 90%"},
                                        {"deleted_open", Verdict::warn, "2 × 1.0G (java)"}}));
    EXPECT_EQ(ids(causes), (std::vector<std::string>{"inodes_full", "deleted_open"}));
    EXPECT_EQ(causes[0].next,
              (std::vector<NextStep>{catalog::step("disk_usage"), catalog::step("terminal")}));

    EXPECT_TRUE(conclude_disk(ctx_of({{"disk_space", Verdict::ok, ""},
                                      {"disk_inodes", Verdict::ok, ""},
                                      {"journal_size", Verdict::warn, "3.0G"}}))
                    .empty());

    causes = conclude_disk(
        ctx_of({{"disk_space", Verdict::fail, "/ 99%"}, {"big_dirs", Verdict::unknown, ""}}));
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0], catalog::cause("disk_space_full", "/ 99%", {"disk_space"}, {},
                                        {catalog::step("disk_usage"), catalog::step("runbook")}));
    causes = conclude_disk(
        ctx_of({{"disk_space", Verdict::fail, "/ 99%"}, {"big_dirs", Verdict::ok, "/a 1.0G"}}));
    EXPECT_EQ(causes[0].supporting, (std::vector<std::string>{"disk_space", "big_dirs"}));
}

}  // namespace
}  // namespace klv::diagnostic_recipes
