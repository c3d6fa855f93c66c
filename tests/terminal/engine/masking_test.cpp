// The masking of a session's stored password in its output, and the watcher that types it into
// the login prompt, as tables over their cases.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "terminal/engine/prompt_watcher.hpp"
#include "terminal/engine/stream_redactor.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

const std::string kMask(kSecretMask);

TEST(StreamRedactorTest, MasksTheSecretInAStreamOfChunks) {
    enum class Act { push, timed, final };
    struct Step {
        Act act;
        std::string in;
        std::string shown;
    };
    struct Case {
        std::string what;
        std::string secret;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"whole in one chunk", "s3cret!", {{Act::push, "pw s3cret! ok", "pw " + kMask + " ok"}}},
        {"split across close chunks",
         "s3cret!",
         {{Act::push, "pw s3c", "pw "}, {Act::push, "ret! ok", kMask + " ok"}}},
        // More than the flush delay between the chunks: the start is shown, then the mask.
        {"split with a timed flush between",
         "s3cret!",
         {{Act::push, "pw s3c", "pw "},
          {Act::timed, "", "s3c"},
          {Act::push, "ret! ok", kMask + " ok"}}},
        {"timed flush, then the whole secret after it",
         "s3cret!",
         {{Act::push, "s3", ""}, {Act::timed, "", "s3"}, {Act::push, "s3cret!", kMask}}},
        {"timed flush, then something else",
         "s3cret!",
         {{Act::push, "xs3c", "x"}, {Act::timed, "", "s3c"}, {Act::push, "ool", "ool"}}},
        {"three bytes are never masked", "abc", {{Act::push, "abc abc", "abc abc"}}},
        {"four bytes are", "abcd", {{Act::push, "abcd.", kMask + "."}}},
        {"the final flush shows what could have started it",
         "s3cret!",
         {{Act::push, "bye s3cre", "bye "}, {Act::final, "", "s3cre"}}},
        {"adjacent occurrences", "s3cret!", {{Act::push, "s3cret!s3cret!", kMask + kMask}}},
        {"a chunk ending in the first byte holds exactly it",
         "s3cret!",
         {{Act::push, "plus s", "plus "}, {Act::push, "x", "sx"}}},
        {"a held start that turns out different",
         "abab!",
         {{Act::push, "abab", ""}, {Act::push, "ab!", "ab" + kMask}}},
        {"one byte at a time",
         "s3cret!",
         {{Act::push, "s", ""},
          {Act::push, "3", ""},
          {Act::push, "c", ""},
          {Act::push, "r", ""},
          {Act::push, "e", ""},
          {Act::push, "t", ""},
          {Act::push, "!", kMask}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamRedactor redactor(std::string_view(c.secret));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& s = c.steps[i];
            const std::string shown = s.act == Act::push    ? redactor.push(s.in)
                                      : s.act == Act::timed ? redactor.flush_timed()
                                                            : redactor.flush_final();
            EXPECT_EQ(shown, s.shown);
        }
    }
}

TEST(StreamRedactorTest, WithoutASecretEverythingPasses) {
    StreamRedactor redactor(std::nullopt);
    EXPECT_FALSE(redactor.masks());
    EXPECT_EQ(redactor.push("anything"), "anything");
    EXPECT_FALSE(redactor.holding());
    EXPECT_EQ(redactor.flush_final(), "");
}

