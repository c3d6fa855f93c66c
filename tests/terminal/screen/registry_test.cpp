// The screen registry: which entry an id finds, and the recent text that output leaves in an entry.

#include "terminal/screen/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace klv::terminal::screen {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

SessionMeta meta(std::string id) {
    SessionMeta m;
    m.session_id = std::move(id);
    m.server_id = "srv-1";
    m.server_name = "web";
    m.environment = "production";
    return m;
}

std::string fed(const std::vector<std::string>& chunks) {
    auto entry = register_screen(meta("fed"), 80, 24);
    std::lock_guard lock(entry->mutex);
    for (const auto& chunk : chunks)
        append_output(*entry, chunk);
    remove("fed");
    return entry->recent;
}

TEST(ScreenRegistry, RecentTextKeepsTheTextOfTheOutput) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::string recent;
    };
    const Case cases[] = {
        {"colour and title",
         {"a\x1B[31mb\x1B]0;title\x07"
          "c\r\n"},
         "abc\n"},
        {"tab kept; CR, BEL, BS, NUL and DEL dropped",
         {std::string("\tx\r\x07\x08\x00\x7Fy", 8)},
         "\txy"},
        {"bytes of 128 and above kept", {"caf\xC3\xA9 \xE2\x82\xAC"}, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"control sequence across chunks", {"a\x1B[3", "8;5;20", "0mb"}, "ab"},
        {"escape at the end of a chunk", {"a\x1B", "[1mb"}, "ab"},
        {"title ended by ST across chunks", {"\x1B]0;ti", "tle\x1B", "\\d"}, "d"},
        {"ESC in a string that is not ST", {"\x1BPq\x1Bxabc\x1B\\d"}, "d"},
        {"ESC ESC stays an escape", {"\x1B\x1B[1mx"}, "x"},
        {"CAN and SUB cancel a sequence", {"\x1B[12\x18x\x1B[3\x1Ay"}, "xy"},
        {"CAN ends a string", {"\x1B]2;t\x18z"}, "z"},
        {"ESC in a sequence begins a new one", {"\x1B[1\x1B]t\x07w"}, "w"},
        {"charset designation drops one byte", {"\x1B(Bz\x1B#8y"}, "zy"},
        {"other escapes end at once",
         {"\x1B"
          "7a\x1B"
          "8b"},
         "ab"},
        {"€ split across chunks", {"x\xE2\x82", "\xACy"}, "x\xE2\x82\xACy"},
        {"€ split three ways", {"\xE2", "\x82", "\xAC"}, "\xE2\x82\xAC"},
        {"a split character that never ends", {"\xE2\x82", "a"}, kFffd + "a"},
        {"ill-formed bytes",
         {"a\xFF"
          "b\xC0\xAF"},
         "a" + kFffd + "b" + kFffd + kFffd},
        {"ill-formed bytes before a split character",
         {"\xFF\xE2\x82", "\xAC"},
         kFffd + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fed(c.chunks), c.recent) << c.what;
}

TEST(ScreenRegistry, RecentTextIsCutToThreeQuartersAtACharacterBoundary) {
    auto entry = register_screen(meta("cut"), 80, 24);
    std::lock_guard lock(entry->mutex);
    ASSERT_EQ(entry->recent_limit, 131072u);

    append_output(*entry, std::string(131072, 'a'));
    EXPECT_EQ(entry->recent.size(), 131072u);  // at the limit: nothing is cut
    append_output(*entry, "b");
    EXPECT_EQ(entry->recent, std::string(98303, 'a') + "b");

    // The last 98,304 bytes would begin inside a €: the cut moves forward to the next one.
    entry->recent.clear();
    std::string text;
    for (int i = 0; i < 43691; ++i)
        text += "\xE2\x82\xAC";
    text += "z";  // 131,074 bytes
    append_output(*entry, text);
    EXPECT_EQ(entry->recent.size(), 98302u);
    EXPECT_EQ(entry->recent, text.substr(text.size() - 98302));
    EXPECT_TRUE(utf8::is_valid(entry->recent));
    remove("cut");
}

TEST(ScreenRegistry, AnIdFindsItsNewestEntry) {
    auto first = register_screen(meta("tab-1"), 0, 0);
    EXPECT_EQ(get("tab-1"), first);
    {
        std::lock_guard lock(first->mutex);
        EXPECT_EQ(first->meta.session_id, "tab-1");
        EXPECT_EQ(first->meta.server_name, "web");
        EXPECT_EQ(first->meta.kind, SessionKind::ssh);
        EXPECT_EQ(first->screen->cols(), 1);  // each dimension at least 1
        EXPECT_EQ(first->screen->rows(), 1);
        EXPECT_EQ(first->recent, "");
        EXPECT_EQ(first->filter, FilterState::text);
        EXPECT_FALSE(first->exited);
    }

    // A second start with the same id replaces the entry; undoing the first start leaves it.
    auto second = register_screen(meta("tab-1"), 120, 40);
    EXPECT_EQ(get("tab-1"), second);
    remove_if_same("tab-1", first);
    EXPECT_EQ(get("tab-1"), second);
    {
        std::lock_guard lock(first->mutex);  // whoever holds a replaced entry may still feed it
        append_output(*first, "late");
        EXPECT_EQ(first->recent, "late");
    }
    remove_if_same("tab-1", second);
    EXPECT_EQ(get("tab-1"), nullptr);

    auto third = register_screen(meta("tab-1"), 80, 24);
    auto other = register_screen(meta("tab-2"), 80, 24);
    EXPECT_EQ(get("tab-1"), third);
    remove("tab-1");
    remove("never-registered");
    EXPECT_EQ(get("tab-1"), nullptr);
    EXPECT_EQ(get("tab-2"), other);
    remove("tab-2");
}

TEST(ScreenRegistry, ResizeSetsBothDimensionsAtLeastOne) {
    auto entry = register_screen(meta("size"), 80, 24);
    std::lock_guard lock(entry->mutex);
    EXPECT_EQ(entry->screen->cols(), 80);
    EXPECT_EQ(entry->screen->rows(), 24);
    resize(*entry, 0, 50);
    EXPECT_EQ(entry->screen->cols(), 1);
    EXPECT_EQ(entry->screen->rows(), 50);
    resize(*entry, 200, 0);
    EXPECT_EQ(entry->screen->cols(), 200);
    EXPECT_EQ(entry->screen->rows(), 1);
    remove("size");
}

}  // namespace
}  // namespace klv::terminal::screen
