// A run's askpass set-up: the environment it puts on the ssh command, the stored passwords it
// reads and gives through the real askpass client, and a real ssh login whose key passphrase is
// answered through the prompt broker.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inventory/host_identity/names.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/prompt_broker.hpp"
#include "ssh/remote_run.hpp"
#include "ssh_args/args_fixture.hpp"
#include "ssh_run/run_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> as_map(const std::vector<std::string>& env) {
    std::map<std::string, std::string> vars;
    for (const auto& e : env) {
        const auto eq = e.find('=');
        vars.emplace(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
    return vars;
}

class AskpassEnv : public test::ArgsStore {
  protected:
    void SetUp() override {
        test::ArgsStore::SetUp();
        ssh_manager::testing::set_askpass_executable(KLV_EXE);
    }
    void TearDown() override {
        auth_prompt::testing::reset();
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        test::ArgsStore::TearDown();
    }

    // Runs the real askpass client with exactly the command's environment, as ssh would.
    test::ProcessResult ask(const ssh_manager::SshCommand& command, const std::string& prompt) {
        test::ProcessOptions o;
        o.clear_env = true;
        for (const auto& [name, value] : as_map(*command.env))
            o.env[name] = value;
        o.env["TMPDIR"] = std::nullopt;
        return test::run_process({KLV_EXE, prompt}, o);
    }

    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(AskpassEnv, SetsTheVariablesOnTheCommandOnlyForEachClientVersion) {
    struct Case {
        ssh_manager::Version version;
        std::optional<std::string> display;  // DISPLAY before
        bool require;
        std::optional<std::string> display_after;
        bool new_session;
    };
    const Case cases[] = {
        {{9, 2}, std::nullopt, true, std::nullopt, false},
        {{8, 4}, ":7", true, ":7", false},
        {{8, 3}, std::nullopt, false, ":0", true},
        {{8, 3}, ":7", false, ":7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.version.first << "." << c.version.second << " "
                                          << c.display.value_or("-"));
        ssh_manager::testing::set_openssh_version(c.version);
        ssh_manager::SshCommand command{"ssh", {"deploy@web01.example"}, std::nullopt};
        command.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "SSH_ASKPASS=/bin/false",
                                               "SSH_ASKPASS_REQUIRE=never"};
        if (c.display) command.env->push_back("DISPLAY=" + *c.display);
        auto guard = ssh_manager::apply_auth_env_via(command, test::key_server(), {});
        ASSERT_TRUE(guard) << guard.error().display();
        ASSERT_TRUE(command.env);
        const auto vars = as_map(*command.env);
        EXPECT_EQ(vars.at("PATH"), "/usr/bin:/bin");
        EXPECT_EQ(vars.at("SSH_ASKPASS"), KLV_EXE);
        EXPECT_EQ(vars.contains("SSH_ASKPASS_REQUIRE"), c.require);
        if (c.require) EXPECT_EQ(vars.at("SSH_ASKPASS_REQUIRE"), "force");
        EXPECT_EQ(vars.contains("DISPLAY") ? std::optional(vars.at("DISPLAY")) : std::nullopt,
                  c.display_after);
        EXPECT_EQ(vars.at("KELVANTRIM_ASKPASS_ENDPOINT"), guard->endpoint());
        EXPECT_EQ(vars.at("KELVANTRIM_ASKPASS_TOKEN"), guard->token());
        EXPECT_EQ(command.new_session, c.new_session);
        EXPECT_EQ(command.env->size(), vars.size()) << "a variable is set twice";
        EXPECT_EQ(std::getenv("KELVANTRIM_ASKPASS_ENDPOINT"), nullptr);
        EXPECT_EQ(std::getenv("SSH_ASKPASS"), nullptr);

        const std::filesystem::path folder = std::filesystem::path(guard->endpoint()).parent_path();
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        guard->release();
        EXPECT_FALSE(std::filesystem::exists(folder));
    }

    // Without an environment of its own the command gets ours plus the variables.
    ssh_manager::SshCommand plain{"ssh", {}, std::nullopt};
    ::setenv("KLV_ASKPASS_ENV_PROBE", "kept", 1);
    auto guard = ssh_manager::apply_auth_env_via(plain, test::key_server(), {});
    ::unsetenv("KLV_ASKPASS_ENV_PROBE");
    ASSERT_TRUE(guard) << guard.error().display();
    EXPECT_EQ(as_map(*plain.env).at("KLV_ASKPASS_ENV_PROBE"), "kept");
}

// Before 8.4 the child starts in a session of its own (so without a controlling terminal, and
// ssh must use its askpass program); from 8.4 it stays in ours.
TEST_F(AskpassEnv, ChildLeadsANewSessionOnlyBeforeAskpassRequire) {
    for (const ssh_manager::Version version : {ssh_manager::Version{9, 2}, {8, 3}}) {
        SCOPED_TRACE(::testing::Message() << version.first << "." << version.second);
        ssh_manager::testing::set_openssh_version(version);
        ssh_manager::SshCommand command{
            "/bin/sh",
            {"-c", "ps -o sid= -p $$; echo $$; echo \"${SSH_ASKPASS_REQUIRE-unset}\""},
            std::nullopt};
        command.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
        auto started = ssh_manager::spawn_with_prompts(command, test::key_server(), false);
        ASSERT_TRUE(started) << started.error().display();
        auto run = ssh_manager::run_child_bounded(std::move(started->child), std::nullopt, 30000ms,
                                                  nullptr);
        ASSERT_TRUE(run) << run.error().display();
        std::istringstream lines(run->out.bytes);
        long sid = 0, pid = 0;
        std::string require;
        lines >> sid >> pid >> require;
        const bool before = version < ssh_manager::kAskpassRequireVersion;
        EXPECT_EQ(sid == pid, before) << run->out.bytes;
        EXPECT_EQ(require, before ? "unset" : "force");
    }
}

TEST_F(AskpassEnv, UnattendedPasswordProfileWithoutStoredPasswordFailsBeforeStarting) {
    auto bastion = test::password_server("bastion.example", 22, "jump");
    bastion.id = "bastion-1";
    bastion.name = "Jump box";
    const ssh_manager::Route route{models::RouteHop::saved(bastion)};
    struct Case {
        models::Server server;
        ssh_manager::Route route;
        bool unattended;
        std::optional<std::string> error;
    };
    auto target = test::password_server();
    target.name = "Web 01";
    const Case cases[] = {
        {target, {}, true, "No stored password for Web 01; save it in the server profile"},
        {test::key_server(), route, true,
         "No stored password for Jump box; save it in the server profile"},
        // Attended, the prompt can still reach the user.
        {target, route, false, std::nullopt},
        {test::key_server(), {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server.name + (c.route.empty() ? "" : " via bastion"));
        ssh_manager::SshCommand command{"ssh", {}, std::nullopt};
        auto guard = ssh_manager::apply_auth_env_via(command, c.server, c.route, c.unattended);
        if (c.error) {
            ASSERT_FALSE(guard);
            EXPECT_EQ(guard.error().display(), *c.error);
            EXPECT_FALSE(command.env) << "the command was changed";
        } else {
            EXPECT_TRUE(guard) << guard.error().display();
        }
    }
}

TEST_F(AskpassEnv, StoredPasswordsFromTheKeyringReachOnlyTheirAskers) {
    // A two-hop route whose second hop logs in with a password: ssh names it by its route name.
    auto first = test::key_server("edge.example", 22, "edge");
    auto second = test::password_server("10.0.0.5", 2222, "jump");
    second.id = "bastion-2";
    auto target = test::password_server("10.0.0.9", 22, "deploy");
    target.id = "srv-target";
    const ssh_manager::Route route{models::RouteHop::saved(first), models::RouteHop::saved(second)};
    ASSERT_TRUE(vault::platform::set_secret("server::bastion-2", "bastion-pw"));
    ASSERT_TRUE(vault::platform::set_secret("shared-entry", "target-pw"));
    // The target's credentials row names another keyring entry.
    external_secrets::CredentialRefLookup lookup =
        [](std::string_view id) -> Result<std::optional<std::string>> {
        if (id == "srv-target") return std::optional<std::string>("shared-entry");
        return std::nullopt;
    };

    ssh_manager::SshCommand command{"ssh", {}, std::nullopt};
    auto guard = ssh_manager::apply_auth_env_via(command, target, route, true, lookup);
    ASSERT_TRUE(guard) << guard.error().display();

    const std::vector<models::RouteHop> before_second(route.begin(), route.begin() + 1);
    const auto second_name = host_identity::reached_name("10.0.0.5", 2222, before_second);
    const auto target_name = host_identity::reached_name("10.0.0.9", 22, route);
    ASSERT_TRUE(second_name.starts_with("klv-route-"));
    struct Step {
        std::string prompt;
        int exit_code;
        std::string out;
    };
    const Step steps[] = {
        // The bastion's password is never given to the target, nor by the hop's plain host.
        {"jump@10.0.0.5's password: ", 1, ""},
        {"deploy@" + target_name + "'s password: ", 0, "target-pw\n"},
        {"(jump@" + second_name + ") Password: ", 0, "bastion-pw\n"},
        // Each once per run.
        {"jump@" + second_name + "'s password: ", 1, ""},
        {"deploy@" + target_name + "'s password: ", 1, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.prompt);
        const auto r = ask(command, s.prompt);
        EXPECT_EQ(r.exit_code, s.exit_code) << r.err;
        EXPECT_EQ(r.out, s.out);
    }

    // A keyring that cannot be read is the run's error.
    keyring_->fail_with("the keyring is locked");
    ssh_manager::SshCommand again{"ssh", {}, std::nullopt};
    auto failed = ssh_manager::apply_auth_env_via(again, target, route, false, lookup);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("the keyring is locked"), std::string::npos)
        << failed.error().display();
}

// A run that ends while its prompt waits for the page: releasing the guard withdraws the prompt
// (the client is declined at once, not after the expiry) and removes the socket folder.
TEST_F(AskpassEnv, ReleasingTheGuardWithdrawsTheWaitingPrompt) {
    std::mutex mutex;
    std::vector<std::string> events;
    auth_prompt::install_hooks(
        {.emit =
             [&](std::string_view event, const nlohmann::ordered_json& payload) {
                 std::lock_guard lock(mutex);
                 events.push_back(std::string(event) + " " +
                                  (event == auth_prompt::kResolvedEvent
                                       ? payload.at("outcome").get<std::string>()
                                       : payload.at("prompt").get<std::string>()));
             },
         .locked = [] { return false; },
         .attention = [] {},
         .audit = [](const auth_prompt::AuditRecord&) {}});
    ssh_manager::SshCommand command{"ssh", {}, std::nullopt};
    auto guard = ssh_manager::apply_auth_env_via(command, test::key_server(), {});
    ASSERT_TRUE(guard) << guard.error().display();
    const auto folder = std::filesystem::path(guard->endpoint()).parent_path();

    test::ProcessResult asked;
    std::jthread client([&] { asked = ask(command, "Verification code: "); });
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !events.empty();
        },
        20000ms));
    guard->release();
    client.join();
    EXPECT_EQ(asked.exit_code, 1) << asked.err;
    EXPECT_FALSE(std::filesystem::exists(folder));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"ssh-auth://prompt Verification code: ",
                                                "ssh-auth://resolved withdrawn"}));
}

