// The run registry, the line splitter, the streaming loop over local children whose output is
// paced by files the test creates (so the order shows without timing), and streamed runs against
// the loopback sshd with the remote guard ending the remote side after a cancel or the limit.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <stdexcept>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/args_fixture.hpp"
#include "ssh/remote_stream.hpp"
#include "ssh/run_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using remote_stream::Stream;
using remote_stream::StreamSummary;
using remote_stream::Termination;

// ---- registry ---------------------------------------------------------------------------------

TEST(RunRegistry, RegisterCancelUnregisterAndTheExitSweep) {
    remote_stream::RunRegistry runs;
    auto first = runs.register_run("run-1");
    ASSERT_TRUE(first);
    EXPECT_FALSE((*first)->load());
    EXPECT_FALSE(runs.register_run("run-1")) << "a second registration of a live id";
    EXPECT_FALSE(runs.cancel("unknown"));
    EXPECT_TRUE(runs.cancel("run-1"));
    EXPECT_TRUE(runs.cancel("run-1")) << "cancelling twice is true twice while the run lasts";
    EXPECT_TRUE((*first)->load());
    runs.unregister("run-1");
    runs.unregister("run-1");  // nothing happens for an id no longer registered
    EXPECT_FALSE(runs.cancel("run-1"));

    auto a = runs.register_run("a");
    auto b = runs.register_run("b");
    ASSERT_TRUE(a && b);
    runs.cancel_all();
    EXPECT_TRUE((*a)->load());
    EXPECT_TRUE((*b)->load());
    auto late = runs.register_run("late");
    ASSERT_TRUE(late);
    EXPECT_TRUE((*late)->load()) << "a run registered during exit starts stopped";
}

TEST(RunRegistry, AHoldUnregistersWhenItGoes) {
    remote_stream::RunRegistry runs;
    {
        auto held = remote_stream::hold("x", runs);
        ASSERT_TRUE(held);
        EXPECT_FALSE(remote_stream::hold("x", runs));
        EXPECT_TRUE(runs.contains("x"));
    }
    EXPECT_FALSE(runs.contains("x"));
    EXPECT_EQ(runs.size(), 0u);
}

// 64 threads on one registry: each id is held by one thread at a time, and every cancel of a
// held id reaches that holder's flag. Run under ThreadSanitizer for the data-race check.
TEST(RunRegistry, SixtyFourThreadsStayConsistent) {
    remote_stream::RunRegistry runs;
    constexpr int kThreads = 64;
    constexpr int kRounds = 500;
    std::atomic<int> wins{0};
    std::atomic<int> broken{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string own = "own-" + std::to_string(t);
                for (int r = 0; r < kRounds; ++r) {
                    auto flag = runs.register_run(own);
                    if (!flag || (*flag)->load() || !runs.cancel(own) || !(*flag)->load()) ++broken;
                    runs.unregister(own);
                    if (auto shared = runs.register_run("shared")) {
                        ++wins;
                        if (!runs.contains("shared")) ++broken;
                        runs.unregister("shared");
                    }
                    (void)runs.cancel("shared");
                }
            });
        }
    }
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(wins.load(), 0);
    EXPECT_EQ(runs.size(), 0u);
}

// ---- the line splitter ------------------------------------------------------------------------

class LineSplitter : public test::RedactionScope {};

TEST_F(LineSplitter, CutsLongLinesCapsTheStreamAndMasksSplitSecrets) {
    using remote_stream::detail::LineSplitter;
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string expected;
        bool truncated;
        std::size_t cap = remote_stream::kStreamCap;
    };
    const std::string k16(16 * 1024, 'x');
    redaction::register_secret("hunter2-secret");
    const std::vector<Case> cases = {
        {"lines pass whole", {"a\nb\n", "c\n"}, "a\nb\nc\n", false},
        {"a line of exactly 16 KiB is kept", {k16 + "\nz\n"}, k16 + "\nz\n", false},
        {"a 20 KiB line is cut at 16 KiB",
         {std::string(20 * 1024, 'x'), "\nnext\n"},
         k16 + "\nnext\n",
         false},
        {"a secret split across two writes",
         {"pw=hunter2", "-secret ok\n"},
         std::string("pw=") + std::string(redaction::kMask) + " ok\n",
         false},
        {"invalid UTF-8 becomes U+FFFD", {"\xff\n"}, "\xef\xbf\xbd\n", false},
        {"the cap keeps whole lines and marks the cut",
         {"aaaa\nbbbb\ncccc\n"},
         "aaaa\nbbbb\n",
         true,
         12},
        {"a line that does not fit whole goes", {"aaaa\n", "bbbbbbbb\n"}, "aaaa\n", true, 8},
        {"nothing passes once the cap is reached", {"aaaa\n", "bb\n"}, "aaaa\n", true, 5},
    };
    for (const auto& c : cases) {
        LineSplitter splitter(c.cap);
        std::string out;
        for (const auto& w : c.writes)
            out += splitter.feed(w);
        out += splitter.flush(true);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(splitter.truncated(), c.truncated) << c.name;
    }
}

