#include "app/shutdown/shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "os/process_group.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shutdown::Stage;

// The live (not yet ended, not zombie) processes of a process group, read from /proc.
std::vector<pid_t> live_members(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read; reading its stat then fails.
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0, pgrp = 0;
        fields >> state >> ppid >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
    }
    return out;
}

// The members of a group still alive after waiting for them to go, at most ten seconds: a killed
// process ends soon after the signal, not at once.
std::vector<pid_t> members_left(pid_t group) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto left = live_members(group);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        left = live_members(group);
    }
    return left;
}

// A shell that starts two grandchildren in its process group and waits for them.
process_group::Child start_family() {
    auto child =
        process_group::spawn({"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 60 & sleep 60 & wait"});
    EXPECT_TRUE(child) << child.error().display();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (live_members(child->pid()).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_members(child->pid()).size(), 3u);
    return std::move(*child);
}

class Shutdown : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("XDG_STATE_HOME", std::nullopt);
        startup_report::init();
        child_cancel::testing::reset();
        shutdown::testing::clear_steps();
    }
    void TearDown() override {
        shutdown::testing::clear_steps();
        child_cancel::testing::reset();
        startup_report::testing::close_log();
    }

    std::string log() const {
        auto path = startup_report::log_path();
        return path ? test::read_file(*path) : std::string();
    }

    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    test::TempDir home_;
    test::ScopedEnv env_;
    dispatch::StateRegistry states_;
};

TEST_F(Shutdown, StagesRunInOrderWithTheChildRegistryAfterTheRemoteStreams) {
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        return [&order, what](const dispatch::StateRegistry&) {
            order.push_back(what + (child_cancel::shutting_down() ? "+" : "-"));
        };
    };
    // Added out of order on purpose; within a stage the order of adding holds.
    shutdown::add_stop_step(Stage::external_edits, "edits", note("edits"));
    shutdown::add_stop_step(Stage::app_state, "pty", note("pty"));
    shutdown::add_stop_step(Stage::app_state, "tunnels", note("tunnels"));
    shutdown::add_stop_step(Stage::app_state, "transfers", note("transfers"));
    shutdown::add_stop_step(Stage::ftp_transfers, "ftp", note("ftp"));
    shutdown::add_stop_step(Stage::recordings, "recordings", note("recordings"));
    shutdown::add_stop_step(Stage::remote_desktop, "connect", note("connect"));
    shutdown::add_stop_step(Stage::child_processes, "children", note("children"));
    shutdown::add_stop_step(Stage::remote_streams, "streams", note("streams"));
    shutdown::add_stop_step(Stage::ai_control, "ai", note("ai"));
    shutdown::add_stop_step(Stage::sftp_sessions, "sftp", note("sftp"));

    shutdown_children(states_);
    EXPECT_EQ(order, (std::vector<std::string>{"ftp-", "sftp-", "streams-", "children+", "ai+",
                                               "connect+", "pty+", "tunnels+", "transfers+",
                                               "recordings+", "edits+"}));
    EXPECT_NE(log().find("INFO  child processes stopped"), std::string::npos) << log();
}

// With nothing added, registered children are still cancelled, later ones start cancelled, and a
// second run is harmless.
TEST_F(Shutdown, WithoutManagersChildrenAreStillCancelled) {
    auto before = child_cancel::make_flag();
    auto registration = child_cancel::register_flag(before);
    shutdown_children(states_);
    EXPECT_TRUE(before->load());
    EXPECT_TRUE(child_cancel::shutting_down());

    auto after = child_cancel::make_flag();
    auto late = child_cancel::register_flag(after);
    EXPECT_TRUE(after->load());

    shutdown_children(states_);
    EXPECT_EQ(occurrences(log(), "child processes stopped"), 2u);
}

TEST_F(Shutdown, AStepThatThrowsIsLoggedAndTheRestRun) {
    bool later_ran = false;
    shutdown::add_stop_step(Stage::ai_control, "ai control", [](const dispatch::StateRegistry&) {
        throw std::runtime_error("boom");
    });
    shutdown::add_stop_step(Stage::recordings, "recordings",
                            [&](const dispatch::StateRegistry&) { later_ran = true; });
    shutdown_children(states_);
    EXPECT_TRUE(later_ran);
    EXPECT_NE(log().find("shutdown step ai control failed: boom"), std::string::npos) << log();
    EXPECT_NE(log().find("child processes stopped"), std::string::npos);
}

// Real children: one owned by a manager stopped in its stage, one watched by a worker through the
// cancel registry, each with grandchildren in its process group; and a remote desktop session
// whose task never ends. No process survives, and the routine returns after its bounded wait.
TEST_F(Shutdown, NoChildSurvivesAndANeverEndingTaskDoesNotHoldTheExit) {
    process_group::Child managed = start_family();
    shutdown::add_stop_step(Stage::app_state, "tunnels", [&](const dispatch::StateRegistry&) {
        process_group::kill_and_reap(managed);
    });

    std::atomic<bool> sessions_ended{false};
    shutdown::add_stop_step(
        Stage::remote_desktop, "remote desktop",
        [&](const dispatch::StateRegistry&) { sessions_ended = true; },
        [](const dispatch::StateRegistry&) { return true; });  // never winds down

    // A worker that runs a child until its cancel flag is raised, as the ssh launcher does.
    process_group::Child watched = start_family();
    const pid_t watched_group = watched.pid();
    auto flag = child_cancel::make_flag();
    auto registration = child_cancel::register_flag(flag);
    auto worker = threads::spawn("test-runner", [&] {
        while (!flag->load())
            std::this_thread::sleep_for(25ms);
        process_group::kill_and_reap(watched);
    });
    ASSERT_TRUE(worker);

    const auto started = std::chrono::steady_clock::now();
    shutdown_children(states_);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(sessions_ended);
    // The bounded wait: about one second, never an endless one.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(managed.reaped());
    EXPECT_EQ(members_left(managed.pid()), std::vector<pid_t>{});

    worker->join();
    EXPECT_TRUE(watched.reaped());
    EXPECT_EQ(members_left(watched_group), std::vector<pid_t>{});
}

// A wait that ends early does not use up the whole second.
TEST_F(Shutdown, TheWaitEndsWhenTheWorkHasWoundDown) {
    std::atomic<int> checks{0};
    shutdown::add_stop_step(
        Stage::remote_desktop, "remote desktop", [](const dispatch::StateRegistry&) {},
        [&](const dispatch::StateRegistry&) { return ++checks < 3; });
    shutdown_children(states_);
    EXPECT_EQ(checks.load(), 3);
}

}  // namespace
}  // namespace klv