TEST(StreamRedactorTest, FindAndReplaceBytes) {
    struct Case {
        std::string haystack, needle;
        std::optional<std::size_t> found;
        std::string replaced;
    };
    const Case cases[] = {
        {"abcabc", "bc", 1, "a" + kMask + "a" + kMask},
        {"aaaa", "aa", 0, kMask + kMask},
        {"aaa", "aa", 0, kMask + "a"},
        {"ab", "abc", std::nullopt, "ab"},
        {"", "x", std::nullopt, ""},
        {std::string("a\0b", 3), std::string("\0", 1), 1, "a" + kMask + "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.haystack + " / " + c.needle);
        EXPECT_EQ(find_bytes(c.haystack, c.needle), c.found);
        EXPECT_EQ(replace_all(c.haystack, c.needle), c.replaced);
    }
    EXPECT_EQ(replace_all("unchanged", ""), "unchanged");
}

TEST(PromptWatcherTest, AnswersOnlyThePromptsItMay) {
    using Targets = std::optional<std::vector<std::string>>;
    const Targets none;
    const Targets deploy = std::vector<std::string>{"deploy@web01"};
    struct Case {
        std::string what;
        Targets targets;
        std::vector<std::string> chunks;
        int typed;
        bool done;  // given up (typed or disarmed)
    };
    const Case cases[] = {
        {"bare prompt", none, {"password: "}, 1, true},
        {"bare prompt in any case", none, {"PassWord: "}, 1, true},
        {"bare prompt, a second one later", none, {"password: ", "\r\npassword: "}, 1, true},
        {"bare prompt with targets", deploy, {"password: "}, 0, false},
        {"named prompt of a target", deploy, {"deploy@web01's password: "}, 1, true},
        {"named prompt without targets", none, {"root@db's password: "}, 1, true},
        {"named prompt of another account", deploy, {"hop@bastion's password: "}, 0, false},
        {"keyboard-interactive form", deploy, {"(deploy@web01) Password: "}, 1, true},
        {"keyboard-interactive, another account", deploy, {"(hop@b) password: "}, 0, false},
        {"capital P in the named form", deploy, {"deploy@web01's Password: "}, 0, false},
        {"a blank in the user part", none, {"de ploy@web01's password: "}, 0, false},
        {"split across chunks", none, {"pass", "word: "}, 1, true},
        {"wrapped in colour", none, {"\x1b[1;31mpassword:\x1b[0m "}, 1, true},
        {"after a window title", none, {"\x1b]0;ssh web01\x07password: "}, 1, true},
        {"after an ST-ended title", deploy, {"\x1b]2;t\x1b\\deploy@web01's password: "}, 1, true},
        {"banner line", none, {"Last login: Mon from 10.0.0.1\r\n"}, 0, true},
        {"failed-login banner, indented", none, {"  Last failed login: x\n"}, 0, true},
        {"banner still unterminated", none, {"Last login: Mon"}, 0, false},
        {"banner, then a prompt", none, {"Last login: Mon\r\n", "password: "}, 0, true},
        {"shell prompt", none, {"deploy@web01:~$ "}, 0, true},
        {"root shell prompt", none, {"[root@db ~]# "}, 0, true},
        {"dollar without the blank", none, {"price: 5$"}, 0, false},
        {"prompt after other output", none, {"Welcome\r\n", "Password: "}, 1, true},
        {"prompt text in an earlier line", none, {"password: \r\nnot now"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PromptWatcher watcher("hunter22", c.targets, PromptWatcher::Clock::now() + 60s);
        std::vector<std::string> typed;
        for (const auto& chunk : c.chunks)
            watcher.step(chunk, [&](InputBuffer b) { typed.emplace_back(b.view()); });
        EXPECT_EQ(static_cast<int>(typed.size()), c.typed);
        for (const auto& t : typed)
            EXPECT_EQ(t, "hunter22\r");
        EXPECT_EQ(watcher.done(), c.done);
    }
}

TEST(PromptWatcherTest, APromptAfterTheDeadlineIsNotAnswered) {
    const auto start = PromptWatcher::Clock::now();
    PromptWatcher watcher("hunter22", std::nullopt, start + 60s);
    int typed = 0;
    const auto count = [&](InputBuffer) { ++typed; };
    watcher.step("Welcome\r\n", count, start + 59s);
    EXPECT_FALSE(watcher.done());
    watcher.step("password: ", count, start + 61s);
    EXPECT_EQ(typed, 0);
    EXPECT_TRUE(watcher.done());
}

TEST(PromptWatcherTest, KeepsOnlyTheLast512Characters) {
    PromptWatcher watcher("hunter22", std::nullopt, PromptWatcher::Clock::now() + 60s);
    int typed = 0;
    // A banner line pushed out of the window no longer counts; the prompt at the end does.
    watcher.step("Last login" + std::string(600, 'x'), [&](InputBuffer) { ++typed; });
    watcher.step(std::string(600, 'y'), [&](InputBuffer) { ++typed; });
    EXPECT_FALSE(watcher.done());
    watcher.step("\r\npassword: ", [&](InputBuffer) { ++typed; });
    EXPECT_EQ(typed, 1);
}

TEST(PromptWatcherTest, CleaningDropsSequencesAndControls) {
    struct Case {
        std::string in;
        std::u32string out;
    };
    const Case cases[] = {
        {"a\x1b[31mb\x1b[0m", U"ab"},
        {"a\x1b]0;title\x07"
         "b",
         U"ab"},
        {"a\x1b]0;title", U"a"},  // to the end of the chunk
        {"a\x1b(Bb", U"aBb"},     // ESC and "(": a two-character escape
        {"a\x1b", U"a"},
        {"l1\r\nl2\t\x7f", U"l1\r\nl2"},
        {"\xC2\x85x", U"x"},  // C1 control
        {"\xFFx", U"\uFFFDx"},
        {"\xE2\x82\xAC", U"\u20AC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(clean_output(c.in), c.out);
    }
}

}  // namespace
}  // namespace klv
