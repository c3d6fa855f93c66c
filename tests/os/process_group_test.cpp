// Child process groups killed whole, and the registry of cancel flags.

#include "os/process_group.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace klv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True while the process exists and has not yet ended (a zombie waiting for its parent counts as
// ended).
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Waits (bounded) until `pred` holds; only a guard against hanging, not a speed check.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
}

TEST(ProcessGroup, ChildLeadsItsGroupAndGrandchildrenDieWithIt) {
    test::TempDir dir;
    const fs::path pid_file = dir / "grandchild.pid";
    // The shell starts a grandchild in the background and waits for it.
    auto child = process_group::spawn(
        {"sh", "-c", "sleep 1000 & echo $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; wait",
         pid_file.string()});
    ASSERT_TRUE(child.has_value()) << child.error().display();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), child->pid());
    ASSERT_TRUE(alive(grandchild));

    process_group::kill_and_reap(*child);
    EXPECT_TRUE(child->reaped());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->term_signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(ProcessGroup, GrandchildLeftAfterTheLeaderEndedIsStillKilled) {
    test::TempDir dir;
    const fs::path pid_file = dir / "orphan.pid";
    auto child = process_group::spawn({"sh", "-c",
                                       "sleep 1000 & echo $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                                       pid_file.string()});
    ASSERT_TRUE(child.has_value());
    pid_t orphan = read_pid(pid_file);
    auto status = child->wait();  // the shell exits at once, leaving sleep in its group
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, 0);
    ASSERT_TRUE(alive(orphan));
    process_group::kill_and_reap(*child);  // already reaped: no error, group still killed
    EXPECT_TRUE(eventually([&] { return !alive(orphan); }));
}

// A tree that left the group: a descendant in a session of its own, found by its parent, and
// one whose parent already ended (reparented away), found by the marker in its environment.
// What carries neither is left alone.
TEST(ProcessGroup, EndTreeEndsDescendantsOutsideTheGroupAndMarkedOrphans) {
    test::TempDir dir;
    const std::string marker = "KLV_TEST_TREE=" + std::to_string(::getpid()) + "-end-tree";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(marker);
    process_group::SpawnOptions options;
    options.env = env;
    // The shell starts a setsid() child, and a short-lived shell whose own setsid() child is
    // orphaned at once, then waits.
    auto child = process_group::spawn(
        {"sh", "-c",
         "setsid sleep 1000 & echo $! > \"$0/a.tmp\" && mv \"$0/a.tmp\" \"$0/a\"; "
         "sh -c 'setsid sleep 1001 & echo $! > \"$0/b.tmp\" && mv \"$0/b.tmp\" \"$0/b\"' \"$0\"; "
         "wait",
         dir.path().string()},
        options);
    ASSERT_TRUE(child.has_value()) << child.error().display();
    auto unrelated = process_group::spawn({"sleep", "1002"});
    ASSERT_TRUE(unrelated.has_value());
    // Whatever an assertion leaves, nothing outlives the test holding its output open.
    struct Sweep {
        std::function<void()> fn;
        ~Sweep() { fn(); }
    } sweep{[&] {
        process_group::end_tree(child->reaped() ? 0 : child->pid(), marker);
        process_group::kill_and_reap(*child);
        process_group::kill_and_reap(*unrelated);
    }};
    const pid_t in_session = read_pid(dir / "a");
    const pid_t orphan = read_pid(dir / "b");
    ASSERT_TRUE(alive(in_session));
    ASSERT_TRUE(alive(orphan));
    // Once setsid() has run in both (the pids are written before it).
    ASSERT_TRUE(eventually([&] { return ::getsid(in_session) == in_session; }));
    ASSERT_TRUE(eventually([&] { return ::getsid(orphan) == orphan; }));

    process_group::end_tree(child->pid(), marker);
    EXPECT_TRUE(eventually([&] { return !alive(in_session); }));
    EXPECT_TRUE(eventually([&] { return !alive(orphan); }));
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->term_signal, SIGKILL);
    EXPECT_TRUE(alive(unrelated->pid()));

    // Nothing to end, and never this process: harmless.
    process_group::end_tree(0, "");
    process_group::end_tree(::getpid(), "");
    SUCCEED();
}

// A read that fails (a process that ended between open and read fails with ESRCH; a folder
// fails the same way, every time) gives what was read instead of throwing out of end_tree.
TEST(ProcessGroup, TheProcFileReaderNeverThrows) {
    EXPECT_EQ(process_group::testing::read_proc_file("/proc/self"), "");
    EXPECT_EQ(process_group::testing::read_proc_file("/proc/no-such-entry"), "");
    // Longer than one read, read whole.
    test::TempDir dir;
    std::string big(10000, 'x');
    big[9999] = 'y';
    std::ofstream(dir.path() / "big", std::ios::binary) << big;
    EXPECT_EQ(process_group::testing::read_proc_file((dir.path() / "big").string()), big);
}

TEST(ProcessGroup, KillTreeFromAnotherThreadEndsAWait) {
    auto child = process_group::spawn({"sleep", "1000"});
    ASSERT_TRUE(child.has_value());
    auto watchdog = threads::spawn("test-watchdog", [&] { process_group::kill_tree(*child); });
    ASSERT_TRUE(watchdog.has_value());
    auto status = child->wait();
    watchdog->join();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->term_signal, SIGKILL);
    // Killing again after the end is harmless.
    process_group::kill_tree(*child);
    process_group::kill_and_reap(*child);
}

