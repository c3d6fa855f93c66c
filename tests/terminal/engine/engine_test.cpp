// Sessions of local programs through spawn_command: ids, starts that are closed, sizes, how a
// session ends and what its sink sees then, and the stop of every session at exit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "terminal/engine/engine_fixture.hpp"
#include "terminal/engine/stream_redactor.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using LocalSession = test::Engine;

TEST_F(LocalSession, ASecondStartWithALiveIdIsRefusedAndTheFirstGoesOn) {
    auto first = start("s1", test::shell("read line; echo got-$line"));
    auto second = std::make_shared<test::Capture>();
    auto refused = pty.spawn_command("s1", test::shell("echo intruder"), test::output_to(second));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "PTY session id is already active");

    ASSERT_TRUE(pty.write("s1", "ok\r"));
    ASSERT_TRUE(first->wait_for_text("got-ok"));
    ASSERT_TRUE(first->wait_for_exit());
    EXPECT_EQ(*first->exit, 0u);
    EXPECT_EQ(second->snapshot(), "");
    EXPECT_FALSE(second->exit);
}

TEST_F(LocalSession, AnIdCanBeUsedAgainOnceItsSessionEnded) {
    auto first = start("again", test::shell("exit 0"));
    ASSERT_TRUE(first->wait_for_exit());
    ASSERT_TRUE(test::eventually([&] { return !pty.is_running("again"); }, 5s));
    auto second = start("again", test::shell("echo second"));
    ASSERT_TRUE(second->wait_for_exit());
    EXPECT_NE(second->snapshot().find("second"), std::string::npos);
}

TEST_F(LocalSession, CloseDuringAStartFailsItAndKillsItsChildAtOnce) {
    const std::string marker = "sleep 300.417";
    testing::set_before_register([this](std::string_view id) { pty.close(id); });
    auto capture = std::make_shared<test::Capture>();
    auto started =
        pty.spawn_command("starting", test::shell("exec " + marker), test::output_to(capture));
    testing::set_before_register(nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "PTY session was closed while it was starting");
    EXPECT_FALSE(pty.is_running("starting"));
    EXPECT_FALSE(test::process_exists(marker));
    // Nothing reached the sink, and the id is free again.
    EXPECT_FALSE(capture->exit);
    EXPECT_EQ(capture->snapshot(), "");
    auto again = start("starting", test::shell("exit 0"));
    EXPECT_TRUE(again->wait_for_exit());
}

TEST_F(LocalSession, SizesFollowTheStartAndResizeWithZeroRaisedToOne) {
    struct Case {
        std::uint16_t cols, rows;
        std::string size;  // as stty prints it: rows, then columns
    };
    const Case cases[] = {{80, 24, "24 80"}, {0, 0, "1 1"}, {132, 0, "1 132"}, {0, 50, "50 1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto capture = start("size", test::shell("stty size", c.cols, c.rows));
        ASSERT_TRUE(capture->wait_for_exit());
        EXPECT_EQ(capture->snapshot(), c.size + "\r\n");
        ASSERT_TRUE(test::eventually([&] { return !pty.is_running("size"); }, 5s));
    }

    auto capture = start("resized", test::shell("read a; stty size; read b; stty size"));
    ASSERT_TRUE(pty.resize("resized", 100, 40));
    ASSERT_TRUE(pty.write("resized", "\r"));
    ASSERT_TRUE(capture->wait_for_text("40 100\r\n"));
    ASSERT_TRUE(pty.resize("resized", 0, 0));
    ASSERT_TRUE(pty.write("resized", "\r"));
    ASSERT_TRUE(capture->wait_for_text("1 1\r\n"));
    ASSERT_TRUE(capture->wait_for_exit());

    auto unknown = pty.resize("nobody", 10, 10);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "no such pty session");
    EXPECT_EQ(pty.resize_seq("nobody"), nullptr);
}

TEST_F(LocalSession, ResizeSequenceStartsAtZeroPerSession) {
    auto capture = start("seq", test::shell("read line"));
    auto seq = pty.resize_seq("seq");
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->last, 0u);
    seq->last = 7;
    EXPECT_EQ(pty.resize_seq("seq")->last, 7u);
    pty.close("seq");
    ASSERT_TRUE(capture->wait_for_exit());
}

