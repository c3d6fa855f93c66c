// The remote guard. Run locally under each server shell at hand (dash, bash, busybox sh), in each
// way it finds the payload's processes (its own process group, as sshd starts it; not leading a
// group, with `setsid` on PATH; and without it, walking the process tree): it passes outputs and
// exit status through untouched, and when its input ends while the payload runs, the payload's
// whole tree goes. Then over a real sshd: after
// a cancel and after a time-out, in both modes, the remote command is gone within 3 s and never
// reaches its next step.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include "os/shell.hpp"
#include "ssh/capture.hpp"
#include "ssh/run_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using ssh_manager::RunMode;
using namespace std::chrono_literals;

bool local_process_running(const std::string& pattern) {
    return test::run_process({"/usr/bin/pgrep", "-f", "--", pattern}).exit_code == 0;
}

struct Shell {
    std::string name;
    std::vector<std::string> argv;  // runs the guard text given after it
};

std::vector<Shell> shells() {
    std::vector<Shell> found{{"dash", {"/usr/bin/dash", "-c"}}, {"bash", {"/usr/bin/bash", "-c"}}};
    if (fs::exists("/usr/bin/busybox") || fs::exists("/bin/busybox"))
        found.push_back({"busybox", {"busybox", "sh", "-c"}});
    return found;
}

enum class Group { own, setsid, tree_walk };

class LocalGuard : public ::testing::TestWithParam<Group> {
  protected:
    void SetUp() override {
        // Without setsid: a PATH of the few programs the guard and the payloads use.
        if (GetParam() == Group::tree_walk) {
            bin_ = dir_.path() / "bin";
            fs::create_directories(bin_);
            for (const char* tool : {"sh", "ps", "sleep", "touch", "pwd", "env", "busybox"}) {
                for (const char* folder : {"/usr/bin/", "/bin/"}) {
                    if (fs::exists(std::string(folder) + tool)) {
                        fs::create_symlink(std::string(folder) + tool, bin_ / tool);
                        break;
                    }
                }
            }
        }
    }

    std::vector<std::string> env() const {
        std::map<std::string, std::optional<std::string>> changes{{"SHELL", "/bin/sh"},
                                                                  {"KLV_GUARD_PROBE", "kept"}};
        if (!bin_.empty()) changes["PATH"] = bin_.string();
        return test::merged_environment(changes);
    }