TEST(ProcessGroup, ProcessIdZeroIsNeverUsedAsATarget) {
    process_group::Child none(0);
    process_group::kill_tree(none);  // would otherwise kill this test's own group
    process_group::kill_and_reap(none);
    SUCCEED();
}

TEST(ProcessGroup, SpawnPassesDescriptorsAndEnvironmentWithoutAShell) {
    test::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    process_group::SpawnOptions options;
    options.stdout_fd = fds[1];
    options.env = std::vector<std::string>{"KLV_PROBE=a b;$(x)", "PATH=/usr/bin:/bin"};
    auto child = process_group::spawn({"printenv", "KLV_PROBE"}, options);
    ::close(fds[1]);
    ASSERT_TRUE(child.has_value());
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, 0);
    EXPECT_EQ(out, "a b;$(x)\n");

    // Words are never interpreted by a shell.
    auto literal = process_group::spawn({"test", "-e", (dir / "*").string()});
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->wait()->exit_code, 1);

    auto missing = process_group::spawn({(dir / "no-such-program").string()});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().display().find("no-such-program"), std::string::npos);
    EXPECT_FALSE(process_group::spawn({}).has_value());
}

TEST(ProcessGroup, TryWaitReportsARunningChildAsNothing) {
    auto child = process_group::spawn({"sleep", "1000"});
    ASSERT_TRUE(child.has_value());
    auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
    process_group::kill_and_reap(*child);
    auto ended = child->try_wait();
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_EQ((*ended)->term_signal, SIGKILL);
}

class ChildCancel : public ::testing::Test {
  protected:
    void SetUp() override { child_cancel::testing::reset(); }
    void TearDown() override { child_cancel::testing::reset(); }
};

TEST_F(ChildCancel, IdsCountFromZeroAndDroppingRemovesTheEntry) {
    auto a = child_cancel::register_flag(child_cancel::make_flag());
    auto b = child_cancel::register_flag(child_cancel::make_flag());
    EXPECT_EQ(a.id(), 0u);
    EXPECT_EQ(b.id(), 1u);
    EXPECT_EQ(child_cancel::testing::registered_count(), 2u);
    {
        auto moved = std::move(a);
        EXPECT_EQ(child_cancel::testing::registered_count(), 2u);
    }
    EXPECT_EQ(child_cancel::testing::registered_count(), 1u);
}

TEST_F(ChildCancel, CancelAllRaisesRegisteredFlagsOnly) {
    auto kept = child_cancel::make_flag();
    auto dropped = child_cancel::make_flag();
    auto reg = child_cancel::register_flag(kept);
    { auto gone = child_cancel::register_flag(dropped); }
    EXPECT_FALSE(child_cancel::shutting_down());
    child_cancel::cancel_all();
    EXPECT_TRUE(child_cancel::shutting_down());
    EXPECT_TRUE(kept->load());
    EXPECT_FALSE(dropped->load());
    // Entries stay until their registrations are dropped.
    EXPECT_EQ(child_cancel::testing::registered_count(), 1u);
}

TEST_F(ChildCancel, RegistrationDuringShutdownIsRaisedAtOnce) {
    child_cancel::cancel_all();
    auto flag = child_cancel::make_flag();
    {
        auto reg = child_cancel::register_flag(flag);
        EXPECT_TRUE(flag->load());
    }
    EXPECT_EQ(child_cancel::testing::registered_count(), 0u);
}

// Registrations racing with the shutdown sweep: each flag is raised either by the sweep or at
// registration; none escapes.
TEST_F(ChildCancel, NoRegistrationEscapesAConcurrentSweep) {
    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<child_cancel::Flag> flags(kThreads * kPerThread);
    for (auto& f : flags)
        f = child_cancel::make_flag();
    std::vector<std::vector<child_cancel::Registration>> regs(kThreads);
    std::vector<std::thread> workers;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        auto th = threads::spawn("test-register", [&, t] {
            while (!go)
                std::this_thread::yield();
            for (int k = 0; k < kPerThread; ++k)
                regs[t].push_back(child_cancel::register_flag(flags[t * kPerThread + k]));
        });
        ASSERT_TRUE(th.has_value());
        workers.push_back(std::move(*th));
    }
    go = true;
    child_cancel::cancel_all();
    for (auto& w : workers)
        w.join();
    for (const auto& f : flags)
        EXPECT_TRUE(f->load());
    EXPECT_EQ(child_cancel::testing::registered_count(), flags.size());
}

TEST_F(ChildCancel, RaisedFlagStopsACancellableRun) {
    // The pattern of the remote runs: poll the flag while the child runs, kill the group when
    // it is raised, drop the registration afterwards.
    auto flag = child_cancel::make_flag();
    auto child = process_group::spawn({"sleep", "1000"});
    ASSERT_TRUE(child.has_value());
    {
        auto reg = child_cancel::register_flag(flag);
        auto exit_routine = threads::spawn("test-exit", [] { child_cancel::cancel_all(); });
        ASSERT_TRUE(exit_routine.has_value());
        while (true) {
            auto st = child->try_wait();
            ASSERT_TRUE(st.has_value());
            if (st->has_value()) break;
            if (flag->load()) process_group::kill_tree(*child);
            std::this_thread::sleep_for(5ms);
        }
        exit_routine->join();
    }
    EXPECT_EQ(child->wait()->term_signal, SIGKILL);
    EXPECT_EQ(child_cancel::testing::registered_count(), 0u);
}

}  // namespace
}  // namespace klv
