// A tunnel to a server behind a SOCKS5 proxy with user and password: ssh runs the executable's
// relay role as its ProxyCommand, which reads the password from a real Secret Service.

#include <gtest/gtest.h>

#include "keyring/secret_service_peer.hpp"
#include "support/proxy_peers.hpp"
#include "tunnel_manager/peers.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace klv::test {
namespace {

// The D-Bus session connection is made once per process, so the Secret Service is global.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

class TunnelProxy : public TunnelPeers {
  protected:
    void SetUp() override {
        TunnelPeers::SetUp();
        ssh_manager::testing::set_relay_executable(KLV_EXE);
    }
    void TearDown() override {
        ssh_manager::testing::set_relay_executable(std::nullopt);
        TunnelPeers::TearDown();
    }
};

TEST_F(TunnelProxy, AServerBehindSocksWithAStoredPasswordGetsAWorkingForward) {
    Sshd sshd;
    trust({&sshd});
    TcpPeer echo;
    const auto proxy_port = free_port();
    const auto socks = start_microsocks(proxy_port, true);
    const auto stored = SecretServiceEnvironment::peer().secret_tool(
        {"store", "--label=proxy", "service", "com.kelvantrim.desktop", "username",
         fmt::format("proxy::socks5://alice@127.0.0.1:{}", proxy_port), "target", "default"},
        "s3cret");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    auto server = profile(sshd, "behind-proxy");
    server.ssh_options.proxy =
        models::SshProxy{models::ProxyKind::socks5, "127.0.0.1", proxy_port, "alice"};
    TunnelManager manager;
    const auto port = free_port();
    auto started = manager.start_via(server, {}, tunnel("p", "local", port, echo.port()));
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(round_trip(port, "through the proxy"), "through the proxy");
    manager.shutdown();
    EXPECT_TRUE(ssh_children().empty());
}

}  // namespace
}  // namespace klv::test
