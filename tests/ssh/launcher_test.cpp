// The supervised launcher against a real loopback sshd: outputs and exit codes in both modes,
// the 4 MiB cap and a secret cut by it, time limit and cancel, ssh's own failure, and a script
// that the server never reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "models/command_output.hpp"
#include "ssh/run_fixture.hpp"
#include "support/process.hpp"

namespace klv {
namespace {

using ssh_manager::RemoteRun;
using ssh_manager::RunMode;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

class Launcher : public test::RedactionScope {
  protected:
    test::Sshd sshd;
};

TEST_F(Launcher, ReturnsOutputsAndExitCodeInBothModes) {
    redaction::register_secret("s3cr3t-Value");
    struct Case {
        RunMode mode;
        std::string text;
        std::string out;
        std::string err;
        int exit_code;
    };
    const Case cases[] = {
        // The command line reaches the login shell as one word, quotes and backslashes intact.
        {RunMode::command, R"(printf '%s|' "a b" 'c'\''d' 'e\f'; echo; echo err >&2; exit 3)",
         "a b|c'd|e\\f|\n", "err\n", 3},
        {RunMode::command, "echo s3cr3t-Value; echo s3cr3t-Value >&2", "••••••\n", "••••••\n", 0},
        // The script gets its final line feed; the shell reads it from standard input.
        {RunMode::script, "x=$((6 * 7))\necho \"$x\"\necho err >&2\nexit 4", "42\n", "err\n", 4},
        {RunMode::script, "cd /\npwd\n", "/\n", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto run = test::run_on(sshd, c.mode, c.text);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->stdout_text, c.out);
        EXPECT_EQ(run->stderr_text, c.err);
        EXPECT_EQ(run->exit_code, c.exit_code);
        EXPECT_EQ(run->success, c.exit_code == 0);
        EXPECT_FALSE(run->interrupted);
        const models::CommandOutput output = *run;
        EXPECT_EQ(output, (models::CommandOutput{c.out, c.err, c.exit_code, c.exit_code == 0}));
    }
}

TEST_F(Launcher, CapsEachStreamAndCutsNoSecretInHalf) {
    // 5 MiB on standard output; on standard error a secret begins three bytes before the cut.
    const std::string secret = "Zq9-straddling-secret";
    redaction::register_secret(secret);
    const auto before = std::to_string(4 * kMiB - 3);
    auto run =
        test::run_on(sshd, RunMode::command,
                     "head -c " + std::to_string(5 * kMiB) + " /dev/zero | tr '\\0' a; head -c " +
                         before + " /dev/zero | tr '\\0' b >&2; printf '%s' " + secret +
                         " >&2; head -c 1000 /dev/zero >&2");
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_TRUE(run->success);
    EXPECT_EQ(run->stdout_text,
              std::string(4 * kMiB, 'a') + "\n" + std::string(models::kStdoutCutNote));
    // Nothing of the secret's beginning is left before the note.
    EXPECT_EQ(run->stderr_text,
              std::string(4 * kMiB - 3, 'b') + "\n[Kelvantrim: stderr truncated after 4 MiB]");
}

TEST_F(Launcher, TimeLimitAndCancelStopTheRunWithTheirNote) {
    {
        const auto start = std::chrono::steady_clock::now();
        auto run = test::run_on(sshd, RunMode::command, "sleep 30", nullptr, 1s);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the 30 s of the command
        EXPECT_EQ(run->exit_code, -1);
        EXPECT_TRUE(run->interrupted);
        EXPECT_FALSE(run->success);
        EXPECT_EQ(run->stderr_text, "Remote command exceeded its execution timeout.\n");
        auto strict = ssh_manager::strict_outcome(*run);
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().display(), "Remote command exceeded its execution timeout.");
    }
    {
        auto cancel = child_cancel::make_flag();
        const std::string sleep = "sleep 30." + test::unique_digits();
        std::jthread raiser([&] {
            // Raised once the script has visibly started.
            (void)test::eventually([&] { return sshd.remote_process_running("^" + sleep + "$"); },
                                   20000ms);
            cancel->store(true);
        });
        auto run =
            test::run_on(sshd, RunMode::script, "echo err >&2\nprintf x >&2\n" + sleep, cancel);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->exit_code, -1);
        EXPECT_TRUE(run->interrupted);
        // Whatever standard error holds, the note is its last line of its own.
        EXPECT_TRUE(run->stderr_text.ends_with("\nRemote command cancelled by operator.\n") ||
                    run->stderr_text == "Remote command cancelled by operator.\n")
            << run->stderr_text;
    }
}

TEST_F(Launcher, ClosedPortGivesSshsOwnFailure) {
    const auto port = test::free_port();
    auto command = test::prepared_ssh(sshd);
    for (auto& a : command.args)
        if (a == std::to_string(sshd.port())) a = std::to_string(port);
    auto run = ssh_manager::run_prepared_supervised(command, "true", nullptr, 30s);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->exit_code, 255);
    EXPECT_FALSE(run->success);
    EXPECT_FALSE(run->interrupted);
    const std::string line =
        "ssh: connect to host 127.0.0.1 port " + std::to_string(port) + ": Connection refused";
    EXPECT_EQ(run->stderr_text, line + "\r\n");
    auto strict = ssh_manager::strict_outcome(*run);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().display(), line);
}

TEST(LauncherForceCommand, ScriptTheServerNeverReadsGivesTheDeliveryNote) {
    test::Sshd sshd({.extra_config = {"ForceCommand true"}});
    // Far more than a pipe and ssh's channel window hold.
    const std::string script(16 * kMiB, '#');
    auto run = test::run_on(sshd, RunMode::script, script);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_TRUE(run->interrupted);
    EXPECT_FALSE(run->success);
    EXPECT_TRUE(
        run->stderr_text.starts_with("Kelvantrim could not deliver the full command to ssh"))
        << run->stderr_text;
    EXPECT_TRUE(run->stderr_text.ends_with("\n"));
}

TEST(StrictOutcome, ReadsTheRunnersNotesAndSshsFailure) {
    struct Case {
        models::CommandOutput output;
        std::optional<std::string> error;  // nothing: the output comes back
    };
    const Case cases[] = {
        {{"", "partial\nRemote command exceeded its execution timeout.\n", -1, false},
         "Remote command exceeded its execution timeout."},
        {{"", "Remote command cancelled by operator.\n", -1, false},
         "Remote command cancelled by operator."},
        {{"", "Kelvantrim could not deliver the full command to ssh: Broken pipe\n", 0, false},
         "Kelvantrim could not deliver the full command to ssh: Broken pipe"},
        {{"", "Warning: x\r\nssh: Could not resolve hostname h: Name or service not known\r\n\n",
          255, false},
         "ssh: Could not resolve hostname h: Name or service not known"},
        {{"", "", 255, false}, "ssh failed with exit status 255"},
        {{"out", "err", 2, false}, std::nullopt},
        // A successful command that prints such a line itself was not stopped.
        {{"", "Remote command cancelled by operator.\n", 0, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.stderr_text);
        auto r = ssh_manager::strict_outcome(c.output);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), *c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.output);
        }
    }
}

}  // namespace
}  // namespace klv
