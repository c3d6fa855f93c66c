// The loopback sshd fixture itself: key login as the current user, a host key that the client
// verifies, nothing left listening once the fixture is gone, and test accounts that exist for
// their server only.

#include <gtest/gtest.h>
#include <pwd.h>

#include <set>
#include <sstream>

#include "ssh/test_broker.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

TEST(SshdFixture, KeyLoginThenStoppedWhenDestroyed) {
    std::uint16_t port = 0;
    {
        test::Sshd sshd;
        port = sshd.port();
        auto args = sshd.ssh_args();
        args.insert(args.end(), {"-o", "BatchMode=yes", sshd.destination(), "id -un"});
        const auto r = test::run_process(args);
        EXPECT_EQ(r.exit_code, 0) << r.err << sshd.log();
        EXPECT_EQ(r.out, sshd.user() + "\n");

        // Another host key under the same name is refused: the client really checks it.
        test::write_file(
            sshd.known_hosts(),
            "[127.0.0.1]:" + std::to_string(port) +
                " ssh-ed25519 "
                "AAAAC3NzaC1lZDI1NTE5AAAAIBDmeRaYFTyUQ3Vj0fN3tqf7rT6cR0l2FzgEw5k9sJpK\n");
        const auto bad = test::run_process(args);
        EXPECT_EQ(bad.exit_code, 255);
    }
    EXPECT_FALSE(test::wait_for_port(port, 200));
}

TEST(SshdFixture, PasswordLoginIsOffUnlessAsked) {
    for (const bool password : {false, true}) {
        test::Sshd sshd({.password_login = password});
        auto args = sshd.ssh_args();
        args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "PubkeyAuthentication=no",
                                 sshd.destination(), "true"});
        const auto r = test::run_process(args);
        EXPECT_EQ(r.exit_code, 255);
        // The server names the methods it still offers.
        EXPECT_EQ(r.err.find("password") != std::string::npos, password) << r.err;
    }
}

TEST(SshdFixture, TestAccountsLogInWithTheirPasswordAndExistOnlyForTheServer) {
    if (auto why = test::Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    const std::string machine_accounts = test::read_file("/etc/passwd");
    test::Sshd sshd(
        {.test_account_password = "Tr0ub4dor&3", .test_accounts = {"klvtest", "klvaux"}});
    EXPECT_EQ(sshd.user(), "klvtest");
    EXPECT_EQ(test::read_file("/etc/passwd"), machine_accounts);
    EXPECT_EQ(::getpwnam("klvtest"), nullptr);

    // Each account is its own: a fresh uid, a home in the fixture's folder.
    std::set<std::string> uids;
    for (const std::string account : {"klvtest", "klvaux"}) {
        auto args = sshd.ssh_args();
        args.insert(args.end(), {"-o", "BatchMode=yes", account + "@127.0.0.1",
                                 "id -un; id -u; echo \"$HOME\"; pwd"});
        const auto r = test::run_process(args);
        ASSERT_EQ(r.exit_code, 0) << r.err << sshd.log();
        std::istringstream lines(r.out);
        std::string name, uid, home, cwd;
        lines >> name >> uid >> home >> cwd;
        EXPECT_EQ(name, account);
        EXPECT_EQ(::getpwuid(static_cast<uid_t>(std::stoul(uid))), nullptr) << uid;
        uids.insert(uid);
        EXPECT_EQ(home, (sshd.dir() / "home" / account).string());
        EXPECT_EQ(cwd, home);
    }
    EXPECT_EQ(uids.size(), 2u);

    // The password the test chose is the account's: given through the askpass client, it signs
    // in; another one does not.
    test::TempDir base;
    struct Case {
        std::string reply;
        int exit_code;
    };
    for (const Case& c : {Case{"+Tr0ub4dor&3\n", 0}, Case{"+Tr0ub4dor&4\n", 255}}) {
        SCOPED_TRACE(c.reply);
        test::TestBroker broker(base.path(), c.reply);
        auto args = sshd.ssh_args();
        args.insert(args.end(), {"-o", "BatchMode=no", "-o", "PubkeyAuthentication=no", "-o",
                                 "NumberOfPasswordPrompts=1", sshd.destination(), "id -un"});
        test::ProcessOptions o;
        o.env = {{"SSH_ASKPASS", KLV_EXE},
                 {"SSH_ASKPASS_REQUIRE", "force"},
                 {"KELVANTRIM_ASKPASS_ENDPOINT", broker.endpoint()},
                 {"KELVANTRIM_ASKPASS_TOKEN", "run-token"},
                 {"TMPDIR", base.path().string()},
                 {"DISPLAY", std::nullopt}};
        const auto r = test::run_process(args, o);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err << sshd.log();
        EXPECT_EQ(r.out, c.exit_code == 0 ? "klvtest\n" : "");
        EXPECT_EQ(broker.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace klv