    // Starts the guard under `shell` as sshd would, with its input a pipe we hold.
    ssh_manager::PipedChild start(const Shell& shell, RunMode mode, const std::string& text,
                                  std::optional<std::string>& input) {
        auto guarded = ssh_manager::remote_guard::wrap(mode, text);
        // The words after "exec /bin/sh -c '<guard>'": /bin/sh, the mode, the marker, and the
        // script's count of lines or the command (the sshd tests cover its quoting for the login
        // shell).
        // spawn_piped makes the guard lead a group of its own, as sshd does; otherwise a shell
        // in between keeps the group.
        std::vector<std::string> argv;
        if (GetParam() != Group::own) argv = {"/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
        argv.insert(argv.end(), shell.argv.begin(), shell.argv.end());
        argv.push_back(std::string(ssh_manager::remote_guard::guard_text()));
        std::string tail =
            guarded.remote_command.substr(guarded.remote_command.rfind("' /bin/sh ") + 2);
        for (int k = 0; k < (mode == RunMode::script ? 4 : 3); ++k) {
            const auto space = tail.find(' ');
            argv.push_back(tail.substr(0, space));
            tail = space == std::string::npos ? "" : tail.substr(space + 1);
        }
        if (mode == RunMode::command) argv.push_back(text);
        input = guarded.input;
        auto child = ssh_manager::spawn_piped(argv, env());
        EXPECT_TRUE(child) << child.error().display();
        return std::move(*child);
    }

    test::TempDir dir_;
    fs::path bin_;
};

TEST_P(LocalGuard, PassesTheRunThroughUntouched) {
    struct Case {
        RunMode mode;
        std::string text;
        std::string out;
        std::string err;
        int exit_code;
    };
    const std::string cwd = fs::current_path().string();
    const Case cases[] = {
        {RunMode::command, "echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
        // The payload's environment and folder are the guard's, its input is empty.
        {RunMode::command, "echo \"$KLV_GUARD_PROBE\"; pwd; read x || echo eof",
         "kept\n" + cwd + "\neof\n", "", 0},
        {RunMode::script,
         "echo \"a  b\\\\x\"\n  printf \"%s\\n\" \"  two\" $# >&2\necho \"$KLV_GUARD_PROBE\" "
         ">&2\nexit 4",
         "a  b\\x\n", "  two\n0\nkept\n", 4},
        {RunMode::script, "", "", "", 0},
    };
    for (const auto& shell : shells()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(shell.name + ": " + c.text);
            std::optional<std::string> input;
            auto child = start(shell, c.mode, c.text, input);
            // The input stays open until the guard ends, as the launcher keeps it.
            ssh_manager::detail::SuperviseOptions options;
            options.input = input;
            options.keep_stdin_open = true;
            options.limit = 30s;
            auto run = ssh_manager::detail::supervise(std::move(child), std::move(options));
            ASSERT_TRUE(run) << run.error().display();
            EXPECT_EQ(run->out.bytes, c.out);
            EXPECT_EQ(run->err.bytes, c.err);
            EXPECT_EQ(run->status.exit_code, c.exit_code);
            EXPECT_FALSE(run->delivery_error);
        }
    }
}

// A long script (over the 64-line blocks of the shell's own reader, with the lines a reader can
// get wrong) runs whole; one whose input ends before its marker line runs not at all, however
// much of it came.
TEST_P(LocalGuard, AScriptRunsWholeOrNotAtAll) {
    std::string script, expected;
    for (int i = 0; i < 300; ++i) {
        const std::string line = i % 3 == 0   ? "  lead \\ back " + std::to_string(i)
                                 : i % 3 == 1 ? std::to_string(i) + "e0"
                                              : "\t-tab " + std::to_string(i);
        script += "printf '%s\\n' '" + line + "'\n";
        expected += line + "\n";
    }
    const auto file = dir_.path() / "ran";
    script += "touch " + file.string() + "\n";
    for (const auto& shell : shells()) {
        SCOPED_TRACE(shell.name);
        {
            std::optional<std::string> input;
            auto child = start(shell, RunMode::script, script, input);
            ssh_manager::detail::SuperviseOptions options;
            options.input = input;
            options.keep_stdin_open = true;
            options.limit = 30s;
            auto run = ssh_manager::detail::supervise(std::move(child), std::move(options));
            ASSERT_TRUE(run) << run.error().display();
            EXPECT_EQ(run->out.bytes, expected);
            EXPECT_EQ(run->status.exit_code, 0) << run->err.bytes;
            EXPECT_TRUE(fs::exists(file));
            fs::remove(file);
        }
        // Cut within a line, at a line's end, just before the marker line and within it.
        const auto whole = ssh_manager::remote_guard::wrap(RunMode::script, script).input;
        ASSERT_TRUE(whole);
        const std::size_t before_marker = whole->rfind('\n', whole->size() - 2) + 1;
        for (const std::size_t cut :
             {std::size_t{100}, script.find('\n', 5000) + 1, before_marker, whole->size() - 5}) {
            SCOPED_TRACE(cut);
            std::optional<std::string> input;
            auto child = start(shell, RunMode::script, script, input);
            ASSERT_EQ(input->size(), whole->size());
            ASSERT_EQ(::write(child.stdin_fd.get(), input->data(), cut), ssize_t(cut));
            child.stdin_fd.reset();
            std::string out;
            std::array<char, 4096> buffer;
            for (ssize_t n; (n = ::read(child.stdout_fd.get(), buffer.data(), buffer.size())) > 0;)
                out.append(buffer.data(), std::size_t(n));
            auto status = child.child.wait();
            ASSERT_TRUE(status);
            EXPECT_EQ(status->exit_code, 255);
            EXPECT_EQ(out, "");
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST_P(LocalGuard, EndOfInputEndsThePayloadsWholeTree) {
    for (const auto& shell : shells()) {
        for (const RunMode mode : {RunMode::command, RunMode::script}) {
            SCOPED_TRACE(shell.name + (mode == RunMode::script ? " script" : " command"));
            const std::string sleep = "sleep 60." + test::unique_digits();
            const auto file = dir_.path() / ("touched-" + test::unique_digits());
            // A child in the background, one that `timeout` moves into a group of its own, one in
            // a session of its own (by path: the guard must not find setsid on a PATH without
            // it), one in the foreground, then a step after them.
            const std::string text = "sh -c '" + sleep + "1' & /usr/bin/timeout 60 " + sleep +
                                     "2 & /usr/bin/setsid " + sleep + "3 & " + sleep + "; touch " +
                                     file.string() + "\n";
            const std::string any = "^(/usr/bin/timeout 60 )?" + sleep + "[123]?$";
            std::optional<std::string> input;
            auto child = start(shell, mode, text, input);
            if (input) {
                ASSERT_EQ(::write(child.stdin_fd.get(), input->data(), input->size()),
                          ssize_t(input->size()));
            }
            for (const char* tail : {"", "1", "2", "3"}) {
                ASSERT_TRUE(test::eventually(
                    [&] { return local_process_running("^" + sleep + tail + "$"); }, 20000ms))
                    << tail;
            }
            child.stdin_fd.reset();  // the client is gone
            EXPECT_TRUE(test::eventually([&] { return !local_process_running(any); }, 3000ms));
            auto status = child.child.wait();
            ASSERT_TRUE(status);
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, LocalGuard,
                         ::testing::Values(Group::own, Group::setsid, Group::tree_walk),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Group::own:
                                     return "OwnGroup";
                                 case Group::setsid:
                                     return "WithSetsid";
                                 case Group::tree_walk:
                                     return "TreeWalk";
                             }
                             return "";
                         });

// Over sshd: each way of stopping, in each mode.
struct Stop {
    const char* name;
    RunMode mode;
    bool cancel;  // else the time limit
};

class RemoteGuard : public ::testing::TestWithParam<Stop> {
  protected:
    test::Sshd sshd;
    test::TempDir dir_;
};

TEST_P(RemoteGuard, StoppedRunEndsOnTheServer) {
    const Stop stop = GetParam();
    const std::string sleep = "sleep 60." + test::unique_digits();
    const auto file = dir_.path() / "touched";
    const auto running = [&] { return sshd.remote_process_running("^" + sleep + "$"); };
    auto cancel = child_cancel::make_flag();
    bool seen = false;
    std::jthread raiser([&] {
        seen = test::eventually(running, 20000ms);
        if (stop.cancel) cancel->store(true);
    });
    // Through time-out the limit must outlast the start of the remote command, which on a loaded
    // machine (sanitizers, a full parallel test run, a slow login shell) can take seconds.
    auto run = test::run_on(sshd, stop.mode, sleep + "; touch " + file.string(), cancel,
                            stop.cancel ? 60s : 12s);
    raiser.join();
    ASSERT_TRUE(run) << run.error().display();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(run->interrupted);
    EXPECT_TRUE(run->stderr_text.ends_with(stop.cancel ? "Remote command cancelled by operator.\n"
                                                       : "Remote command exceeded its "
                                                         "execution timeout.\n"));
    EXPECT_TRUE(test::eventually([&] { return !running(); }, 3000ms));
    // Nothing that could still take the next step is left.
    EXPECT_TRUE(test::eventually(
        [&] { return !sshd.remote_process_running("^[^ ]*sh( -[^ ]+)? -c .*" + file.string()); },
        10000ms));
    EXPECT_FALSE(fs::exists(file));
}

INSTANTIATE_TEST_SUITE_P(Stops, RemoteGuard,
                         ::testing::Values(Stop{"CommandCancelled", RunMode::command, true},
                                           Stop{"CommandTimedOut", RunMode::command, false},
                                           Stop{"ScriptCancelled", RunMode::script, true},
                                           Stop{"ScriptTimedOut", RunMode::script, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A command that is only `setsid prog`: `setsid` leads the session's group, so it forks and ends
// at once, and `prog` runs on in a session of its own, a child of init, still writing to the
// session. A stop ends it all the same; a run left alone keeps it until it ends by itself.
TEST(RemoteGuardDetached, ACommandThatIsOnlySetsidEndsWhenTheRunIsStopped) {
    test::Sshd sshd;
    const std::string sleep = "sleep 60." + test::unique_digits();
    const auto running = [&] { return sshd.remote_process_running("^" + sleep + "$"); };
    auto cancel = child_cancel::make_flag();
    bool seen = false;
    std::jthread raiser([&] {
        seen = test::eventually(running, 20000ms);
        cancel->store(true);
    });
    auto run = test::run_on(sshd, RunMode::command, "setsid " + sleep, cancel, 60s);
    raiser.join();
    ASSERT_TRUE(run) << run.error().display();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(run->interrupted);
    EXPECT_TRUE(test::eventually([&] { return !running(); }, 10000ms));

    // While the client still reads, what detached is left to finish and be heard.
    auto whole = test::run_on(sshd, RunMode::command, "setsid sh -c 'sleep 2; echo late'");
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_FALSE(whole->interrupted);
    EXPECT_EQ(whole->stdout_text, "late\n");
}

// The login shell reads its start-up files once, as for a bare `ssh`, and the guarded payload
// keeps what they set without reading them again: bash as root (its ~/.bashrc, read for a command
// that sshd starts), and zsh, fish and tcsh as test accounts where this machine has them.
TEST(RemoteGuardLogin, StartUpFilesAreReadOnce) {
    struct Login {
        const char* shell;
        const char* file;  // under the home
        const char* text;
    };
    const Login logins[] = {
        {"/bin/bash", ".bashrc", "echo read >> \"$HOME/reads\"; export KLV_FROM_RC=set\n"},
        {"/usr/bin/zsh", ".zshenv", "echo read >> \"$HOME/reads\"; export KLV_FROM_RC=set\n"},
        {"/usr/bin/fish", ".config/fish/config.fish",
         "echo read >> \"$HOME/reads\"; set -gx KLV_FROM_RC set\n"},
        {"/usr/bin/tcsh", ".tcshrc", "echo read >> \"$HOME/reads\"; setenv KLV_FROM_RC set\n"},
    };
    for (const auto& login : logins) {
        SCOPED_TRACE(login.shell);
        if (!fs::exists(login.shell)) continue;
        const bool as_root = std::string_view(login.shell) == "/bin/bash";
        if (!as_root && test::Sshd::test_accounts_unavailable()) continue;
        test::TempDir root_home;
        test::SshdOptions options;
        if (as_root) {
            options.extra_config = {"SetEnv HOME=" + root_home.path().string()};
        } else {
            options.test_account_password = "pw-start-up";
            options.test_account_shell = login.shell;
        }
        test::Sshd sshd(options);
        const fs::path home = as_root ? root_home.path() : sshd.dir() / "home" / sshd.user();
        const fs::path rc = home / login.file;
        fs::create_directories(rc.parent_path());
        test::write_file(rc, login.text, 0644);
        const fs::path reads = home / "reads";
        test::write_file(reads, "", 0666);
        auto count = [&] {
            const std::string text = test::read_file(reads);
            test::write_file(reads, "", 0666);
            return std::count(text.begin(), text.end(), '\n');
        };

        auto bare = sshd.ssh_args();
        bare.insert(bare.end(), {"-o", "BatchMode=yes", "-T", sshd.destination(), "true"});
        ASSERT_EQ(test::run_process(bare).exit_code, 0);
        ASSERT_EQ(count(), 1);

        auto command = test::run_on(sshd, RunMode::command, "echo $KLV_FROM_RC");
        ASSERT_TRUE(command) << command.error().display();
        EXPECT_EQ(command->stdout_text, "set\n") << command->stderr_text;
        EXPECT_EQ(count(), 1);

        auto script = test::run_on(sshd, RunMode::script, "echo \"$KLV_FROM_RC\"\n");
        ASSERT_TRUE(script) << script.error().display();
        EXPECT_EQ(script->stdout_text, "set\n") << script->stderr_text;
        EXPECT_EQ(count(), 1);
    }
}

}  // namespace
}  // namespace klv
