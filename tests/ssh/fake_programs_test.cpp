// The recording fake programs every feature test puts first on PATH: what a call records, what a
// script plays, and that a hanging fake really hangs until its group is killed.

#include "support/fake_programs.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "support/process.hpp"

namespace klv::test {
namespace {

TEST(FakePrograms, RecordsEachCallAndPlaysItsScript) {
    FakePrograms fakes;
    fakes.add("docker", {.exit_code = 3, .out = "listed\n", .err = "warned\n"});
    const ProcessOptions options{.env = {{"PATH", fakes.path_value()}, {"MARK", "one two"}},
                                 .stdin_data = "line 1\nline 2\n"};
    auto first = run_process({"/bin/sh", "-c", "docker ps --format '{{.Names}}' 'a b'"}, options);
    EXPECT_EQ(first.exit_code, 3);
    EXPECT_EQ(first.out, "listed\n");
    EXPECT_EQ(first.err, "warned\n");
    auto second = run_process({"/bin/sh", "-c", "printf 'x\\ny' | docker version"}, options);
    EXPECT_EQ(second.exit_code, 3);

    auto calls = fakes.calls("docker");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"ps", "--format", "{{.Names}}", "a b"}));
    EXPECT_EQ(calls[0].input, "line 1\nline 2\n");
    EXPECT_EQ(calls[0].env.at("MARK"), "one two");
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"version"}));
    EXPECT_EQ(calls[1].input, "x\ny");
    EXPECT_TRUE(fakes.calls("systemctl").empty());

    // A fake can be replaced; the calls of the old one stay recorded.
    fakes.add("docker");
    EXPECT_EQ(run_process({"/bin/sh", "-c", "docker info"}, options).exit_code, 0);
    EXPECT_EQ(fakes.calls("docker").size(), 3u);
}

TEST(FakePrograms, AHangingFakeRunsUntilItsGroupIsKilled) {
    FakePrograms fakes;
    fakes.add("journalctl", {.hang = true, .read_stdin = false});
    const int pid =
        spawn_in_group({"/bin/sh", "-c", "journalctl -f"}, {{"PATH", fakes.path_value()}});
    ASSERT_GT(pid, 0);
    // The call is recorded before the fake starts to hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fakes.calls("journalctl").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fakes.calls("journalctl").size(), 1u);
    EXPECT_EQ(::kill(pid, 0), 0) << "the fake ended on its own";
    ::kill(-pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace klv::test
