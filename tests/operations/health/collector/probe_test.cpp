// The health probe: the script as sent, its syntax under the shells servers have, a real run on
// this machine, the splitting and validation of outputs, and the marker a tool's output forges.
#include "operations/health/collector/health_probe.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "operations/health/collector/health_snapshot.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::health_collector {
namespace {

// The run's token in the tests' outputs; "T@@NAME@@" below is written for "<token>@@NAME@@".
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
const service_inventory::Markers kMarkers{std::string(kToken)};

// `text` with every "T@@" that starts a line's marker standing for the token.
std::string marked(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i).starts_with("T@@") &&
            (i == 0 || text[i - 1] == '\n' || text[i - 1] == ' ')) {
            out += kToken;
            continue;
        }
        out += text[i];
    }
    return out;
}

models::CommandOutput ok(std::string out) {
    return {marked(out), "", 0, true};
}

Result<Sections> split(const models::CommandOutput& run) {
    return validated_sections(run, kMarkers);
}

std::string minimal(std::string_view extra = "") {
    return fmt::format(
        "\nT@@CPU@@\ncpu 1 2 3 4 5\n\nT@@MEM@@\nMemTotal: 10 kB\n\nT@@DISK@@\nFilesystem "
        "1024-blocks Used Available Capacity Mounted on\n\nT@@NET@@\neth0 1 2\n{}"
        "\nT@@END@@\n",
        extra);
}

TEST(HealthProbe, ScriptsAreTheLightAndHeavyTextsByteForByte) {
    const std::string light = probe_script(false, kMarkers);
    const std::string heavy = probe_script(true, kMarkers);
    const std::string set = "_k=" + std::string(kToken) + "\n";
    EXPECT_EQ(light.size(), set.size() + 1069u);
    EXPECT_EQ(heavy.size(), set.size() + 1816u);
    EXPECT_TRUE(light.starts_with(
        set + "\nprintf '\\n%s@@OS@@\\n' \"$_k\"; cat /etc/os-release 2>/dev/null;\n"));
    EXPECT_TRUE(
        light.ends_with("else echo '!no-systemd'; fi;\nprintf '\\n%s@@END@@\\n' \"$_k\"\n"));
    EXPECT_TRUE(heavy.starts_with(light.substr(0, light.size() - 29)));
    EXPECT_NE(
        heavy.find("\n_s=$(ps -o sid= -p $$ 2>/dev/null);\nprintf '\\n%s@@PSCPU@@\\n' \"$_k\"; "
                   "ps -eo sid,pid,%cpu,%mem,comm --sort=-%cpu 2>/dev/null | awk -v "
                   "s=\"$_s\" 'NR==1 || s==\"\" || $1+0!=s+0 {$1=\"\"; sub(/^ +/, \"\"); "
                   "print}' | head -26;\n"),
        std::string::npos);
    EXPECT_TRUE(heavy.ends_with(
        "for e in docker podman; do command -v \"$e\" >/dev/null 2>&1 && { echo \"$e\"; break; "
        "}; done;\nprintf '\\n%s@@END@@\\n' \"$_k\"\n"));
    // Every marker the script prints carries the token; none stands bare.
    for (const std::string_view name : {"OS", "DISK", "FAILED", "PORTS", "END"})
        EXPECT_EQ(heavy.find("'\\n@@" + std::string(name)), std::string::npos) << name;
    // A fresh run has a token of its own.
    EXPECT_NE(probe_script(true, service_inventory::Markers::fresh()),
              probe_script(true, service_inventory::Markers::fresh()));
}

TEST(HealthProbe, ScriptsParseUnderEveryShellThisMachineHas) {
    test::TempDir dir;
    for (const bool heavy : {false, true}) {
        const auto path = dir / (heavy ? "heavy.sh" : "light.sh");
        std::ofstream(path) << probe_script(heavy, kMarkers);
        int shells = 0;
        for (const std::vector<std::string>& shell : {std::vector<std::string>{"/bin/dash", "-n"},
                                                      {"/bin/bash", "-n"},
                                                      {"/bin/busybox", "sh", "-n"}}) {
            if (!std::filesystem::exists(shell[0])) continue;
            ++shells;
            auto argv = shell;
            argv.push_back(path.string());
            const auto r = test::run_process(argv);
            EXPECT_EQ(r.exit_code, 0) << shell[0] << ": " << r.err;
        }
        EXPECT_GE(shells, 2);
    }
}

