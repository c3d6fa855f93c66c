// The real executable's relay reads the proxy password from a real Secret Service (gnome-keyring
// on a private bus) and reaches a loopback sshd through microsocks with user and password.

#include <gtest/gtest.h>

#include "store/keyring/secret_service_peer.hpp"
#include "support/process.hpp"
#include "support/proxy_peers.hpp"
#include "support/sshd.hpp"
#include "tunnels/relay/proxy_command.hpp"

namespace klv::proxy_tunnel {
namespace {

// The D-Bus session connection is made once per process, so the Secret Service is global.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::Keyring));

class RelayKeyring : public ::testing::Test {
  protected:
    test::ProcessResult ssh_via(std::uint16_t proxy_port) {
        const auto line =
            command_line(SshProxy{ProxyKind::socks5, "127.0.0.1", proxy_port, "alice"}, "127.0.0.1",
                         sshd_.port(), KLV_EXE);
        EXPECT_TRUE(line);
        auto args = sshd_.ssh_args();
        args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "ProxyCommand=" + line.value_or(""),
                                 sshd_.destination(), "echo keyring-ok"});
        return test::run_process(args);
    }
    test::Sshd sshd_;
};

TEST_F(RelayKeyring, PasswordComesFromTheKeyring) {
    const auto port = test::free_port();
    const auto socks = test::start_microsocks(port, true);
    const std::string ref = fmt::format("proxy::socks5://alice@127.0.0.1:{}", port);

    // Nothing stored yet: the relay refuses before it connects.
    const auto missing = ssh_via(port);
    EXPECT_EQ(missing.exit_code, 255);
    EXPECT_NE(missing.err.find(fmt::format(
                  "Kelvantrim proxy: no password for the socks5 proxy 127.0.0.1:{} is stored on "
                  "this device; enter it in the server's SSH options\n",
                  port)),
              std::string::npos)
        << missing.err;

    const auto stored = test::SecretServiceEnvironment::peer().secret_tool(
        {"store", "--label=proxy", "service", "com.kelvantrim.desktop", "username", ref, "target",
         "default"},
        "s3cret");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    const auto r = ssh_via(port);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "keyring-ok\n");
}

}  // namespace
}  // namespace klv::proxy_tunnel
