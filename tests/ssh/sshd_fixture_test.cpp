// The loopback sshd fixture itself: key login as the current user, a host key that the client
// verifies, and nothing left listening once the fixture is gone.

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/sshd.hpp"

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

}  // namespace
}  // namespace klv
