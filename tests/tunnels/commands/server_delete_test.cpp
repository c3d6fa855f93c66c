// A server delete through the inventory's command stops the server's running tunnels in the
// registered manager, with the clean-up steps the application installs.

#include "inventory/commands/commands.hpp"
#include "inventory/commands/server_runtime.hpp"
#include "store/keyring/memory_backend.hpp"
#include "tunnels/commands/tunnel_world.hpp"

namespace klv::test {
namespace {

using json = nlohmann::json;

class ServerDelete : public TunnelWorld {
  protected:
    void SetUp() override {
        TunnelWorld::SetUp();
        // The steps as start-up installs them.
        commands::servers::install_server_runtime({
            .stop_tunnels =
                [this](const std::vector<std::string>& ids) {
                    commands::tunnels::stop_server_tunnels(registry, ids);
                },
            .record_stopped = commands::tunnels::record_stopped,
        });
        trust({&sshd_});
        add_server("srv", sshd_);
        add_server("other", sshd_);
        serve_tunnels(clock::system(), inventory_commands::register_commands);
    }
    void TearDown() override {
        commands::servers::install_server_runtime({});
        if (manager) manager->shutdown();
        TunnelWorld::TearDown();
    }

    std::uint16_t start(const std::string& id, const std::string& server) {
        const auto port = free_port();
        auto r = call("tunnel_start",
                      {{"tunnel", tunnel_json(id, server, "local", port, echo_.port())}});
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(round_trip(port, id), id);
        return port;
    }

    Sshd sshd_;
    TcpPeer echo_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(ServerDelete, StopsTheServersTunnelsAndNoOthers) {
    const auto a = start("a", "srv");
    const auto b = start("b", "srv");
    const auto c = start("c", "other");
    ASSERT_EQ(ssh_children().size(), 3u);

    auto deleted = call("server_delete", {{"id", "srv"}});
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(manager->active_ids(), (std::vector<std::string>{"c"}));
    EXPECT_EQ(ssh_children().size(), 1u);
    EXPECT_EQ(round_trip(a, "gone"), "");
    EXPECT_EQ(round_trip(b, "gone"), "");
    EXPECT_EQ(round_trip(c, "still here"), "still here");
    EXPECT_EQ(status("a"), "<none>");
    EXPECT_EQ(status("c"), "active");
}

// The rows cannot go: the tunnels are stopped all the same and their rows say so, so that a
// reconnect policy does not bring them back.
TEST_F(ServerDelete, AFailedDeleteRecordsTheStoppedTunnels) {
    start("a", "srv");
    start("b", "srv");
    plant_policy("a", true, true);
    exec(
        "CREATE TRIGGER keep_servers BEFORE DELETE ON servers BEGIN SELECT RAISE(ABORT, "
        "'servers are kept'); END");

    auto deleted = call("server_delete", {{"id", "srv"}});
    ASSERT_FALSE(deleted.ok);
    EXPECT_EQ(deleted.code(), "internal.unexpected");
    EXPECT_TRUE(manager->active_ids().empty());
    EXPECT_TRUE(ssh_children().empty());
    EXPECT_EQ(status("a"), "stopped");
    EXPECT_EQ(status("b"), "stopped");

    auto pass = call("tunnels_reconcile");
    ASSERT_TRUE(pass.ok) << pass.text;
    EXPECT_EQ(pass.value["restarted"], 0);
    EXPECT_EQ(pass.value["stopped"], 2);
    EXPECT_TRUE(ssh_children().empty());
}

}  // namespace
}  // namespace klv::test
