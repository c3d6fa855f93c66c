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
#include "ssh/args_fixture.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/auth_fixture.hpp"
#include "ssh/prompt_broker.hpp"
#include "ssh/remote_run.hpp"
#include "ssh/run_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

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

class AskpassEnv : public test::AuthRun {
  protected:
    // Runs the real askpass client with exactly the command's environment, as ssh would.
    test::ProcessResult ask(const ssh_manager::SshCommand& command, const std::string& prompt) {
        test::ProcessOptions o;
        o.clear_env = true;
        for (const auto& [name, value] : as_map(*command.env))
            o.env[name] = value;
        o.env["TMPDIR"] = std::nullopt;
        return test::run_process({KLV_EXE, prompt}, o);
    }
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
        if (c.require) {
            EXPECT_EQ(vars.at("SSH_ASKPASS_REQUIRE"), "force");
        }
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
    for (const ssh_manager::Version& version : {ssh_manager::Version{9, 2}, {8, 3}}) {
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

// What a terminal types: the server's own password, or the first password hop's with the one
// account whose prompt may receive it; an outside manager's password is fetched from it.
TEST_F(AskpassEnv, InteractivePasswordGivesTheRightSecretAndItsAskers) {
    test::FakePrograms programs;
    programs.add("op", {.out = "from-op\n"});
    test::ScopedEnv env;
    env.set("PATH", programs.path_value());

    auto edge = test::key_server("edge.example", 22, "edge");
    auto edge_pw = test::password_server("edge.example", 22, "edge");
    edge_pw.id = "bastion-1";
    auto jump = test::password_server("10.0.0.5", 2222, "jump");
    jump.id = "bastion-2";
    ASSERT_TRUE(vault::platform::set_secret("server::bastion-1", "edge-pw"));
    ASSERT_TRUE(vault::platform::set_secret("server::bastion-2", "jump-pw"));
    ASSERT_TRUE(vault::platform::set_secret("server::srv-pw", "own-pw"));
    const ssh_manager::Route first_only{models::RouteHop::saved(edge)};
    const auto later_name = host_identity::reached_name("10.0.0.5", 2222, first_only);

    auto with_route = [](models::Server s, ssh_manager::Route route) {
        s.route = std::move(route);
        return s;
    };
    auto own = test::password_server();
    own.id = "srv-pw";
    auto unstored = test::password_server();
    unstored.id = "srv-nothing";
    auto outside = test::password_server();
    outside.id = "srv-op";
    outside.ssh_options.external_password =
        models::ExternalSecret{models::SecretManager::one_password, "op://Private/web/password"};

    struct Case {
        const char* label;
        models::Server server;
        std::optional<std::string> password;  // nothing: no password at all
        std::optional<std::vector<std::string>> targets;
    };
    const Case cases[] = {
        {"password server", own, "own-pw", std::nullopt},
        {"password server, nothing stored", unstored, std::nullopt, std::nullopt},
        {"outside manager", outside, "from-op", std::nullopt},
        {"first hop", with_route(test::key_server(), {models::RouteHop::saved(edge_pw)}), "edge-pw",
         std::vector<std::string>{"edge@edge.example"}},
        {"later hop",
         with_route(test::key_server(),
                    {models::RouteHop::saved(edge), models::RouteHop::saved(jump)}),
         "jump-pw", std::vector<std::string>{"jump@" + later_name}},
        {"no password hop", with_route(test::key_server(), first_only), std::nullopt, std::nullopt},
    };
    ASSERT_TRUE(later_name.starts_with("klv-route-"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = ssh_manager::interactive_password(c.server);
        ASSERT_TRUE(got) << got.error().display();
        ASSERT_EQ(got->has_value(), c.password.has_value());
        if (!*got) continue;
        EXPECT_EQ(std::string((*got)->password), *c.password);
        EXPECT_EQ((*got)->targets, c.targets);
    }

    keyring_->fail_with("the keyring is locked");
    auto failed = ssh_manager::interactive_password(own);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("the keyring is locked"), std::string::npos);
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
    const auto server = trusted_key_server(sshd);

    struct Case {
        bool unattended;
        int exit_code;
        std::string out;
        std::size_t prompts_shown;
    };
    const Case cases[] = {{false, 0, "signed-in\n", 1}, {true, 255, "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unattended ? "unattended" : "attended");
        test::Page page("correct horse");
        auto run = login(server, c.unattended);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->status.exit_code, c.exit_code) << run->err << sshd.log();
        EXPECT_EQ(run->out, c.out);
        std::lock_guard lock(page.mutex);
        ASSERT_EQ(page.prompts.size(), c.prompts_shown);
        if (c.prompts_shown) {
            EXPECT_TRUE(page.prompts[0].starts_with("Enter passphrase for key"));
        }
        auth_prompt::testing::reset();
    }
}

// The launcher's own runs go through the relay, and the time a prompt waits for the user is not
// counted against the run's limit: an 8 s limit holds while the passphrase takes 12 s to come.
// (The limit leaves room for the sanitizer build's slow starts of ssh and the askpass client on a
// loaded machine; only the prompt's wait is far beyond it.)
TEST_F(AskpassEnv, RunWaitingForItsPromptOutlastsItsLimit) {
    test::Sshd sshd({.key_passphrase = "correct horse"});
    const auto server = trusted_key_server(sshd);

    test::Page page([](const std::string& id) {
        std::this_thread::sleep_for(12000ms);  // the user taking their time
        (void)auth_prompt::answer(id, "correct horse");
    });
    const auto started = std::chrono::steady_clock::now();
    auto run = ssh_manager::run_remote_with(server, {}, ssh_manager::RunMode::command,
                                            "echo signed-in", nullptr, 8s);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 12s);
    EXPECT_TRUE(run->success) << run->stderr_text << sshd.log();
    EXPECT_FALSE(run->interrupted);
    EXPECT_EQ(run->stdout_text, "signed-in\n");
    std::lock_guard lock(page.mutex);
    ASSERT_EQ(page.prompts.size(), 1u);
}

}  // namespace
}  // namespace klv
