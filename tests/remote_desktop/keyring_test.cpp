// FreeRDP's stored password, read from the real Secret Service (gnome-keyring on a private bus):
// it reaches the client's standard input with one line feed and nowhere else; an outside manager
// that fails stops the launch; a client that is gone before the hand-over is reported; and the
// real xfreerdp, under a private Xvfb, reads the password and asks for nothing more.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "inventory/external_secrets.hpp"
#include "launcher_world.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "support/loopback_listener.hpp"

namespace klv::test {
namespace {

using Strings = std::vector<std::string>;
using json = nlohmann::json;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

constexpr const char* kPassword = "Rdp-7$Stored&Secret";

std::string read_all(const fs::path& path) {
    return read_proc(path);
}

class RdpPassword : public LauncherWorld {
  protected:
    void add_password_server(const std::string& id, std::string ssh_options = "{}") {
        ASSERT_NO_FATAL_FAILURE(add_server({.id = id,
                                            .host = "127.0.0.1",
                                            .username = "alice",
                                            .rdp_port = rdp_port,
                                            .auth_type = "password",
                                            .ssh_options = std::move(ssh_options)}));
    }
    int rdp_port = 3390;
};

TEST_F(RdpPassword, TheStoredPasswordGoesOnTheClientsInputOnly) {
    add_password_server("pw");
    ASSERT_TRUE(vault::platform::set_secret("server::pw", kPassword));
    FakePrograms::Script client;
    client.action = kHangWhenLaunched;
    fakes.add("xfreerdp3", client);
    auto answer = call("rdp_launch", {{"serverId", "pw"}, {"options", json::object()}});
    ASSERT_TRUE(answer.ok) << answer.text;
    auto calls = wait_launches("xfreerdp3");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (Strings{"/v:127.0.0.1:3390", "/u:alice", "/d:", "/cert:tofu",
                                      "+clipboard", "/audio-mode:0", "/from-stdin:force"}));
    EXPECT_EQ(calls[0].input, std::string(kPassword) + "\n");
    for (const auto& [name, value] : calls[0].env)
        EXPECT_EQ(value.find(kPassword), std::string::npos) << name;

    // The running client's own command line and environment, as the system shows them.
    std::vector<pid_t> running;
    ASSERT_TRUE(eventually(
        [&] { return !(running = processes_running(fakes.dir() / "xfreerdp3")).empty(); }));
    for (pid_t pid : running) {
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        EXPECT_EQ(read_all(proc / "cmdline").find(kPassword), std::string::npos);
        EXPECT_EQ(read_all(proc / "environ").find(kPassword), std::string::npos);
    }
    auto row = last_open();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->detail, "rdp, clipboard on");
}

TEST_F(RdpPassword, AFailingOutsideManagerStopsTheLaunch) {
    const std::string options =
        R"({"external_password":{"manager":"1password","reference":"op://Ops/desk/password"}})";
    add_password_server("op", options);
    FakePrograms::Script op;
    op.exit_code = 1;
    op.err = "[ERROR] item \"desk\" not found\n";
    op.read_stdin = false;
    fakes.add("op", op);
    fakes.add("xfreerdp3");
    auto answer = call("rdp_launch", {{"serverId", "op"}, {"options", json::object()}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.code(), "remote.operation_failed");
    // The text is the manager's own failure, as fetching the reference gives it.
    auto fetched = external_secrets::fetch(
        models::ExternalSecret{models::SecretManager::one_password, "op://Ops/desk/password"});
    ASSERT_FALSE(fetched);
    EXPECT_EQ(answer.message(), fetched.error());
    EXPECT_TRUE(launches("xfreerdp3").empty());
}

TEST_F(RdpPassword, AClientGoneBeforeTheHandOverFailsTheLaunch) {
    add_password_server("gone");
    ASSERT_TRUE(vault::platform::set_secret("server::gone", kPassword));
    FakePrograms::Script client;
    client.read_stdin = false;
    client.exit_code = 2;
    fakes.add("xfreerdp3", client);
    // The write waits until the client has ended, so it finds the pipe closed.
    commands::remote_desktop::testing::set_before_password([](const process_group::Child& c) {
        eventually([&] { return process_state(c.pid()) == "Z"; });
    });
    auto answer = call("rdp_launch", {{"serverId", "gone"}, {"options", json::object()}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), "xfreerdp3 exited with exit status: 2");
    EXPECT_EQ(last_open()->outcome, "failed");
}

// A private X server on a free display; DISPLAY names it while the test runs.
class PrivateXvfb {
  public:
    PrivateXvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        process_group::SpawnOptions options;
        options.stdout_fd = fds[1];
        auto child =
            process_group::spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, options);
        ::close(fds[1]);
        if (!child) {
            ::close(fds[0]);
            return;
        }
        child_.emplace(std::move(*child));
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateXvfb() {
        if (child_) process_group::kill_and_reap(*child_);
    }
    const std::string& display() const { return display_; }

  private:
    std::optional<process_group::Child> child_;
    std::string display_;
};

TEST_F(RdpPassword, TheRealClientReadsThePasswordAsksForNothingElseAndItsEndIsSaid) {
    if (!fs::exists("/usr/bin/xfreerdp") || !fs::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "freerdp2-x11 or Xvfb is not installed";
    PrivateXvfb x;
    ASSERT_FALSE(x.display().empty());
    env.set("DISPLAY", x.display());
    env.set("PATH", "/usr/bin:/bin");
    // A port that accepts and closes at once.
    LoopbackListener closer({.backlog = 8});
    closer.serve([](int) {});
    rdp_port = closer.port();
    add_password_server("real");
    ASSERT_TRUE(vault::platform::set_secret("server::real", kPassword));

    // The client writes its prompts on standard error, which it inherits: a file for the call.
    const fs::path prompts = tools.path() / "client-stderr";
    const int file = ::open(prompts.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    auto answer = call("rdp_launch", {{"serverId", "real"}, {"options", json::object()}});
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    // The connection is closed on it at once, so it ends at once: the launch says so, with how it
    // ended, instead of calling the client started. By then it has asked what it wanted.
    ASSERT_FALSE(answer.ok) << answer.text;
    EXPECT_TRUE(answer.message().starts_with("xfreerdp ended at once (exit status: "))
        << answer.message();
    const std::string port_arg = "/v:127.0.0.1:" + std::to_string(rdp_port);
    EXPECT_TRUE(eventually([&] { return processes_running(port_arg).empty(); }, 60s))
        << read_all(prompts);
    closer.close();
    const std::string said = read_all(prompts);
    EXPECT_NE(said.find("Password:"), std::string::npos) << said;
    EXPECT_EQ(said.find("Domain:"), std::string::npos) << said;
    EXPECT_EQ(said.find(kPassword), std::string::npos) << said;
}

}  // namespace
}  // namespace klv::test
