// Running a program to its end with both outputs kept to their limits, a time limit, a cancel
// flag, and children that keep their pipes open.

#include "os/run_captured.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "support/temp_dir.hpp"

namespace klv::process_group {
namespace {

using namespace std::chrono_literals;
using End = Captured::End;

// Whether the process is gone (never started, or ended and reaped).
bool gone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t first_number(const std::string& text) {
    return static_cast<pid_t>(std::atoi(text.c_str()));
}

TEST(RunCaptured, KeepsBothOutputsToTheirLimitsAndTheExitStatus) {
    struct Case {
        const char* what;
        std::string script;
        std::function<void(CaptureOptions&)> tweak;
        End end;
        std::optional<int> exit_code;
        std::string out, err;
        bool out_cut = false, err_cut = false;
    };
    const std::string mib = std::to_string(1024 * 1024);
    const std::vector<Case> cases = {
        {"both outputs and the status",
         "printf 'o\\n'; printf 'e' >&2; exit 3",
         {},
         End::exited,
         3,
         "o\n",
         "e"},
        {"nothing printed", "true", {}, End::exited, 0, "", ""},
        {"exactly at the limits", "printf 1234; printf 12 >&2",
         [](CaptureOptions& o) {
             o.out_limit = 4;
             o.err_limit = 2;
         },
         End::exited, 0, "1234", "12"},
        {"one byte past each limit: read on to the end, cut",
         "printf 12345; printf 123 >&2; exit 7",
         [](CaptureOptions& o) {
             o.out_limit = 4;
             o.err_limit = 2;
         },
         End::exited, 7, "1234", "12", true, true},
        // A mebibyte into each pipe in turn: neither fills while the other is read.
        {"both pipes fuller than a pipe holds",
         "head -c " + mib + " /dev/zero | tr '\\0' e >&2; head -c " + mib +
             " /dev/zero | tr '\\0' o",
         [](CaptureOptions& o) { o.out_limit = o.err_limit = 3; }, End::exited, 0, "ooo", "eee",
         true, true},
        {"a reply too long ends the run at once", "printf 12345; exec sleep 1000",
         [](CaptureOptions& o) {
             o.out_limit = 4;
             o.stop_when_out_cut = true;
             o.limit = 600s;
         },
         End::cut, std::nullopt, "1234", "", true},
        {"a signal is no exit code", "kill -TERM $$", {}, End::exited, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureOptions options;
        if (c.tweak) c.tweak(options);
        auto ran = run_captured({"/bin/sh", "-c", c.script}, options);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->end, c.end);
        if (c.end == End::exited) {
            ASSERT_TRUE(ran->status);
            if (c.exit_code)
                EXPECT_EQ(ran->status->exit_code, *c.exit_code);
            else
                EXPECT_EQ(ran->status->term_signal, SIGTERM);
        } else {
            EXPECT_FALSE(ran->status);
        }
        EXPECT_EQ(ran->out, c.out);
        EXPECT_EQ(ran->err, c.err);
        EXPECT_EQ(ran->out_cut, c.out_cut);
        EXPECT_EQ(ran->err_cut, c.err_cut);
        EXPECT_FALSE(ran->left_open);
        EXPECT_FALSE(ran->wait_error);
    }
}

TEST(RunCaptured, AProgramThatCannotStartIsAnError) {
    auto ran = run_captured({"/nonexistent/program"});
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().display().find("No such file"), std::string::npos)
        << ran.error().display();
}

// The limit runs on the given clock: a program that never ends is ended (its whole group) when
// the clock reaches the limit, not before.
TEST(RunCaptured, TheLimitEndsTheWholeGroupOnTheGivenClock) {
    test::TempDir dir;
    const auto pid_file = dir / "background.pid";
    clock::testing::ManualClock clock;
    CaptureOptions options;
    options.clock = &clock;
    options.limit = 30s;
    std::optional<Result<Captured>> ran;
    std::thread run([&] {
        ran = run_captured(
            {"/bin/sh", "-c",
             "sleep 1000 & echo $! > '" + pid_file.string() + ".part' && mv '" + pid_file.string() +
                 ".part' '" + pid_file.string() + "'; exec sleep 1000"},
            options);
    });
    // The background sleep is running once its id is there.
    pid_t background = 0;
    for (int i = 0; i < 3000 && background <= 1; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> background)) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(background, 1);
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(29s);
    ASSERT_TRUE(clock.await_waiters(1));  // still running after 29 s
    EXPECT_FALSE(ran);
    clock.advance(1s);
    run.join();
    ASSERT_TRUE(ran && *ran);
    EXPECT_EQ((*ran)->end, End::timed_out);
    EXPECT_FALSE((*ran)->status);
    // The background sleep was in the child's group: it ended with it. It was our grandchild,
    // so init reaps it; wait for that, bounded.
    for (int i = 0; i < 500 && !gone(background); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(background));
}

TEST(RunCaptured, ACancelEndsTheRun) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    CaptureOptions options;
    options.cancel = flag;
    options.limit = 600s;
    std::optional<Result<Captured>> ran;
    std::thread run([&] { ran = run_captured({"/bin/sh", "-c", "exec sleep 1000"}, options); });
    flag->store(true);
    run.join();  // within about 50 ms; a cancel that did not work would wait the 600 s
    ASSERT_TRUE(ran && *ran);
    EXPECT_EQ((*ran)->end, End::cancelled);
    EXPECT_FALSE((*ran)->status);
}

// A program that exits but leaves something behind holding its outputs: the run does not wait
// for that (nor does a reader stay behind); each way of bounding it keeps what came.
TEST(RunCaptured, AChildThatLeavesItsPipesOpenDoesNotHoldTheRun) {
    struct Case {
        const char* what;
        std::string script;
        std::function<void(CaptureOptions&)> tweak;
        End end;
        bool left_open;
    };
    const std::vector<Case> cases = {
        {"the group is ended at the exit", "sleep 1000 & echo $!",
         [](CaptureOptions& o) {
             o.end_group_on_exit = true;
             o.limit = 600s;
         },
         End::exited, false},
        // setsid puts the holder out of the group: only the grace after the exit bounds it.
        {"a holder outside the group, a grace after the exit", "setsid sleep 1000 & echo $!",
         [](CaptureOptions& o) {
             o.after_exit = 100ms;
             o.limit = 600s;
         },
         End::exited, true},
        {"a holder outside the group, no grace: the limit", "setsid sleep 1000 & echo $!",
         [](CaptureOptions& o) { o.limit = 300ms; }, End::timed_out, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureOptions options;
        c.tweak(options);
        auto ran = run_captured({"/bin/sh", "-c", c.script}, options);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->end, c.end);
        EXPECT_EQ(ran->left_open, c.left_open);
        if (c.end == End::exited) {
            ASSERT_TRUE(ran->status);
            EXPECT_EQ(ran->status->exit_code, 0);
        }
        const pid_t holder = first_number(ran->out);
        ASSERT_GT(holder, 1) << ran->out;
        if (!gone(holder)) ::kill(holder, SIGKILL);
    }
}

}  // namespace
}  // namespace klv::process_group
