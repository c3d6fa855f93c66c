// The server-level runners over the argument builders (exec_argv_with) against a loopback sshd:
// the strict options against the application's own store, the key options, the guard.

#include <gtest/gtest.h>

#include "inventory/host_identity/names.hpp"
#include "ssh/args_fixture.hpp"
#include "ssh/run_fixture.hpp"
#include "support/process.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

class RunRemoteWith : public test::ArgsStore {
  protected:
    void SetUp() override {
        test::ArgsStore::SetUp();
        auto key = test::read_file(sshd.dir() / "hostkey.pub");
        test::write_file(store_dir_ / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + key, 0600);
        server = test::key_server(sshd.host(), sshd.port(), sshd.user());
        server.private_key_path = sshd.user_key().string();
    }

    test::Sshd sshd;
    models::Server server;
};

TEST_F(RunRemoteWith, RunsBothModesAndStopsTheRemoteCommand) {
    auto command =
        ssh_manager::run_remote_cancellable(server, "echo out; echo err >&2; exit 3", nullptr, 30s);
    ASSERT_TRUE(command) << command.error().display();
    EXPECT_EQ(command->output(), (models::CommandOutput{"out\n", "err\n", 3, false}));

    auto script = ssh_manager::run_script_unattended(server, "echo \"$((6 * 7))\"");
    ASSERT_TRUE(script) << script.error().display();
    EXPECT_EQ(script->output(), (models::CommandOutput{"42\n", "", 0, true}));

    const std::string sleep = "sleep 60." + test::unique_digits();
    auto cancel = child_cancel::make_flag();
    std::jthread raiser([&] {
        (void)test::eventually([&] { return sshd.remote_process_running("^" + sleep + "$"); },
                               20000ms);
        cancel->store(true);
    });
    auto stopped = ssh_manager::run_remote_cancellable(server, sleep, cancel, 60s);
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(stopped->exit_code, -1);
    EXPECT_TRUE(stopped->stderr_text.ends_with("Remote command cancelled by operator.\n"));
    EXPECT_TRUE(
        test::eventually([&] { return !sshd.remote_process_running("^" + sleep + "$"); }, 3000ms));
}

TEST_F(RunRemoteWith, ThroughABastionTheStoppedCommandEndsOnTheServer) {
    test::Sshd inner;
    auto bastion = server;
    bastion.name = "bastion";
    auto target = test::key_server(inner.host(), inner.port(), inner.user());
    target.private_key_path = inner.user_key().string();
    target.route = {models::RouteHop::saved(bastion)};
    // The inner server's key is trusted under the name it is reached as, through the bastion.
    const std::string bastion_host = sshd.host();  // an Endpoint only views its host
    const std::vector<host_identity::Endpoint> hops = {{bastion_host, sshd.port()}};
    auto key = test::read_file(inner.dir() / "hostkey.pub");
    auto store = test::read_file(store_dir_ / "known_hosts");
    test::write_file(
        store_dir_ / "known_hosts",
        store + host_identity::route_name(hops, inner.host(), inner.port()) + " " + key, 0600);

    auto ran = ssh_manager::run_remote_cancellable(target, "echo behind", nullptr, 30s);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->output(), (models::CommandOutput{"behind\n", "", 0, true}));

    // A time-out in script mode: the remote sleep goes, and what came after it never runs.
    const std::string sleep = "sleep 60." + test::unique_digits();
    const auto marker = dir_.path() / "never";
    bool seen = false;
    std::jthread observer([&] {
        seen = test::eventually([&] { return inner.remote_process_running("^" + sleep + "$"); },
                                20000ms);
    });
    // The limit outlasts the start of the remote command, even on a loaded machine.
    auto stopped = ssh_manager::run_script_cancellable(
        target, sleep + "\ntouch " + marker.string() + "\n", nullptr, 12s);
    observer.join();
    ASSERT_TRUE(stopped) << stopped.error().display();
    ASSERT_TRUE(seen) << "the remote command never started";
    EXPECT_EQ(stopped->exit_code, -1);
    EXPECT_TRUE(stopped->stderr_text.ends_with("Remote command exceeded its execution timeout.\n"))
        << stopped->stderr_text;
    EXPECT_TRUE(
        test::eventually([&] { return !inner.remote_process_running("^" + sleep + "$"); }, 3000ms));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace klv
