// The output of one terminal session as the page sees it: engine events fed straight into the
// session's PtyOutput, frames read back from memory channels.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/memory_channel.hpp"
#include "base/base64.hpp"
#include "terminal/commands/output.hpp"

namespace klv::test {
namespace {

using commands::pty::OutputSink;
using dispatch::FrameKind;
using nlohmann::json;

std::string chunk_of(std::size_t size, char fill) {
    return std::string(size, fill);
}

std::string decoded(const json& replay) {
    auto bytes = base64::decode(replay.at("replay").get<std::string>(), true);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// One session's output wired as the start commands wire it, without screen or recording.
struct Session {
    explicit Session(std::string id_ = "sess-1", bool with_screen = false) : id(std::move(id_)) {
        page = std::make_shared<MemoryChannel>("page-1", "main");
        sink = commands::pty::output_sink(id, page);
        slot = std::make_shared<session_recording::Slot>(80, 24);
        if (with_screen) screen = terminal::screen::register_screen({.session_id = id}, 80, 24);
        output = commands::pty::channel_output({}, id, sink, screen, slot);
    }
    ~Session() {
        commands::pty::forget_sink(id, sink);
        if (screen) terminal::screen::remove_if_same(id, screen);
    }

    void print(std::string bytes) { output.sink(PtyOutputEvent{std::move(bytes)}); }
    void end(std::optional<std::uint32_t> code) { output.sink(PtyExitEvent{code}); }

    std::string id;
    std::shared_ptr<MemoryChannel> page;
    std::shared_ptr<OutputSink> sink;
    std::shared_ptr<session_recording::Slot> slot;
    std::shared_ptr<terminal::screen::ScreenEntry> screen;
    PtyOutput output;
};

TEST(TerminalOutput, MessagesOfEachEvent) {
    auto out = commands::pty::channel_message(PtyOutputEvent{std::string("a\0b", 3)});
    EXPECT_EQ(out.kind, FrameKind::binary);
    EXPECT_EQ(out.body, std::string("a\0b", 3));
    auto code = commands::pty::channel_message(PtyExitEvent{3});
    EXPECT_EQ(code.kind, FrameKind::json);
    EXPECT_EQ(code.body, R"({"exit":3})");
    EXPECT_EQ(commands::pty::channel_message(PtyExitEvent{}).body, R"({"exit":null})");
    EXPECT_EQ(commands::pty::channel_message(PtyExitEvent{std::nullopt, "gone"}).body,
              R"({"exit":null,"error":"gone"})");
}

TEST(TerminalOutput, LiveOutputIsBinaryFramesInOrderThenTheExit) {
    Session s;
    s.print("hello ");
    s.print("world\r\n");
    s.end(0);
    auto frames = s.page->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::pair(FrameKind::binary, std::string("hello ")));
    EXPECT_EQ(frames[1], std::pair(FrameKind::binary, std::string("world\r\n")));
    EXPECT_EQ(frames[2], std::pair(FrameKind::json, std::string(R"({"exit":0})")));
    EXPECT_TRUE(s.page->closed());
    auto view = s.sink->view();
    EXPECT_EQ(view.total_sent, 13u);
    EXPECT_TRUE(view.ended);
    EXPECT_EQ(view.code, 0u);
}

TEST(TerminalOutput, ScreenEntryGetsTheTextAndTheEnd) {
    Session s("sess-screen", true);
    s.print(
        "a\x1b[31mb\x1b]0;title\x07"
        "c\r\n\xe2\x82");
    s.print("\xac");
    {
        std::lock_guard lock(s.screen->mutex);
        EXPECT_EQ(s.screen->recent, "abc\n\xe2\x82\xac");
        EXPECT_FALSE(s.screen->exited);
    }
    s.end(std::nullopt);
    std::lock_guard lock(s.screen->mutex);
    EXPECT_TRUE(s.screen->exited);
}

// What a take-over channel receives after a given output.
struct ReplayCase {
    const char* what;
    std::vector<std::string> chunks;
    std::string expected;  // the replayed bytes
    std::uint64_t sent;
};

TEST(TerminalOutput, TakeOverReplaysTheNewestChunksUpToTheLimit) {
    std::vector<std::string> ten;
    std::string newest_eight;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(chunk_of(32768, static_cast<char>('a' + i)));
        if (i >= 2) newest_eight += ten.back();
    }
    const std::string big = chunk_of(409600, 'z');
    const std::vector<ReplayCase> cases = {
        {"nothing printed", {}, "", 0},
        {"ten chunks of 32 KiB", ten, newest_eight, 327680},
        {"one chunk of 400 KiB", {big}, big, 409600},
        {"a large chunk after small ones", {"abc", big}, big, 409603},
        {"a small chunk after a large one", {big, "abc"}, "abc", 409603},
        {"exactly the limit",
         {chunk_of(131072, 'x'), chunk_of(131072, 'y')},
         chunk_of(131072, 'x') + chunk_of(131072, 'y'),
         262144},
        {"one byte over the limit",
         {chunk_of(131072, 'x'), chunk_of(131073, 'y')},
         chunk_of(131073, 'y'),
         262145},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        for (const auto& chunk : c.chunks)
            s.print(chunk);
        auto next = std::make_shared<MemoryChannel>("page-2", "main");
        ASSERT_TRUE(s.sink->take_over(next));
        auto frames = next->frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].first, FrameKind::json);
        auto replay = json::parse(frames[0].second);
        // Keys in this order, compact.
        EXPECT_TRUE(frames[0].second.starts_with(R"({"replay":")"));
        EXPECT_TRUE(frames[0].second.ends_with(",\"sent\":" + std::to_string(c.sent) + "}"));
        EXPECT_EQ(decoded(replay), c.expected);
        EXPECT_EQ(replay.at("sent"), c.sent);
        EXPECT_FALSE(next->closed());
    }
}

