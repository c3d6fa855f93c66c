// Tunnels whose ssh runs the executable's own roles: a server behind a SOCKS5 proxy with user and
// password (the relay role as ProxyCommand reads the password from a real Secret Service), and a
// key passphrase answered through the askpass role while the manual clock jumps.

#include <gtest/gtest.h>

#include <future>

#include "ssh/auth_fixture.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "support/process.hpp"
#include "support/proxy_peers.hpp"
#include "tunnels/forward.hpp"
#include "tunnels/manager/peers.hpp"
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

// Time spent in a credential prompt does not count towards the readiness limit, on the clock the
// manager was given.
TEST_F(TunnelProxy, TimeInAPassphrasePromptDoesNotCount) {
    using namespace std::chrono_literals;
    Sshd sshd(SshdOptions{.key_passphrase = "open sesame"});
    trust({&sshd});
    TcpPeer echo;
    ssh_manager::testing::set_askpass_executable(KLV_EXE);
    clock::testing::ManualClock clock;
    Page page([&](const std::string& id) {
        clock.advance(20s);  // the user takes 20 s, beyond the 12.3 s limit
        (void)auth_prompt::answer(id, "open sesame");
    });
    TunnelManager manager(clock);
    const auto port = free_port();
    auto start = std::async(std::launch::async, [&] {
        return manager.start_via(profile(sshd, "pp"), {}, tunnel("pp", "local", port, echo.port()));
    });
    // Once ssh listens, the 300 ms hold runs on the manual clock.
    auto listening = [&] {
        auto a = tunnel_manager::resolve_tcp("127.0.0.1", port);
        return !a.empty() && tunnel_manager::local_listener_ready(a[0]);
    };
    ASSERT_TRUE(eventually(
        [&] {
            if (start.wait_for(0s) == std::future_status::ready) return true;
            if (clock.waiters() == 1 && listening()) clock.advance(50ms);
            return false;
        },
        60s, 1ms));
    auto r = start.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(page.shown().size(), 1u);
    EXPECT_EQ(round_trip(port, "after the prompt"), "after the prompt");
    manager.shutdown();
    auth_prompt::testing::reset();
    ssh_manager::testing::set_askpass_executable(std::nullopt);
}

}  // namespace
}  // namespace klv::test
