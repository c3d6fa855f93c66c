#include "recording/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace klv::session_recording {
namespace {

using std::chrono::nanoseconds;

TEST(EventTimes, AreMicrosecondsInTheShortestForm) {
    struct Case {
        long long ns;
        const char* text;
    };
    const Case cases[] = {
        {0, "0.0"},
        {-5'000, "0.0"},  // a clock step backwards never gives a negative time
        {400, "0.0"},     // below half a microsecond
        {500, "1e-6"},    // a half rounds away from zero
        {7'000, "7e-6"},
        {9'000, "9e-6"},
        {10'000, "0.00001"},
        {70'000, "0.00007"},
        {250'000'000, "0.25"},
        {1'500'000'000, "1.5"},
        {2'000'000'000, "2.0"},
        {12'000'000'000, "12.0"},
        {3'014'159'400, "3.014159"},
        {1'000'000'000'000'000'000, "1000000000.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_time(event_seconds(nanoseconds(c.ns))), c.text) << c.ns << " ns";
}

TEST(JsonStrings, EscapeQuotesBackslashesAndControlsOnly) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"a\x1b[0m\"", R"("a\u001b[0m\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"del\x7f caf\xc3\xa9 \xe2\x82\xac /", "\"del\x7f caf\xc3\xa9 \xe2\x82\xac /\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

TEST(Titles, NameTheServerOrShellWithoutControlsCutTo120Characters) {
    const std::string long_name(130, 'n');
    // 125 two-byte characters: the cut counts characters, not bytes.
    std::string wide;
    for (int i = 0; i < 125; ++i)
        wide += "\xc3\xa9";
    const std::string wide_cut = wide.substr(0, 240);
    struct Case {
        std::optional<std::string> server_name;
        std::optional<std::string> shell;
        std::uint32_t part;
        std::string title;
    };
    const Case cases[] = {
        {long_name, std::nullopt, 1, std::string(120, 'n')},
        {long_name, std::nullopt, 3, std::string(120, 'n') + " (part 3)"},
        {wide, std::nullopt, 1, wide_cut},
        {"db\t01\x1b prod\xc2\x9b", std::nullopt, 1, "db01 prod"},
        {std::nullopt, std::nullopt, 1, "Local shell"},
        {std::nullopt, "zsh", 1, "Local shell (zsh)"},
        {std::nullopt, "zsh", 2, "Local shell (zsh) (part 2)"},
    };
    for (const auto& c : cases) {
        RecordingMeta meta{.session_id = "s", .kind = c.server_name ? "ssh" : "local"};
        meta.server_name = c.server_name;
        meta.shell = c.shell;
        meta.part = c.part;
        EXPECT_EQ(title_of(meta), c.title);
    }
}

TEST(HeaderLine, HoldsTheMembersInOrderAndOnlyThoseOfTheKind) {
    const RecordingMeta ssh{.session_id = "term-1",
                            .kind = "ssh",
                            .server_id = "srv-9",
                            .server_name = "web \"a\"",
                            .environment = "",
                            .part = 2};
    EXPECT_EQ(header_line(ssh, 132, 43, 1700000000),
              R"J({"version":2,"width":132,"height":43,"timestamp":1700000000,)J"
              R"J("title":"web \"a\" (part 2)","env":{"TERM":"xterm-256color"},)J"
              R"J("x_kelvantrim":{"session_id":"term-1","kind":"ssh","server_id":"srv-9",)J"
              R"J("server_name":"web \"a\"","environment":"","part":2}})J"
              "\n");
    const RecordingMeta local{.session_id = "t", .kind = "local", .shell = "zsh"};
    EXPECT_EQ(header_line(local, 80, 24, 0),
              R"J({"version":2,"width":80,"height":24,"timestamp":0,"title":"Local shell (zsh)",)J"
              R"J("env":{"TERM":"xterm-256color"},)J"
              R"J("x_kelvantrim":{"session_id":"t","kind":"local","shell":"zsh","part":1}})J"
              "\n");
}

TEST(EventLine, IsACompactArrayOfTimeCodeAndData) {
    EXPECT_EQ(event_line(1.5, 'o', "a\x1b[0m\""), "[1.5,\"o\",\"a\\u001b[0m\\\"\"]\n");
    EXPECT_EQ(event_line(0.0, 'r', "100x30"), "[0.0,\"r\",\"100x30\"]\n");
}

}  // namespace
}  // namespace klv::session_recording
