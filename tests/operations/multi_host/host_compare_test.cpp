// The probe script and the reader of what it prints.

#include "operations/multi_host/host_compare.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::host_compare {
namespace {

using Facts = HostFacts;
using OptText = std::optional<std::string>;

std::string data_file(const std::string& name) {
    return test::read_file(std::filesystem::path(KLV_TEST_SOURCE_DIR) / "data" / name);
}

TEST(ProbeScript, FixedPartAndTail) {
    EXPECT_EQ(fixed_script(), data_file("probe_fixed.sh"));
    const std::string tail = script({"nginx", "openssl"}, {"net.ipv4.ip_forward"}, {"/etc/hosts"})
                                 .substr(fixed_script().size());
    EXPECT_EQ(tail,
              "echo '@@PKG@@'\n"
              "if [ -n \"$pm\" ]; then for p in 'nginx' 'openssl'; do printf 'p\\t%s\\t%s\\n' "
              "\"$p\" \"$(pv \"$p\")\"; done; fi\n"
              "echo '@@SYSCTL@@'\n"
              "for k in 'net.ipv4.ip_forward'; do sv \"$k\"; done\n"
              "echo '@@FILES@@'\n"
              "for f in '/etc/hosts'; do fh \"$f\"; done\n"
              "echo '@@END@@'\n");
    EXPECT_EQ(script({}, {}, {}).substr(fixed_script().size()),
              "echo '@@PKG@@'\necho '@@SYSCTL@@'\necho '@@FILES@@'\necho '@@END@@'\n");
    EXPECT_EQ(quoted({"it's", "a b"}), "'it'\\''s' 'a b'");
    const std::string whole = script({"g++"}, {"net/ipv4/ip_forward"}, {"/etc/it's here"});
    for (const char* shell : {"/bin/dash", "/bin/bash", "/bin/busybox"}) {
        SCOPED_TRACE(shell);
        std::vector<std::string> argv{shell};
        if (std::string(shell) == "/bin/busybox") argv.push_back("sh");
        argv.push_back("-n");
        test::ProcessOptions options;
        options.stdin_data = whole;
        const auto ran = test::run_process(argv, options);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
}

models::CommandOutput out(std::string stdout_text, std::string stderr_text = "",
                          std::int32_t code = 0) {
    return {std::move(stdout_text), std::move(stderr_text), code, code == 0};
}

const std::string kHead =
    "@@OS@@\nNAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n@@KERNEL@@\n\n  Linux "
    "6.1.0  \n";

TEST(ProbeParse, Outputs) {
    struct Case {
        std::string name;
        models::CommandOutput output;
        std::function<void(const Facts&)> check;
        std::string error;  // set: the parse fails with this detail
    };
    const std::string ss =
        "@@PORTS@@\ntool ss\nNetid State  Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
        "tcp   LISTEN 0      128          0.0.0.0:22        0.0.0.0:*\n"
        "tcp   LISTEN 0      128        127.0.0.1:22        0.0.0.0:*\n"
        "tcp   LISTEN 0      128        127.0.0.1:631       0.0.0.0:*\n"
        "tcp   LISTEN 0      128            [::1]:631          [::]:*\n"
        "udp   UNCONN 0      0      127.0.0.53%lo:53        0.0.0.0:*\n"
        "tcp   LISTEN 0      128          0.0.0.0:443       0.0.0.0:*\n"
        "tcp   LISTEN 0      128             [::]:80           [::]:*\n"
        "tcp   LISTEN 0      128          0.0.0.0:*         0.0.0.0:*\n"
        "short line\n";
    const std::string netstat =
        "@@PORTS@@\ntool netstat\nActive Internet connections (only servers)\n"
        "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
        "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN\n"
        "tcp6       0      0 :::22                   :::*                    LISTEN\n"
        "udp6       0      0 ::1:323                 :::*\n";
    const std::vector<Case> cases = {
        {"bare", out("@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f, Facts{});
             EXPECT_EQ(records::write(f),
                       R"({"os":null,"kernel":null,"packages":{},"units":null,"ports":null,)"
                       R"("sysctls":{},"files":{}})");
         },
         ""},
        {"os and kernel", out(kHead + "@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f.os, OptText("Debian GNU/Linux 12 (bookworm)"));
             EXPECT_EQ(f.kernel, OptText("Linux 6.1.0"));
         },
         ""},
        {"units",
         out("@@UNITS@@\ntool systemd\nssh.service\n cron.service \nnodot\nssh.service\n"
             "@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f.units, (std::vector<std::string>{"cron.service", "ssh.service"}));
         },
         ""},
        {"units empty", out("@@UNITS@@\ntool systemd\n@@END@@\n"),
         [](const Facts& f) { EXPECT_EQ(f.units, std::vector<std::string>{}); }, ""},
        {"ss", out(ss + "@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f.ports,
                       (std::vector<std::string>{"tcp/22", "tcp/80", "tcp/443",
                                                 "tcp/631 (loopback)", "udp/53 (loopback)"}));
         },
         ""},
        {"netstat", out(netstat + "@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f.ports, (std::vector<std::string>{"tcp/22", "udp/323 (loopback)"}));
         },
         ""},
        {"ports without a tool", out("@@PORTS@@\n@@END@@\n"),
         [](const Facts& f) { EXPECT_EQ(f.ports, std::nullopt); }, ""},
        {"packages",
         out("@@PKG@@\np\tnginx\t\np\topenssl\t3.0.11-1~deb12u2\np\tkernel\t5.1-1 5.2-1 \n"
             "p\tnginx\t1.22\nq\tx\ty\np\tonly-two\n@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f.packages,
                       (std::map<std::string, OptText>{{"kernel", "5.1-1 5.2-1"},
                                                       {"nginx", "1.22"},
                                                       {"openssl", "3.0.11-1~deb12u2"}}));
         },
         ""},
        {"not installed", out("@@PKG@@\np\tnginx\t\n@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f.packages, (std::map<std::string, OptText>{{"nginx", std::nullopt}}));
         },
         ""},
        {"sysctls",
         out("@@SYSCTL@@\ns\tnet.ipv4.ip_forward\t1\t1\ns\tno.such\t0\t\n"
             "s\tkernel.secret\tu\t\ns\tkernel.multi\t1\tone two  \ns\tempty\t1\t\n"
             "s\tbad\t10\tx\n@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f.sysctls, (std::map<std::string, OptText>{{"empty", ""},
                                                                  {"kernel.multi", "one two"},
                                                                  {"net.ipv4.ip_forward", "1"},
                                                                  {"no.such", std::nullopt}}));
         },
         ""},
        {"files",
         out("@@FILES@@\nf\t/etc\tdirectory\nf\t/nope\tmissing\nf\t/dev/zero\tunreadable\n"
             "f\t/etc/it's\t" +
             std::string(64, 'a') + "\n@@END@@\n"),
         [](const Facts& f) {
             EXPECT_EQ(f.files,
                       (std::map<std::string, std::string>{{"/dev/zero", "unreadable"},
                                                           {"/etc", "directory"},
                                                           {"/etc/it's", std::string(64, 'a')},
                                                           {"/nope", "missing"}}));
         },
         ""},
        {"after end", out("@@END@@\n@@OS@@\nPRETTY_NAME=x\n"),
         [](const Facts& f) { EXPECT_EQ(f.os, std::nullopt); }, ""},
        {"cut, no stderr", out(kHead, "", 255), nullptr, "remote command exited with status 255"},
        {"cut, stderr", out(kHead, "  Connection reset\n", 255), nullptr, "Connection reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto facts = parse(c.output);
        if (!c.error.empty()) {
            ASSERT_FALSE(facts);
            EXPECT_EQ(facts.error(), c.error);
            continue;
        }
        ASSERT_TRUE(facts) << facts.error();
        c.check(*facts);
    }
}