TEST(TerminalOutput, TakeOverMovesTheSessionAndTellsTheOldChannel) {
    Session s;
    s.print("before");
    auto next = std::make_shared<MemoryChannel>("page-2", "main");
    ASSERT_TRUE(s.sink->take_over(next));
    s.print("after");

    auto old = s.page->frames();
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[0], std::pair(FrameKind::binary, std::string("before")));
    EXPECT_EQ(old[1], std::pair(FrameKind::json, std::string(R"({"moved":true})")));
    EXPECT_TRUE(s.page->closed());

    // The replay, then live output on the new channel only: nothing twice, nothing missed.
    auto frames = next->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(decoded(json::parse(frames[0].second)), "before");
    EXPECT_EQ(frames[1], std::pair(FrameKind::binary, std::string("after")));
}

TEST(TerminalOutput, TakeOverAfterTheEndGivesReplayThenExit) {
    // The end as the live page got it is the end a take-over gets, byte for byte.
    const std::vector<std::pair<PtyExitEvent, std::string>> ends = {
        {PtyExitEvent{0}, R"({"exit":0})"},
        {PtyExitEvent{}, R"({"exit":null})"},
        {PtyExitEvent{130}, R"({"exit":130})"},
        {PtyExitEvent{std::nullopt, "the serial device was disconnected"},
         R"({"exit":null,"error":"the serial device was disconnected"})"},
    };
    for (const auto& [end, text] : ends) {
        SCOPED_TRACE(text);
        Session s;
        s.print("bye\r\n");
        s.output.sink(end);
        auto live = s.page->frames();
        ASSERT_EQ(live.size(), 2u);
        EXPECT_EQ(live[1], std::pair(FrameKind::json, text));
        auto next = std::make_shared<MemoryChannel>("page-2", "main");
        ASSERT_TRUE(s.sink->take_over(next));
        auto frames = next->frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(decoded(json::parse(frames[0].second)), "bye\r\n");
        EXPECT_EQ(frames[1], std::pair(FrameKind::json, text));
        EXPECT_TRUE(next->closed());
    }
}

TEST(TerminalOutput, FullChannelIsClosedAndTheTakeOverReplaysTheGap) {
    Session s;
    s.print("one ");
    s.page->set_full(true);
    s.print("two ");  // the page cannot take it: the channel ends, the chunk stays
    s.page->set_full(false);
    s.print("three");
    EXPECT_TRUE(s.page->closed());
    auto frames = s.page->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second, "one ");

    auto next = std::make_shared<MemoryChannel>("page-2", "main");
    ASSERT_TRUE(s.sink->take_over(next));
    auto replay = json::parse(next->frames().at(0).second);
    EXPECT_EQ(decoded(replay), "one two three");
    EXPECT_EQ(replay.at("sent"), 13);
    s.print("!");
    EXPECT_EQ(next->frames().back(), std::pair(FrameKind::binary, std::string("!")));
}

TEST(TerminalOutput, FailedTakeOverKeepsTheOldChannel) {
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "new channel full" : "new channel closed");
        Session s;
        s.print("x");
        auto next = std::make_shared<MemoryChannel>("page-2", "main");
        if (full)
            next->set_full(true);
        else
            next->close();
        EXPECT_FALSE(s.sink->take_over(next));
        s.print("y");
        auto frames = s.page->frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].second, "y");
        EXPECT_FALSE(s.page->closed());
    }
}

TEST(TerminalOutput, SinkMapKeepsTheNewestSinkOfAnId) {
    auto first_page = std::make_shared<MemoryChannel>("c1", "main");
    auto second_page = std::make_shared<MemoryChannel>("c2", "main");
    auto first = commands::pty::output_sink("reused", first_page);
    auto second = commands::pty::output_sink("reused", second_page);
    EXPECT_EQ(commands::pty::find_sink("reused"), second);
    // A late clean-up of the first start leaves the second session's sink in place.
    commands::pty::forget_sink("reused", first);
    EXPECT_EQ(commands::pty::find_sink("reused"), second);
    commands::pty::forget_sink("reused", second);
    EXPECT_EQ(commands::pty::find_sink("reused"), nullptr);

    auto third = commands::pty::output_sink("taken", first_page);
    EXPECT_EQ(commands::pty::take_sink("taken"), third);
    EXPECT_EQ(commands::pty::take_sink("taken"), nullptr);
}

}  // namespace
}  // namespace klv::test
