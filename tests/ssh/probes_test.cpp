// The probes of the local OpenSSH: the real client's answers, and a fake `ssh` first on PATH that
// records every start, to show that the cached answers run it once however many threads ask.

#include <gtest/gtest.h>

#include <thread>

#include "ssh/openssh_probe.hpp"
#include "ssh/ssh_args.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;

class Probes : public ::testing::Test {
  protected:
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }
    static void forget() {
        ssh_manager::testing::set_kex_algorithms(std::nullopt);
        ssh_manager::testing::set_openssh_version(std::nullopt);
    }
    // A fake ssh as the only program on PATH.
    void fake_ssh(const std::string& body) {
        test::write_file(dir_ / "ssh",
                         "#!/bin/sh\necho \"$*\" >> '" + record().string() + "'\n" + body, 0755);
        env_.set("PATH", dir_.path().string());
    }
    fs::path record() const { return dir_ / "starts"; }
    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        if (!fs::exists(record())) return lines;
        const auto text = test::read_file(record());
        std::size_t at = 0;
        while (at < text.size()) {
            const auto end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    test::TempDir dir_;
    test::ScopedEnv env_;
};

TEST_F(Probes, TheRealClientListsTheSha1ExchangesAndItsVersion) {
    const auto real = test::run_process({"/usr/bin/ssh", "-Q", "kex"});
    ASSERT_EQ(real.exit_code, 0);
    const auto& names = ssh_manager::supported_kex_algorithms();
    for (const char* sha1 : {"diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
                             "diffie-hellman-group1-sha1"})
        EXPECT_NE(std::find(names.begin(), names.end(), sha1), names.end()) << sha1;
    std::string joined;
    for (const auto& n : names)
        joined += n + "\n";
    EXPECT_EQ(joined, real.out);

    const auto banner = test::run_process({"/usr/bin/ssh", "-V"});
    const auto version = ssh_manager::parse_openssh_version(banner.err + banner.out);
    ASSERT_TRUE(version) << banner.err;
    EXPECT_EQ(ssh_manager::openssh_client_version(), version);
    EXPECT_TRUE(ssh_manager::supports_askpass_require(*version));
}

TEST_F(Probes, EachProbeRunsOnceForAllThreads) {
    fake_ssh(
        "case \"$1\" in\n"
        "  -Q) printf 'kex-a\\n  kex-b \\r\\n\\n' ;;\n"
        "  -V) echo 'OpenSSH_8.3p1, OpenSSL' >&2 ;;\n"
        "esac\n");
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> kex(8);
    std::vector<std::optional<ssh_manager::Version>> versions(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            kex[i] = ssh_manager::supported_kex_algorithms();
            versions[i] = ssh_manager::openssh_client_version();
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(kex[i], (std::vector<std::string>{"kex-a", "kex-b"}));
        EXPECT_EQ(versions[i], (ssh_manager::Version{8, 3}));
    }
    auto runs = starts();
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{"-Q kex", "-V"}));

    // The report's probe asks again; the cached answer stays until it is forgotten.
    fake_ssh("echo 'OpenSSH_9.9p1' >&2\n");
    EXPECT_EQ(ssh_manager::probe_openssh_client_version(), (ssh_manager::Version{9, 9}));
    EXPECT_EQ(ssh_manager::openssh_client_version(), (ssh_manager::Version{8, 3}));
    ssh_manager::testing::set_openssh_version(std::nullopt);
    EXPECT_EQ(ssh_manager::openssh_client_version(), (ssh_manager::Version{9, 9}));
}

TEST_F(Probes, NoUsableClientGivesAnEmptyListAndNoVersion) {
    struct Case {
        const char* what;
        std::optional<std::string> body;  // nothing: no ssh at all
    };
    const Case cases[] = {
        {"no ssh on PATH", std::nullopt},
        {"ssh fails", "echo 'kex-a'; echo 'unknown option' >&2; exit 255\n"},
        {"ssh prints nothing", "exit 0\n"},
    };
    for (const auto& c : cases) {
        forget();
        if (c.body) {
            fake_ssh(*c.body);
        } else {
            fs::remove(dir_ / "ssh");
            env_.set("PATH", dir_.path().string());
        }
        EXPECT_EQ(ssh_manager::supported_kex_algorithms(), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(ssh_manager::openssh_client_version(), std::nullopt) << c.what;
    }
}

TEST_F(Probes, TestsInjectAVersionWithoutRunningSsh) {
    fake_ssh("echo 'OpenSSH_9.2p1' >&2\n");
    ssh_manager::testing::set_openssh_version(std::optional<ssh_manager::Version>());
    EXPECT_EQ(ssh_manager::openssh_client_version(), std::nullopt);
    ssh_manager::testing::set_openssh_version(ssh_manager::Version{8, 4});
    EXPECT_EQ(ssh_manager::openssh_client_version(), (ssh_manager::Version{8, 4}));
    EXPECT_TRUE(starts().empty());
}

}  // namespace
}  // namespace klv
