// Input: the bounded queue refuses at once when 64 buffers wait, input is encoded for the
// session's terminal encoding (and output decoded from it), and the one buffer type of typed
// input leaves zeros behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "terminal/engine/engine_fixture.hpp"
#include "terminal/engine/input_buffer.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using Input = test::Engine;

// A program that reads nothing, on a terminal in raw mode (no line editing that would take
// input in and drop it).
constexpr std::string_view kDeafProgram = "stty raw -echo; echo ready; exec sleep 30";

TEST_F(Input, WritesQueueUntil64BuffersWaitThenTheTerminalIsBusy) {
    auto capture = start("deaf", test::shell(std::string(kDeafProgram)));
    ASSERT_TRUE(capture->wait_for_text("ready"));
    // Larger than everything the terminal itself can hold, so the input thread keeps the first
    // buffer and every later one waits in the queue.
    const std::string block(256 * 1024, 'a');
    int accepted = 0;
    Status last;
    for (int i = 0; i < 100 && last; ++i) {
        last = pty.write("deaf", block);
        if (last) ++accepted;
    }
    ASSERT_FALSE(last);
    EXPECT_TRUE(is_pty_busy(last.error()));
    EXPECT_EQ(last.error().display(), kPtyBusyMessage);
    // 64 waiting, and at most one more taken by the input thread.
    EXPECT_GE(accepted, 64);
    EXPECT_LE(accepted, 65);
    // Still busy for the next one; never a wait.
    const auto again = pty.write("deaf", "x");
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_pty_busy(again.error()));

    pty.close("deaf");
    ASSERT_TRUE(capture->wait_for_exit(5s));
}

TEST_F(Input, ErrorsOtherThanBusyAreNotBusy) {
    const auto unknown = pty.write("nobody", "ls\r");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "no such pty session");
    EXPECT_FALSE(is_pty_busy(unknown.error()));
    EXPECT_FALSE(is_pty_busy(Error(std::string(kPtyBusyMessage))));
}

TEST_F(Input, InputIsEncodedForTheSessionAndOutputDecodedFromIt) {
    struct Case {
        TerminalEncoding encoding;
        std::string typed;
        std::string bytes;  // as od prints what the program read
    };
    const Case cases[] = {
        {TerminalEncoding::utf_8, "€a", " e2 82 ac 61"},
        {TerminalEncoding::windows_1252, "€アa", " 80 3f 61"},
        {TerminalEncoding::iso_8859_1, "é€a", " e9 3f 61"},
        {TerminalEncoding::koi8_r, "Жa", " f6 61"},
        {TerminalEncoding::shift_jis, "アa", " 83 41 61"},
        // Invalid UTF-8 reads as U+FFFD, which windows-1252 lacks.
        {TerminalEncoding::windows_1252, std::string("\xFF") + "a", " 3f 61"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto count = std::count(c.bytes.begin(), c.bytes.end(), ' ');
        auto spec = test::shell("stty raw -echo; echo ready; head -c " + std::to_string(count) +
                                " | od -An -tx1");
        spec.encoding = c.encoding;
        auto capture = start("enc", std::move(spec));
        ASSERT_TRUE(capture->wait_for_text("ready"));
        ASSERT_TRUE(pty.write("enc", c.typed));
        ASSERT_TRUE(capture->wait_for_exit());
        EXPECT_NE(capture->snapshot().find(c.bytes + "\n"), std::string::npos)
            << capture->snapshot();
        ASSERT_TRUE(test::eventually([&] { return !pty.is_running("enc"); }, 5s));
    }

    auto spec = test::shell("printf '\\200 \\351'");
    spec.encoding = TerminalEncoding::windows_1252;
    auto capture = start("shown", std::move(spec));
    ASSERT_TRUE(capture->wait_for_exit());
    EXPECT_EQ(capture->snapshot(), "€ é");
}

bool all_zero(const InputBuffer& buffer, std::size_t bytes) {
    const char* p = const_cast<InputBuffer&>(buffer).text().data();
    return std::all_of(p, p + bytes, [](char c) { return c == 0; });
}

TEST(InputBufferTest, WipedAndMovedFromBuffersHoldOnlyZeros) {
    for (const std::string& secret : {std::string("hunter2"), std::string(300, 's')}) {
        SCOPED_TRACE(secret.size());
        InputBuffer moved_from(secret);
        InputBuffer target(std::move(moved_from));
        EXPECT_EQ(target.view(), secret);
        EXPECT_TRUE(moved_from.empty());
        EXPECT_TRUE(all_zero(moved_from, moved_from.text().capacity()));

        InputBuffer overwritten(std::string(40, 'o'));
        overwritten = std::move(target);
        EXPECT_EQ(overwritten.view(), secret);

        const auto capacity = overwritten.text().capacity();
        overwritten.wipe();
        EXPECT_TRUE(overwritten.empty());
        EXPECT_TRUE(all_zero(overwritten, capacity));
    }
}

}  // namespace
}  // namespace klv