TEST(HostCompareItems, EntryChecksAndCleaning) {
    struct Case {
        std::string field;
        std::vector<std::string> list;
        bool (*check)(std::string_view);
        std::vector<std::string> kept;
        std::string message;
    };
    std::vector<std::string> keys51, keys51_repeat;
    for (int i = 0; i < 51; ++i)
        keys51.push_back("k" + std::to_string(i));
    keys51_repeat = keys51;
    keys51_repeat.back() = "k0";
    const std::vector<Case> cases = {
        {"packages", {" nginx ", "nginx", ""}, package_name, {"nginx"}, ""},
        {"packages", {"libc6:amd64", "g++"}, package_name, {"libc6:amd64", "g++"}, ""},
        {"packages", {"-x"}, package_name, {}, "\"-x\" is not a valid entry"},
        {"packages",
         {std::string(129, 'a')},
         package_name,
         {},
         "\"" + std::string(129, 'a') + "\" is not a valid entry"},
        {"sysctls",
         {"net.ipv4.ip_forward", "net/ipv4/ip_forward"},
         sysctl_key,
         {"net.ipv4.ip_forward", "net/ipv4/ip_forward"},
         ""},
        {"sysctls", {".x"}, sysctl_key, {}, "\".x\" is not a valid entry"},
        {"sysctls", {"x."}, sysctl_key, {}, "\"x.\" is not a valid entry"},
        {"sysctls", {"a..b"}, sysctl_key, {}, "\"a..b\" is not a valid entry"},
        {"sysctls", {"a/./b"}, sysctl_key, {}, "\"a/./b\" is not a valid entry"},
        {"sysctls", {"a b"}, sysctl_key, {}, "\"a b\" is not a valid entry"},
        {"sysctls",
         {std::string(201, 'a')},
         sysctl_key,
         {},
         "\"" + std::string(201, 'a') + "\" is not a valid entry"},
        {"sysctls",
         {"a\"b\\c\x01\xE2\x80\xA8"
          "d"},
         sysctl_key,
         {},
         "\"a\\\"b\\\\c\\u{1}\\u{2028}d\" is not a valid entry"},
        {"sysctls", keys51, sysctl_key, {}, "at most 50 entries"},
        {"sysctls", keys51_repeat, sysctl_key,
         std::vector<std::string>(keys51.begin(), keys51.end() - 1), ""},
        {"files", {"/etc/ssh/sshd_config", "/"}, config_path, {"/etc/ssh/sshd_config", "/"}, ""},
        {"files", {"etc/passwd"}, config_path, {}, "\"etc/passwd\" is not a valid entry"},
        {"files", {"/etc/a\nb"}, config_path, {}, "\"/etc/a\\nb\" is not a valid entry"},
        {"files", {"/etc/a\tb"}, config_path, {}, "\"/etc/a\\tb\" is not a valid entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + " " + (c.list.empty() ? "" : c.list.front()));
        auto r = items(c.field, c.list, c.check);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, c.kept);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().field, c.field);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace klv::host_compare

namespace klv::host_compare {
namespace {

// The probe's fallbacks, run on this machine under a PATH of a few busybox applets and the
// fake tool a branch needs.
class ProbeFallbacks : public ::testing::Test {
  protected:
    std::string folder(const std::map<std::string, std::string>& fakes) {
        const auto dir = tools_.path() / ("p" + std::to_string(++count_));
        std::filesystem::create_directories(dir);
        for (const char* applet : {"sh", "cat", "uname", "awk", "head", "tr", "grep", "timeout"})
            std::filesystem::create_symlink("/bin/busybox", dir / applet);
        for (const auto& [name, body] : fakes)
            test::write_file(dir / name, "#!/bin/sh\n" + body, 0755);
        return dir.string();
    }
    HostFacts probe(const std::vector<std::string>& argv, const std::vector<std::string>& packages,
                    const std::vector<std::string>& sysctls,
                    const std::vector<std::string>& files) {
        test::ProcessOptions options;
        options.stdin_data = script(packages, sysctls, files);
        const auto ran = test::run_process(argv, options);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        auto facts = parse({ran.out, ran.err, ran.exit_code, ran.exit_code == 0});
        EXPECT_TRUE(facts) << facts.error() << "\n" << ran.out;
        return facts.value_or(HostFacts{});
    }

    test::TempDir tools_;
    int count_ = 0;
};

TEST_F(ProbeFallbacks, PackageManagersAndHashingTools) {
    const std::string rpm =
        "case \"$4\" in kernel) printf '5.1-1\\n5.2-1\\n';; *) echo \"package $4 is not "
        "installed\";; esac\n";
    const std::string apk =
        "[ \"$3\" = musl ] && echo 'musl-1.2.4-r2 x86_64 {musl} (MIT) [installed]'; exit 0\n";
    const std::string pacman =
        "[ \"$2\" = bash ] && { echo 'bash 5.2.026-2'; exit 0; }; echo \"error: package '$2' was "
        "not found\" >&2; exit 1\n";
    const std::string openssl = "exec /usr/bin/sha256sum\n";
    struct Case {
        std::string tool;
        std::string body;
        std::vector<std::string> packages;
        std::map<std::string, std::optional<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"rpm", rpm, {"kernel", "nope"}, {{"kernel", "5.1-1 5.2-1"}, {"nope", std::nullopt}}},
        {"apk", apk, {"musl", "nope"}, {{"musl", "1.2.4-r2"}, {"nope", std::nullopt}}},
        {"pacman", pacman, {"bash", "nope"}, {{"bash", "5.2.026-2"}, {"nope", std::nullopt}}},
        {"none", "", {"bash"}, {}},
    };
    const std::filesystem::path file = tools_.path() / "digest me";
    test::write_file(file, "compare me\n", 0644);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        std::map<std::string, std::string> fakes = {{"openssl", openssl}};
        if (c.tool != "none") fakes[c.tool] = c.body;
        const std::string path = folder(fakes);
        const auto facts = probe({"/usr/bin/env", "PATH=" + path, "/bin/sh", "-s"}, c.packages, {},
                                 {file.string()});
        EXPECT_EQ(facts.packages, c.expected);
        EXPECT_EQ(facts.units, std::nullopt);
        EXPECT_EQ(facts.ports, std::nullopt);
        // Without sha256sum or shasum the digest comes from openssl.
        const auto local = test::run_process({"/usr/bin/sha256sum", file.string()});
        EXPECT_EQ(facts.files.at(file.string()), local.out.substr(0, 64));
    }
}

TEST_F(ProbeFallbacks, SysctlWithoutProcSys) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const std::string path = folder(
        {{"sysctl",
          "[ \"$1\" = -n ] || exit 2\ncase \"$2\" in net.ipv4.ip_forward|net/ipv4/ip_forward) "
          "printf '1\\n';; *) echo \"sysctl: cannot stat /proc/sys/$2\" >&2; exit 255;; esac\n"}});
    // /proc covered by an empty tmpfs: no /proc/sys, so the probe asks sysctl.
    const auto facts =
        probe({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
               "mount -t tmpfs none /proc && exec /usr/bin/env PATH=" + path + " /bin/sh -s"},
              {}, {"net.ipv4.ip_forward", "net/ipv4/ip_forward", "no.such"}, {});
    EXPECT_EQ(facts.sysctls,
              (std::map<std::string, std::optional<std::string>>{{"net.ipv4.ip_forward", "1"},
                                                                 {"net/ipv4/ip_forward", "1"},
                                                                 {"no.such", std::nullopt}}));
}

}  // namespace
}  // namespace klv::host_compare