TEST_F(LocalSession, HowASessionEndsDecidesItsExitCode) {
    struct Case {
        std::string what;
        std::string script;
        std::optional<std::uint32_t> code;
        std::string output;
    };
    const Case cases[] = {
        {"exit 3", "echo last words; exit 3", 3, "last words\r\n"},
        {"exit 0", "printf done", 0, "done"},
        {"killed by a signal", "kill -TERM $$", 128 + 15, ""},
        // Output ends (every descriptor of the terminal closed) but the program stays past the
        // 2 s grace: it is killed and no code is known.
        {"lingering", "exec 0<&- 1>&- 2>&-; sleep 30", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto capture = start("end", test::shell(c.script));
        ASSERT_TRUE(capture->wait_for_exit());
        std::lock_guard lock(capture->mutex);
        EXPECT_EQ(*capture->exit, c.code);
        EXPECT_EQ(capture->text, c.output);
        EXPECT_EQ(capture->on_exit_calls, 1);
        EXPECT_EQ(capture->events_after_exit, 0);
        EXPECT_FALSE(pty.is_running("end"));
    }
}

TEST_F(LocalSession, AClosedSessionEndsWithoutACodeAndWithoutOnExit) {
    const std::string marker = "sleep 300.523";
    auto capture = start("closed", test::shell("echo up; exec " + marker));
    ASSERT_TRUE(capture->wait_for_text("up"));
    EXPECT_TRUE(pty.is_running("closed"));
    pty.close("closed");
    EXPECT_FALSE(pty.is_running("closed"));
    EXPECT_FALSE(test::process_exists(marker));
    ASSERT_TRUE(capture->wait_for_exit());
    std::lock_guard lock(capture->mutex);
    EXPECT_EQ(*capture->exit, std::nullopt);
    EXPECT_EQ(capture->on_exit_calls, 0);
    // Closing again, or an id never seen, does nothing.
    pty.close("closed");
    pty.close("never");
}

TEST_F(LocalSession, ShutdownStopsEverySessionAndLeavesNoChild) {
    const std::string markers[] = {"sleep 300.601", "sleep 300.602", "sleep 300.603"};
    std::vector<std::shared_ptr<test::Capture>> captures;
    for (const auto& m : markers) {
        captures.push_back(start(m, test::shell("echo up; exec " + m)));
        ASSERT_TRUE(captures.back()->wait_for_text("up"));
    }
    for (const auto& m : markers)
        EXPECT_TRUE(test::process_exists(m)) << m;
    pty.shutdown();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(pty.is_running(markers[i]));
        EXPECT_FALSE(test::process_exists(markers[i])) << markers[i];
        ASSERT_TRUE(captures[i]->wait_for_exit());
        EXPECT_EQ(*captures[i]->exit, std::nullopt);
    }
}

TEST_F(LocalSession, ThreeThreadsWithTheirNames) {
    auto capture = start("named", test::shell("read line"));
    const auto task = "/proc/self/task";
    std::vector<std::string> names;
    ASSERT_TRUE(test::eventually(
        [&] {
            names.clear();
            for (const auto& entry : std::filesystem::directory_iterator(task)) {
                std::ifstream comm(entry.path() / "comm");
                std::string name;
                std::getline(comm, name);
                if (name.starts_with("pty-")) names.push_back(name);
            }
            std::sort(names.begin(), names.end());
            return names == std::vector<std::string>{"pty-in", "pty-out", "pty-read"};
        },
        5s));
    pty.close("named");
    ASSERT_TRUE(capture->wait_for_exit());
    // All three end once the session is gone.
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator(task)) {
                std::ifstream comm(entry.path() / "comm");
                std::string name;
                std::getline(comm, name);
                if (name.starts_with("pty-")) return false;
            }
            return true;
        },
        5s));
}

TEST_F(LocalSession, AThreadThatCannotStartFailsTheStartWithoutAnEvent) {
    for (const std::string thread : {"pty-in", "pty-read", "pty-out"}) {
        SCOPED_TRACE(thread);
        const std::string marker = "sleep 300.7" + std::to_string(thread.size()) + thread.back();
        testing::set_failing_thread(thread);
        auto capture = std::make_shared<test::Capture>();
        auto started =
            pty.spawn_command("t", test::shell("exec " + marker), test::output_to(capture));
        testing::set_failing_thread(std::nullopt);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().display().starts_with("could not start a terminal thread: "))
            << started.error().display();
        EXPECT_FALSE(pty.is_running("t"));
        EXPECT_FALSE(test::process_exists(marker));
        EXPECT_FALSE(capture->exit);
        EXPECT_EQ(capture->snapshot(), "");
    }
    auto fine = start("t", test::shell("exit 0"));
    EXPECT_TRUE(fine->wait_for_exit());
}

