// Runbook steps on a loopback sshd through the real launcher: how the exit status and the two
// patterns decide a step, interrupted runs (the time limit of steps without one and of every
// rollback, a cancel at exit) that stay failures whatever their partial output, launcher errors,
// and the two ways a command reaches the server.
#include "runbooks/execution/step_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "os/process_group.hpp"
#include "runbooks/steps.hpp"
#include "ssh/args_fixture.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

class StepOnServer : public test::ArgsStore {
  protected:
    void SetUp() override {
        test::ArgsStore::SetUp();
        child_cancel::testing::reset();
        auto key = test::read_file(sshd.dir() / "hostkey.pub");
        test::write_file(store_dir_ / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + key, 0600);
        server = test::key_server(sshd.host(), sshd.port(), sshd.user());
        server.private_key_path = sshd.user_key().string();
    }
    void TearDown() override {
        runbook_runner::testing::set_default_limit(runbook_runner::kDefaultLimit);
        child_cancel::testing::reset();
        test::ArgsStore::TearDown();
    }

    models::RunbookStep step(std::string command) const {
        models::RunbookStep s;
        s.name = "s";
        s.command = std::move(command);
        return s;
    }

    test::Sshd sshd;
    models::Server server;
};

TEST_F(StepOnServer, ExitStatusAndPatternsDecide) {
    struct Case {
        std::string what;
        std::string command;
        std::optional<std::string> success;
        std::optional<std::string> failure;
        std::string status;
    };
    const Case cases[] = {
        {"exit 0, failure pattern in stderr", "echo fine; echo 'ERROR x' >&2", std::nullopt,
         "ERROR", "failure"},
        {"exit 1, success pattern in stdout", "echo ready; exit 1", "ready", std::nullopt,
         "success"},
        {"both patterns found: success decides", "echo ready ERROR", "ready", "ERROR", "success"},
        {"success pattern absent", "echo other", "ready", std::nullopt, "failure"},
        {"empty patterns are not set", "exit 0", "", "", "success"},
        {"empty patterns on a failing exit", "exit 3", "", "", "failure"},
        {"across the line feed between the two outputs", "printf abc; printf def >&2", "c\nd",
         std::nullopt, "success"},
        {"literal, not a regular expression", "echo ok then done", "ok.*done", std::nullopt,
         "failure"},
        {"literal match", "echo 'ok.*done'", "ok.*done", std::nullopt, "success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = step(c.command);
        s.success_pattern = c.success;
        s.failure_pattern = c.failure;
        const auto r = runbook_runner::run_step(server, s);
        EXPECT_EQ(r.status, c.status) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.name, "s");
        EXPECT_FALSE(r.rollback_of);
    }
    const auto failed = runbook_runner::run_step(server, step("exit 3"));
    EXPECT_EQ(failed.exit_code, 3);
}

TEST_F(StepOnServer, DefaultLimitStopsStepsAndRollbacksWhateverTheirOutput) {
    // Long enough for the sign-in and the echo on a loaded machine, so that what came before the
    // limit is there to keep.
    runbook_runner::testing::set_default_limit(4s);
    auto s = step("echo ok; sleep 30");
    s.success_pattern = "ok";
    const auto stopped = runbook_runner::run_step(server, s);
    EXPECT_EQ(stopped.status, "failure");
    EXPECT_EQ(stopped.stdout_text, "ok\n");
    EXPECT_TRUE(stopped.stderr_text.ends_with("Remote command exceeded its execution timeout.\n"))
        << stopped.stderr_text;

    // The rollback of a step with a long limit of its own still has the default one.
    runbook_runner::testing::set_default_limit(1s);
    auto long_step = step("true");
    long_step.timeout_seconds = 600;
    long_step.rollback = "sleep 30";
    const auto undo = runbook_runner::rollback_step(long_step);
    ASSERT_TRUE(undo);
    const auto r = runbook_runner::run_step(server, *undo);
    EXPECT_EQ(r.status, "failure");
    EXPECT_TRUE(r.stderr_text.ends_with("Remote command exceeded its execution timeout.\n"))
        << r.stderr_text;
}

TEST_F(StepOnServer, ExitStopsARunningStep) {
    auto s = step("echo started; sleep 30");
    s.timeout_seconds = 60;
    auto running =
        std::async(std::launch::async, [&] { return runbook_runner::run_step(server, s); });
    // Waits for the step's flag to be registered, then stops everything as the exit routine does.
    ASSERT_TRUE(test::eventually([] { return child_cancel::testing::registered_count() == 1; }));
    child_cancel::cancel_all();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    const auto r = running.get();
    EXPECT_EQ(r.status, "failure");
    EXPECT_TRUE(r.stderr_text.ends_with("Remote command cancelled by operator.\n"))
        << r.stderr_text;
    EXPECT_EQ(child_cancel::testing::registered_count(), 0u);
}

TEST_F(StepOnServer, LauncherErrorsAreFailedResults) {
    server.host = "-oProxyCommand=touch x";
    const auto r = runbook_runner::run_step(server, step("true"));
    EXPECT_EQ(r.status, "failure");
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_TRUE(r.stderr_text.starts_with("execution error: ")) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
}

// The command line reaches the server's processes as arguments; standard input reaches none.
TEST_F(StepOnServer, StandardInputKeepsTheTextOutOfEveryArgumentList) {
    const std::string scan =
        "w=zq7marker; for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f 2>/dev/null; echo; "
        "done | grep -c 'zq7marke[r]'; true";
    const auto line = runbook_runner::run_step(server, step(scan));
    EXPECT_EQ(line.status, "success") << line.stderr_text;
    EXPECT_NE(line.stdout_text, "0\n");
    const auto fed =
        runbook_runner::run_step(server, step(scan), runbook_runner::Delivery::standard_input);
    EXPECT_EQ(fed.status, "success") << fed.stderr_text;
    EXPECT_EQ(fed.stdout_text, "0\n");
}

}  // namespace
}  // namespace klv