std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HealthProbe, ALocalRunGivesTheSectionsThisMachineReports) {
    const auto markers = service_inventory::Markers::fresh();
    const auto r =
        test::run_process({"/bin/sh", "-s"}, {.stdin_data = probe_script(true, markers)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto sections = validated_sections({r.out, "", 0, true}, markers);
    ASSERT_TRUE(sections) << sections.error().message();
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(sections->at("KERNEL"), std::string(u.release) + "\n");
    EXPECT_EQ(sections->at("ARCH"), std::string(u.machine) + "\n");
    // /proc/loadavg's last field (the newest PID) moves; its first word is steady enough here.
    EXPECT_TRUE(sections->at("MEM").starts_with("MemTotal:"));
    EXPECT_EQ(sections->at("MEM").substr(0, 40), slurp("/proc/meminfo").substr(0, 40));
    EXPECT_TRUE(sections->at("DISK").starts_with("Filesystem"));
    EXPECT_TRUE(sections->at("CPU").starts_with("cpu "));
    EXPECT_TRUE(sections->contains("PSCPU"));
    EXPECT_TRUE(sections->contains("ENGINE"));
    EXPECT_FALSE(sections->contains("END"));
    // Every interface but lo, with its counters.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        const std::string name = entry.path().filename();
        const bool listed = sections->at("NET").find(name + " ") != std::string::npos;
        EXPECT_EQ(listed, name != "lo") << name;
    }
}

// The top lists leave out the probe's own processes (its session: the shell, ps, awk, head), with
// a `ps` first on PATH that says which session is the probe's; a ps that cannot say keeps all.
TEST(HealthProbe, TheTopListsLeaveOutTheProbesOwnSession) {
    struct Case {
        const char* name;
        const char* own_session;  // what `ps -o sid= -p $$` prints
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"the probe's session is known", "   4242", {"java", "kthreadd", "nginx: worker"}},
        {"a ps that names no session", "", {"ps", "awk", "java", "kthreadd", "nginx: worker"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir bin;
        {
            std::ofstream ps(bin / "ps");
            ps << "#!/bin/sh\n"
                  "case \"$*\" in\n"
                  "  '-o sid= -p '*) printf '%s' '"
               << c.own_session << "'; [ -n '" << c.own_session
               << "' ] && echo;;\n"
                  "  *) printf '    SID     PID %%CPU %%MEM COMMAND\\n'\n"
                  "     printf '   4242     100 200.0  0.1 ps\\n'\n"
                  "     printf '   4242     101  50.0  0.1 awk\\n'\n"
                  "     printf '      7     300  90.5  2.0 java\\n'\n"
                  "     printf '      0       2   0.0  0.0 kthreadd\\n'\n"
                  "     printf '     11     301   1.5  0.3 nginx: worker\\n';;\n"
                  "esac\n";
        }
        std::filesystem::permissions(bin / "ps", std::filesystem::perms::owner_all);
        const auto r = test::run_process(
            {"/bin/sh", "-s"}, {.env = {{"PATH", (bin / "").string() + ":" + std::getenv("PATH")}},
                                .stdin_data = probe_script(true, kMarkers)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto sections = validated_sections({r.out, "", 0, true}, kMarkers);
        ASSERT_TRUE(sections) << sections.error().message();
        for (const char* list : {"PSCPU", "PSMEM"}) {
            std::vector<std::string> commands;
            for (const auto& p : parse_ps(sections->at(list)))
                commands.push_back(p.command);
            EXPECT_EQ(commands, c.commands) << list << ":\n" << sections->at(list);
        }
        const auto top = parse_ps(sections->at("PSCPU"));
        ASSERT_FALSE(top.empty());
        EXPECT_EQ(top[c.own_session[0] ? 0 : 2], (ProcInfo{"300", "java", 90.5, 2.0}));
    }
}

TEST(HealthProbe, ValidationRefusesWhatIsNotACompleteProbe) {
    struct Case {
        const char* name;
        models::CommandOutput run;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"exit 1, no stderr",
         {minimal(), "", 1, false},
         "health probe failed: remote command exited with status 1"},
        {"stderr trimmed",
         {"", "  ssh: connect refused\n", 255, false},
         "health probe failed: ssh: connect refused"},
        {"no end", ok("\nT@@CPU@@\ncpu 1\n"), "health probe returned incomplete output"},
        {"an end without the token", ok("\nT@@CPU@@\ncpu 1\n@@END@@\n"),
         "health probe returned incomplete output"},
        {"an end of another run",
         ok("\nT@@CPU@@\ncpu 1\nfedcba9876543210fedcba9876543210@@END@@\n"),
         "health probe returned incomplete output"},
        {"no CPU", ok("\nT@@MEM@@\nx\nT@@DISK@@\n\nT@@NET@@\n\nT@@END@@\n"),
         "health probe output is missing the CPU section"},
        {"no MEM nor NET", ok("\nT@@CPU@@\ncpu 1\nT@@DISK@@\n\nT@@END@@\n"),
         "health probe output is missing the MEM section"},
        {"bare markers only",
         {"\n@@CPU@@\ncpu 1\n@@MEM@@\n@@DISK@@\n@@NET@@\n@@END@@\n", "", 0, true},
         "health probe returned incomplete output"},
    };
    for (const auto& c : cases) {
        const auto r = split(c.run);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST(HealthProbe, SplittingKeepsBodiesAsPrinted) {
    const auto r =
        split(ok("banner before\n"
                 "\nT@@OS@@\nPRETTY_NAME=\"First\"\n"
                 "\nT@@KERNEL@@\n6.1.0"  // no final line break from the tool
                 "\nT@@HOST@@\n"         // printed nothing
                 "\nT@@OS@@\nPRETTY_NAME=\"Second\"\n"
                 "   T@@ARCH@@  \nx86_64\n"
                 "T@@UPTIME@@\r\n12.5 3.0\r\n" +
                 minimal().substr(1) + "T@@LOAD@@\nafter the end\n"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at("OS"), "PRETTY_NAME=\"Second\"\n");  // a repeated section replaces the first
    EXPECT_EQ(r->at("KERNEL"), "6.1.0\n");
    EXPECT_EQ(r->at("HOST"), "");
    EXPECT_EQ(r->at("ARCH"), "x86_64\n");      // indented marker
    EXPECT_EQ(r->at("UPTIME"), "12.5 3.0\n");  // CR marker and CR-LF lines
    EXPECT_FALSE(r->contains("LOAD"));         // after the end
}

TEST(HealthProbe, AForgedMarkerInDfOutputKeepsEveryLaterDisk) {
    // A FUSE mount whose source begins and whose mount point ends with "@@" prints a df row that
    // looks like a marker; it is body text, and so are the probe's own section names without the
    // run's token, lines naming no section of ours, and the token before a name not of ours.
    const std::string df = marked(
        "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
        "/dev/sda1 100 50 50 50% /\n"
        "@@evil 10 1 9 10% /mnt/x@@\n"
        "@@@@\n"
        "@@SOMETHING@@\n"
        "@@END@@\n"
        "  @@NET@@\n"
        "@@FAILED@@\n"
        "T@@SOMETHING@@\n"
        "x T@@NET@@\n"
        "/dev/sdb1 200 100 100 50% /data\n");
    const auto r = split(ok("\nT@@CPU@@\ncpu 1\n\nT@@MEM@@\nMemTotal: 1 kB\n\nT@@DISK@@\n" + df +
                            "\nT@@NET@@\neth0 1 2\n\nT@@END@@\n"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at("DISK"), df);
    EXPECT_FALSE(r->contains("FAILED"));
    EXPECT_EQ(r->at("NET"), "eth0 1 2\n");
    const auto disks = parse_disks(r->at("DISK"));
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks.back().mount, "/data");
}

}  // namespace
}  // namespace klv::health_collector
