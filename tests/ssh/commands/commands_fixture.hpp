#pragma once
// The commands of one test: the world of a loopback sshd command test (a private HOME, the
// application's known_hosts trusting the server, a real AppState and audit log, the connect
// checks) with the run and key commands behind the lock gate. The server's sessions get HOME set
// to a folder of the test, so that nothing touches the account's real home.

#include <string>

#include "app/dispatch/ssh_world.hpp"
#include "ssh/commands/key_setup.hpp"
#include "ssh/commands/run_commands.hpp"

namespace klv::test {

class CommandsWorld : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(150)));
        trust({&sshd});
        dispatch::CommandTable table;
        commands::remote_run::register_commands(table);
        commands::ssh_key_setup::register_commands(table);
        serve(std::move(table));
        add_server("s1");
    }

    std::filesystem::path store_file() const { return known_hosts(); }
    void add_server(const std::string& id) { SshCommandWorld::add_server(id, sshd); }

    // The server sessions' HOME: declared before the server that is configured with it.
    TempDir remote_home;
    Sshd sshd{SshdOptions{.extra_config = {"SetEnv HOME=" + remote_home.path().string()}}};
};

}  // namespace klv::test