// The page of the login test: answers each prompt from a thread with the given text.
struct Page {
    explicit Page(std::string reply) {
        auth_prompt::install_hooks(
            {.emit =
                 [this, reply](std::string_view event, const nlohmann::ordered_json& payload) {
                     if (event != auth_prompt::kPromptEvent) return;
                     std::lock_guard lock(mutex);
                     prompts.push_back(payload.at("prompt").get<std::string>());
                     const auto id = payload.at("id").get<std::string>();
                     answerers.emplace_back([id, reply] { (void)auth_prompt::answer(id, reply); });
                 },
             .locked = [] { return false; },
             .attention = [] {},
             .audit = [](const auth_prompt::AuditRecord&) {}});
    }
    std::mutex mutex;
    std::vector<std::string> prompts;
    std::vector<std::jthread> answerers;
};

TEST_F(AskpassEnv, ALocalToolsPinRequestReachesThePageWithoutAServer) {
    struct Seen {
        std::string kind;
        std::string prompt;
        bool has_server = false;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<std::jthread> answerers;
    auth_prompt::install_hooks(
        {.emit =
             [&](std::string_view event, const nlohmann::ordered_json& payload) {
                 if (event != auth_prompt::kPromptEvent) return;
                 std::lock_guard lock(mutex);
                 seen.push_back({payload.at("kind").get<std::string>(),
                                 payload.at("prompt").get<std::string>(),
                                 !payload.at("server_id").is_null()});
                 const auto id = payload.at("id").get<std::string>();
                 answerers.emplace_back([id] { (void)auth_prompt::answer(id, "4711"); });
             },
         .locked = [] { return false; },
         .attention = [] {},
         .audit = [](const auth_prompt::AuditRecord&) {}});
    ssh_manager::SshCommand command{"ssh-keygen", {"-t", "ed25519-sk"}, std::nullopt};
    auto guard = ssh_manager::apply_local_auth_env(command);
    ASSERT_TRUE(guard) << guard.error().display();
    ASSERT_TRUE(command.env);
    EXPECT_EQ(as_map(*command.env).at("SSH_ASKPASS"), KLV_EXE);

    const auto asked = ask(command, "Enter PIN for authenticator: ");
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_EQ(asked.out, "4711\n");
    guard->release();
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "secret");
    EXPECT_EQ(seen[0].prompt, "Enter PIN for authenticator: ");
    EXPECT_FALSE(seen[0].has_server);
}