TEST_F(LineSplitter, AFlushedPartialLineWithholdsHalfACharacterAndASecretsBeginning) {
    using remote_stream::detail::LineSplitter;
    redaction::register_secret("hunter2-secret");
    LineSplitter splitter;
    EXPECT_EQ(splitter.feed("abc"), "");
    EXPECT_EQ(splitter.flush(false), "abc");
    EXPECT_EQ(splitter.feed("d \xc3"), "");
    EXPECT_EQ(splitter.flush(false), "d ") << "the first byte of 'ä' waits for the second";
    EXPECT_EQ(splitter.feed("\xa4 hunt"), "");
    EXPECT_EQ(splitter.flush(false), "\xc3\xa4 ") << "the beginning of a secret waits";
    EXPECT_EQ(splitter.feed("er2-secret\n"), std::string(redaction::kMask) + "\n");
}

// ---- the streaming loop over local children ---------------------------------------------------

struct Received {
    std::mutex mutex;
    std::vector<std::pair<Stream, std::string>> pieces;

    std::string text(Stream kind) {
        std::lock_guard lock(mutex);
        std::string out;
        for (auto& [k, t] : pieces)
            if (k == kind) out += t;
        return out;
    }
};

class StreamChild : public test::RedactionScope {
  protected:
    // Streams `script` run by a local sh; `on_piece` sees each piece as the sink gets it.
    Result<StreamSummary> run(const std::string& script, remote_stream::StreamOptions options = {},
                              const child_cancel::Flag& cancel = nullptr,
                              std::function<void(Stream, std::string_view)> on_piece = {}) {
        auto child = ssh_manager::spawn_piped({"/bin/sh", "-c", script});
        if (!child) return std::unexpected(child.error());
        group_ = child->child.pid();
        return remote_stream::detail::stream_child(
            std::move(*child), std::nullopt, cancel, options, nullptr,
            [&](Stream kind, std::string_view text) {
                {
                    std::lock_guard lock(received.mutex);
                    received.pieces.emplace_back(kind, std::string(text));
                }
                if (on_piece) on_piece(kind, text);
            });
    }
    void TearDown() override {
        // A process a script left behind in the background goes with its group.
        if (group_ > 1) ::kill(-group_, SIGKILL);
        test::RedactionScope::TearDown();
    }
    std::string wait_for(const std::filesystem::path& go) {
        return "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; ";
    }

    test::TempDir dir_;
    Received received;
    pid_t group_ = -1;
};

TEST_F(StreamChild, LinesAndAPartialLineReachTheSinkWhileTheRunGoesOn) {
    const auto go1 = dir_ / "go1";
    const auto go2 = dir_ / "go2";
    // Each step waits for the file the sink makes when it has the step before: the run could
    // not finish unless each piece arrived while the child still ran.
    auto summary = run("echo one; " + wait_for(go1) + "printf abc; " + wait_for(go2) +
                           "echo def; echo err >&2; exit 4",
                       {}, nullptr, [&](Stream kind, std::string_view text) {
                           if (kind != Stream::out) return;
                           if (text == "one\n") test::write_file(go1, "", 0600);
                           if (text == "abc") test::write_file(go2, "", 0600);
                       });
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(received.text(Stream::out), "one\nabcdef\n");
    EXPECT_EQ(received.text(Stream::err), "err\n");
    EXPECT_EQ(summary->exit_code, 4);
    EXPECT_EQ(summary->termination, std::nullopt);
    EXPECT_FALSE(summary->stdout_truncated || summary->stderr_truncated);
}

TEST_F(StreamChild, ASecretSplitAcrossTwoWritesAroundAPauseIsMasked) {
    redaction::register_secret("hunter2-secret");
    // The pause outlasts the partial-line flush, so the first half would go out alone.
    auto summary = run("printf 'pw=hunter2'; sleep 0.6; printf -- '-secret!\\n'");
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(received.text(Stream::out), "pw=" + std::string(redaction::kMask) + "!\n");
}

TEST_F(StreamChild, ABigStreamIsCappedWhileTheRunGoesOnToItsEnd) {
    const auto done = dir_ / "done";
    auto summary = run("head -c 614400 /dev/zero | tr '\\0' a | fold -w 99; touch '" +
                       done.string() + "'; exit 3");
    ASSERT_TRUE(summary) << summary.error().display();
    const auto out = received.text(Stream::out);
    EXPECT_LE(out.size(), remote_stream::kStreamCap);
    EXPECT_GT(out.size(), remote_stream::kStreamCap - 100);
    EXPECT_TRUE(out.ends_with('\n'));
    EXPECT_TRUE(summary->stdout_truncated);
    EXPECT_FALSE(summary->stderr_truncated);
    EXPECT_EQ(summary->exit_code, 3);
    EXPECT_TRUE(std::filesystem::exists(done));
}