TEST_F(LocalSession, TheChildGetsTheTerminalAndTheEnvironmentWithoutTheAskpassRelay) {
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    ::setenv("KELVANTRIM_ASKPASS_ENDPOINT", "/tmp/relay", 1);
    ::setenv("KELVANTRIM_ASKPASS_TOKEN", "t0ken", 1);
    ::setenv("TERM", "dumb", 1);
    auto spec = test::shell(
        "echo \"[$TERM][$COLORTERM][$SSH_ASKPASS_REQUIRE][$KELVANTRIM_ASKPASS_ENDPOINT]"
        "[$KELVANTRIM_ASKPASS_TOKEN][$EXTRA]\"; tty -s && echo has-tty; "
        "test \"$(ps -o sid= -p $$)\" -eq $$ && echo leads-session");
    spec.env = {{"EXTRA", "one"}, {"EXTRA", "two"}, {"COLORTERM", "24bit"}};
    auto capture = start("env", std::move(spec));
    ::unsetenv("SSH_ASKPASS_REQUIRE");
    ::unsetenv("KELVANTRIM_ASKPASS_ENDPOINT");
    ::unsetenv("KELVANTRIM_ASKPASS_TOKEN");
    ASSERT_TRUE(capture->wait_for_exit());
    EXPECT_EQ(capture->snapshot(),
              "[xterm-256color][24bit][][][][two]\r\nhas-tty\r\nleads-session\r\n");
}

TEST_F(LocalSession, AStartFolderIsWhereTheProgramStartsOrTheStartFails) {
    test::TempDir dir;
    const auto home = std::filesystem::canonical(dir.path()) / "home of the user";
    std::filesystem::create_directories(home);
    std::ofstream(dir / "plain") << "not a folder";

    auto in_home = test::shell("pwd -P");
    in_home.start_folder = home.string();
    auto capture = start("folder", std::move(in_home));
    ASSERT_TRUE(capture->wait_for_exit());
    EXPECT_EQ(capture->snapshot(), home.string() + "\r\n");
    EXPECT_EQ(*capture->exit, 0u);
    ASSERT_TRUE(test::eventually([&] { return !pty.is_running("folder"); }, 5s));

    struct Case {
        std::string folder;
        std::string reason;
    };
    const Case refused[] = {{(dir / "missing").string(), "No such file or directory"},
                            {(dir / "plain").string(), "Not a directory"},
                            {(dir / "plain" / "below").string(), "Not a directory"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.folder);
        const std::string marker = "sleep 300.913";
        auto spec = test::shell("exec " + marker);
        spec.start_folder = c.folder;
        auto sink = std::make_shared<test::Capture>();
        auto started = pty.spawn_command("folder", std::move(spec), test::output_to(sink));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().display(),
                  "could not start /bin/sh in " + c.folder + ": " + c.reason);
        EXPECT_FALSE(pty.is_running("folder"));
        EXPECT_FALSE(test::process_exists(marker));
        EXPECT_FALSE(sink->exit);
        EXPECT_EQ(sink->snapshot(), "");
    }
    // The refusals left the id free.
    auto again = start("folder", test::shell("exit 0"));
    EXPECT_TRUE(again->wait_for_exit());
}

TEST_F(LocalSession, AStoredPasswordIsTypedOnceAndNeverShown) {
    auto spec = test::shell(
        "stty -echo; printf 'Password: '; read -r p; echo; echo \"got [$p]\"; "
        "printf 'password: '; read -r q; echo; echo \"then [$q]\"");
    spec.password = "s3cr3t-pw";
    auto capture = start("typed", std::move(spec));
    ASSERT_TRUE(capture->wait_for_text("]\r\npassword: "));
    // The second prompt is the user's: the watcher typed once.
    EXPECT_FALSE(capture->exit);
    ASSERT_TRUE(pty.write("typed", "by-hand\r"));
    ASSERT_TRUE(capture->wait_for_exit());
    const auto text = capture->snapshot();
    EXPECT_NE(text.find("got [" + std::string(kSecretMask) + "]"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("then [by-hand]"), std::string::npos) << text;
}

TEST_F(LocalSession, ASecretCutByASilenceShowsItsStartThenTheMask) {
    auto spec = test::shell("printf 'key s3c'; sleep 0.4; printf 'r3t-pw end'");
    spec.password = "s3cr3t-pw";
    auto capture = start("slow", std::move(spec));
    // The start is shown after the flush delay, before the rest arrives.
    ASSERT_TRUE(capture->wait_for_text("key s3c"));
    ASSERT_TRUE(capture->wait_for_exit());
    EXPECT_EQ(capture->snapshot(), "key s3c" + std::string(kSecretMask) + " end");
}

TEST_F(LocalSession, APromptAfterTheWatcherDeadlineIsLeftToTheUser) {
    testing::set_watcher_deadline(0ms);
    auto spec = test::shell("stty -echo; printf 'password: '; read -r p; echo \"got [$p]\"");
    spec.password = "s3cr3t-pw";
    auto capture = start("late", std::move(spec));
    const bool prompted = capture->wait_for_text("password: ");
    testing::set_watcher_deadline(60s);
    ASSERT_TRUE(prompted);
    ASSERT_TRUE(pty.write("late", "by-hand\r"));
    ASSERT_TRUE(capture->wait_for_exit());
    EXPECT_NE(capture->snapshot().find("got [by-hand]"), std::string::npos) << capture->snapshot();
}

}  // namespace
}  // namespace klv
