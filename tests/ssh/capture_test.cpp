// Bounded capture and the bounded child run with local programs: the text and note of a
// capture, a reader given up on while its writer still holds the pipe, and run_child_bounded's
// input, limit, stop flag and undeliverable input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "ssh/capture.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using ssh_manager::BoundedRead;
using ssh_manager::StopNote;

TEST(CapturedText, DecodesAndNotesACut) {
    struct Case {
        const char* bytes;
        bool cut;
        std::string text;
    };
    const Case cases[] = {
        {"plain\n", false, "plain\n"},
        {"bad \xff byte", false, "bad \xEF\xBF\xBD byte"},
        {"cut mid-line", true, "cut mid-line\n[Kelvantrim: ssh stderr truncated after 4 MiB]"},
        {"cut at a line end\n", true,
         "cut at a line end\n[Kelvantrim: ssh stderr truncated after 4 MiB]"},
        {"", true, "[Kelvantrim: ssh stderr truncated after 4 MiB]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ssh_manager::captured_text(BoundedRead{c.bytes, c.cut}, "ssh stderr"), c.text)
            << c.bytes;
}

TEST(CollectReader, WaitsForTheEndAndMayBeGivenUp) {
    for (const bool give_up : {false, true}) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        auto reader = ssh_manager::collect_reader(p[0]);
        ASSERT_TRUE(reader);
        ASSERT_EQ(::write(p[1], "abc", 3), 3);
        // The writer still holds the pipe: no end yet.
        EXPECT_FALSE(reader->wait_for(30ms));
        if (give_up) {
            // The handle goes while the thread still reads; it ends on its own at the end.
            { auto dropped = std::move(*reader); }
            ASSERT_EQ(::write(p[1], "more", 4), 4);
            ::close(p[1]);
            continue;
        }
        ASSERT_EQ(::write(p[1], "more", 4), 4);
        ::close(p[1]);
        auto read = reader->wait();
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, (BoundedRead{"abcmore", false}));
    }
}

TEST(RunChildBounded, InputLimitStopAndUndeliverableInput) {
    using ssh_manager::run_child_bounded;
    const auto start = [](std::vector<std::string> argv) {
        auto child = ssh_manager::spawn_piped(argv);
        EXPECT_TRUE(child) << child.error().display();
        return std::move(*child);
    };
    {
        // Input larger than a pipe holds comes back whole; the output is cut at 4 MiB.
        std::string input(5 * 1024 * 1024, 'x');
        auto run = run_child_bounded(start({"cat"}), input, 60s, nullptr);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->status.exit_code, 0);
        EXPECT_EQ(run->out.bytes, std::string(ssh_manager::kCaptureLimit, 'x'));
        EXPECT_TRUE(run->out.cut);
        EXPECT_EQ(run->note, StopNote::none);
    }
    {
        auto run = run_child_bounded(start({"sh", "-c", "echo begun; exec sleep 30"}), std::nullopt,
                                     200ms, nullptr);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->note, StopNote::timed_out);
        EXPECT_EQ(run->status.term_signal, SIGKILL);
        EXPECT_EQ(run->out.bytes, "begun\n");
        EXPECT_EQ(ssh_manager::note_text(run->note),
                  "Remote command exceeded its execution timeout.");
    }
    {
        auto stop = child_cancel::make_flag();
        stop->store(true);
        auto run = run_child_bounded(start({"sleep", "30"}), std::nullopt, std::nullopt, stop);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->note, StopNote::cancelled);
        EXPECT_EQ(ssh_manager::note_text(run->note), "Remote command cancelled by operator.");
    }
    {
        // The child ends without reading more than a pipe holds.
        auto run =
            run_child_bounded(start({"true"}), std::string(4 * 1024 * 1024, 'y'), 60s, nullptr);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().display(), "failed to send input to child process: Broken pipe");
    }
}

}  // namespace
}  // namespace klv