TEST_F(StreamChild, CancelAndTheLimitStopTheRun) {
    {
        auto cancel = child_cancel::make_flag();
        auto summary = run("echo started; exec sleep 60", {}, cancel,
                           [&](Stream, std::string_view) { cancel->store(true); });
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(summary->termination, Termination::cancelled);
        EXPECT_TRUE(summary->cancelled);
        EXPECT_FALSE(summary->timed_out);
        EXPECT_EQ(summary->exit_code, std::nullopt);
    }
    {
        remote_stream::StreamOptions options;
        options.limit = 300ms;
        auto summary = run("exec sleep 60", options);
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(summary->termination, Termination::timed_out);
        EXPECT_TRUE(summary->timed_out);
        EXPECT_GE(summary->duration_ms, 300u);
        EXPECT_EQ(summary->exit_code, std::nullopt);
    }
}

TEST_F(StreamChild, ALogStreamAtItsCapIsCutAndCancelled) {
    remote_stream::StreamOptions options;
    options.stream_cap = 64 * 1024;
    options.cancel_at_cap = true;
    auto cancel = child_cancel::make_flag();
    auto summary = run("while :; do echo 0123456789abcdef0123456789abcdef; done", options, cancel);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_TRUE(cancel->load());
    EXPECT_EQ(summary->termination, Termination::cancelled);
    EXPECT_TRUE(summary->stdout_truncated);
    EXPECT_LE(received.text(Stream::out).size(), 64u * 1024);
}

TEST_F(StreamChild, OutputAfterTheChildsEndIsReadForAtMostTwoSeconds) {
    // The child ends at once; what it leaves behind writes shortly after and then holds the
    // stream open far beyond the drain.
    auto summary = run("echo first; (sleep 0.3; echo late; exec sleep 60) & exit 0");
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(received.text(Stream::out), "first\nlate\n");
    EXPECT_EQ(summary->exit_code, 0);
    EXPECT_GE(summary->duration_ms, 2000u);
    EXPECT_LT(summary->duration_ms, 30000u);
}

TEST_F(StreamChild, ASinkThatThrowsLeavesNoChildBehind) {
    EXPECT_THROW((void)run("echo x; exec sleep 60", {}, nullptr,
                           [](Stream, std::string_view) { throw std::runtime_error("sink"); }),
                 std::runtime_error);
    ASSERT_GT(group_, 1);
    EXPECT_NE(::kill(group_, 0), 0) << "the child was ended and reaped";
    EXPECT_EQ(errno, ESRCH);
}

// ---- against the loopback sshd ----------------------------------------------------------------

class StreamedRun : public test::ArgsStore {
  protected:
    void SetUp() override {
        test::ArgsStore::SetUp();
        redaction::testing::reset();
        auto key = test::read_file(sshd.dir() / "hostkey.pub");
        test::write_file(store_dir_ / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + key, 0600);
        server = test::key_server(sshd.host(), sshd.port(), sshd.user());
        server.private_key_path = sshd.user_key().string();
    }
    void TearDown() override {
        redaction::testing::reset();
        test::ArgsStore::TearDown();
    }

    remote_stream::Sink recorder() {
        return [this](Stream kind, std::string_view text) {
            std::lock_guard lock(received.mutex);
            received.pieces.emplace_back(kind, std::string(text));
        };
    }

    test::Sshd sshd;
    models::Server server;
    Received received;
};

TEST_F(StreamedRun, AScriptStreamsItsLinesAsTheyArePrinted) {
    const auto go = dir_.path() / "go";
    const std::string script = "echo one\nwhile [ ! -e '" + go.string() +
                               "' ]; do sleep 0.02; done\necho two >&2\nexit 5\n";
    auto summary = remote_stream::run_script_streaming(
        server, script, 60s, nullptr, [&](Stream kind, std::string_view text) {
            if (kind == Stream::out && text == "one\n") test::write_file(go, "", 0600);
            std::lock_guard lock(received.mutex);
            received.pieces.emplace_back(kind, std::string(text));
        });
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(received.text(Stream::out), "one\n");
    EXPECT_EQ(received.text(Stream::err), "two\n");
    EXPECT_EQ(summary->exit_code, 5);
}

TEST_F(StreamedRun, AfterACancelOrTheLimitTheRemoteSleepIsGone) {
    struct Case {
        const char* name;
        bool by_cancel;
    };
    for (const Case c : {Case{"cancel", true}, Case{"limit", false}}) {
        const std::string sleep = "sleep 60." + test::unique_digits();
        auto cancel = child_cancel::make_flag();
        bool seen = false;
        std::jthread observer([&] {
            seen = test::eventually([&] { return sshd.remote_process_running("^" + sleep + "$"); },
                                    20000ms);
            if (c.by_cancel) cancel->store(true);
        });
        // The limit outlasts the start of the remote command, even on a loaded machine.
        auto summary = remote_stream::run_script_streaming(
            server, sleep + "\n", c.by_cancel ? 60s : 8s, cancel, recorder());
        observer.join();
        ASSERT_TRUE(summary) << c.name << ": " << summary.error().display();
        ASSERT_TRUE(seen) << c.name << ": the remote command never started";
        EXPECT_EQ(summary->termination,
                  c.by_cancel ? Termination::cancelled : Termination::timed_out)
            << c.name;
        EXPECT_TRUE(test::eventually(
            [&] { return !sshd.remote_process_running("^" + sleep + "$"); }, 3000ms))
            << c.name;
    }
}

}  // namespace
}  // namespace klv