TEST_F(AskpassEnv, RealSshKeyPassphraseIsAnsweredThroughTheBroker) {
    test::Sshd sshd({.key_passphrase = "correct horse"});
    test::write_file(store_dir_ / "known_hosts",
                     "[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                         test::read_file(sshd.dir() / "hostkey.pub"),
                     0600);
    auto server = test::key_server(sshd.host(), sshd.port(), sshd.user());
    server.private_key_path = sshd.user_key().string();

    struct Case {
        bool unattended;
        int exit_code;
        std::string out;
        std::size_t prompts_shown;
    };
    const Case cases[] = {{false, 0, "signed-in\n", 1}, {true, 255, "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unattended ? "unattended" : "attended");
        Page page("correct horse");
        auto command = ssh_manager::exec_argv_with(server, {}, ssh_manager::RunMode::command,
                                                   "echo signed-in", c.unattended);
        ASSERT_TRUE(command) << command.error().display();
        auto started = ssh_manager::spawn_with_prompts(*command, server, c.unattended);
        ASSERT_TRUE(started) << started.error().display();
        // The run's limit is measured without the time its prompt waited.
        const ssh_manager::WaitClock clock(started->guard.prompt_time());
        ssh_manager::detail::SuperviseOptions options;
        options.input = command->input;
        options.keep_stdin_open = true;  // the remote guard reads its end as "client gone"
        options.limit = 60000ms;
        options.clock = &clock;
        auto run = ssh_manager::detail::supervise(std::move(started->child), std::move(options));
        started->guard.release();
        const std::string err(run->err.bytes.begin(), run->err.bytes.end());
        EXPECT_EQ(run->status.exit_code, c.exit_code) << err << sshd.log();
        EXPECT_EQ(std::string(run->out.bytes.begin(), run->out.bytes.end()), c.out);
        std::lock_guard lock(page.mutex);
        ASSERT_EQ(page.prompts.size(), c.prompts_shown);
        if (c.prompts_shown) EXPECT_TRUE(page.prompts[0].starts_with("Enter passphrase for key"));
        auth_prompt::testing::reset();
    }
}

}  // namespace
}  // namespace klv
