// The reading side of recordings: ids, bounds, the header and event rules, masking (also of a
// secret split across output events), the byte-exact round trip of what the recorder writes,
// summaries and listing, and files planted under a recording's name. Every text the library
// serves is read back by the real `asciinema cat` and python3's json.
#include "recording/library.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recording/read_back.hpp"
#include "recording/recorder.hpp"
#include "store/redaction/redaction.hpp"
#include "support/temp_dir.hpp"

namespace klv::session_recording {
namespace {

using nlohmann::json;

constexpr const char* kId = "3f2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kHeader =
    R"({"version":2,"width":80,"height":24,"timestamp":1740821400,"title":"web01",)"
    R"("env":{"TERM":"xterm-256color"},"x_kelvantrim":{"session_id":"term-1","kind":"ssh",)"
    R"("server_id":"srv-1","server_name":"web01","environment":"production","part":1}})";
const std::string kMask(redaction::kMask);

std::string lines(const std::vector<std::string>& all) {
    std::string out;
    for (const auto& l : all)
        out += l + "\n";
    return out;
}

class Library : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        fs::create_directories(folder);
    }
    void TearDown() override { redaction::testing::reset(); }
    fs::path write(const std::string& id, const std::string& text) {
        const fs::path p = recording_path(folder, id);
        test::write_file(p, text, 0600);
        return p;
    }
    // The served text, written out and read back by asciinema and json.
    ReadBack served(const std::string& id) {
        auto text = read_asciicast(folder, id);
        EXPECT_TRUE(text) << text.error().display();
        const fs::path out = dir / ("served-" + id + ".cast");
        test::write_file(out, text ? *text : "", 0600);
        return read_back(out);
    }

    test::TempDir dir;
    fs::path folder = dir / "recordings";
};

TEST_F(Library, OnlyTheCanonicalIdOfARegularFileOpens) {
    write(kId, lines({kHeader}));
    fs::create_directories(folder / "0a2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11.cast");
    const std::string upper = "3F2B8C1E-51A4-4A4B-9D0E-2F0A6B1C9D11";
    struct Case {
        std::string id;
        bool opens;
    };
    const Case cases[] = {{kId, true},
                          {upper, false},
                          {"3f2b8c1e51a44a4b9d0e2f0a6b1c9d11", false},
                          {std::string("{") + kId + "}", false},
                          {std::string("urn:uuid:") + kId, false},
                          {"../recordings/x", false},
                          {"0a2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11", false}};  // a folder
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto text = open_recording(folder, c.id);
        EXPECT_EQ(text.has_value(), c.opens);
        auto s = summary(folder, c.id, {});
        EXPECT_EQ(s.has_value(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(kind_of(text.error()), ErrorKind::not_found);
            EXPECT_EQ(text.error().message(), "no such recording");
            EXPECT_EQ(s.error().message(), "no such recording");
        }
    }
}

TEST_F(Library, AFifoOrALinkUnderTheNameReadsAsMissingAtOnce) {
    const std::string fifo = "1a2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
    const std::string link = "2a2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
    ASSERT_EQ(::mkfifo(recording_path(folder, fifo).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(bookmarks_path(folder, fifo).c_str(), 0600), 0);
    const fs::path target = write(kId, lines({kHeader}));
    fs::create_symlink(target, recording_path(folder, link));
    fs::create_symlink(dir / "elsewhere.json", bookmarks_path(folder, link));
    test::write_file(dir / "elsewhere.json", "[]");
    for (const auto& id : {fifo, link}) {
        SCOPED_TRACE(id);
        auto text = open_recording(folder, id);
        ASSERT_FALSE(text);
        EXPECT_EQ(kind_of(text.error()), ErrorKind::not_found);
        EXPECT_EQ(kind_of(summary(folder, id, {}).error()), ErrorKind::not_found);
        EXPECT_EQ(kind_of(bookmarks(folder, id).error()), ErrorKind::not_found);
        EXPECT_EQ(kind_of(summarize(recording_path(folder, id), id, {}).error()),
                  ErrorKind::not_found);
    }
}

TEST_F(Library, TheOpenBoundIs68MiB) {
    for (const auto& [size, opens] :
         {std::pair{std::uint64_t{71303168}, true}, std::pair{std::uint64_t{71303169}, false}}) {
        const fs::path p = write(kId, "");
        fs::resize_file(p, size);
        auto text = open_recording(folder, kId);
        ASSERT_EQ(text.has_value(), opens) << size;
        if (opens)
            EXPECT_EQ(text->size(), size);
        else
            EXPECT_EQ(text.error().message(), "the recording is too large to open");
    }
}

TEST_F(Library, HeaderRules) {
    struct Case {
        const char* name;
        std::string header;
        bool reads;
        std::string kind = "ssh";
        std::uint32_t part = 1;
        std::string started_at = "2025-03-01T09:30:00Z";
    };
    const Case cases[] = {
        {"the recorder's header", kHeader, true},
        {"version 1", R"({"version":1,"width":80,"height":24})", false},
        {"no version", R"({"width":80,"height":24})", false},
        {"a width beyond 16 bits", R"({"version":2,"width":65536,"height":24})", false},
        {"a duplicate key", R"({"version":2,"width":80,"width":81,"height":24})", false},
        {"not an object", R"([2,80,24])", false},
        {"no timestamp and no vendor object", R"({"version":2,"width":80,"height":24})", true,
         "unknown", 1, "1970-01-01T00:00:00Z"},
        {"a null vendor object and unknown keys",
         R"({"version":2,"width":80,"height":24,"timestamp":0,"x_kelvantrim":null,"idle":1})", true,
         "unknown", 1, "1970-01-01T00:00:00Z"},
        {"a vendor object without part",
         R"({"version":2,"width":80,"height":24,"timestamp":1740821400,)"
         R"("x_kelvantrim":{"session_id":"t","kind":"local"}})",
         true, "local", 1},
        {"part 3",
         R"({"version":2,"width":80,"height":24,"timestamp":1740821400,)"
         R"("x_kelvantrim":{"session_id":"t","kind":"ssh","part":3}})",
         true, "ssh", 3},
        {"a timestamp no calendar holds",
         R"({"version":2,"width":80,"height":24,"timestamp":9223372036854775807})", true, "unknown",
         1, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(kId, lines({c.header, R"([1.5,"o","x"])"}));
        auto parsed = parsed_events(*open_recording(folder, kId));
        auto s = summary(folder, kId, {});
        ASSERT_EQ(parsed.has_value(), c.reads);
        ASSERT_EQ(s.has_value(), c.reads);
        if (!c.reads) {
            EXPECT_EQ(parsed.error().message(), "not an asciicast v2 recording");
            EXPECT_EQ(kind_of(s.error()), ErrorKind::invalid_data);
            continue;
        }
        EXPECT_EQ(s->kind, c.kind);
        EXPECT_EQ(s->part, c.part);
        EXPECT_EQ(s->started_at, c.started_at);
        EXPECT_EQ(s->duration_secs, 1.5);
        if (c.kind == "unknown") {
            EXPECT_EQ(s->title, kId);
            EXPECT_EQ(records::write(*s).find(R"("session_id":null,"server_id":null)"),
                      records::write(*s).find(R"("session_id")"));
        }
    }
    EXPECT_FALSE(parsed_events(""));
}

TEST_F(Library, EventRulesKeepOnlyEventsAndTheNormalisedTextHasNothingElse) {
    const std::vector<std::string> file = {
        kHeader,
        R"([0.5,"o","a"])",
        R"([0.6,"o","b","extra"])",
        "",
        R"(  [ 0.7 , "o" , "c\u00e9\ud83d\ude00\/" ] )",
        R"([1e400,"o","huge"])",
        R"([-1,"o","negative"])",
        R"([NaN,"o","nan"])",
        R"([0.8,"o","raw)" + std::string("\x01") + R"("])",
        R"([0.9,"o",5])",
        R"(["1","o","text time"])",
        R"([01,"o","leading zero"])",
        R"([1.0,"r","100x30"])",
        "[2.5,\"o\",\"crlf\"]\r",
        R"([3,"o","trunc)",
    };
    write(kId, lines(file).substr(0, lines(file).size() - 1));  // no final line feed
    auto text = read_asciicast(folder, kId);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, lines({kHeader, R"([0.5,"o","a"])", "[0.7,\"o\",\"c\u00e9\U0001F600/\"]",
                            R"([1.0,"r","100x30"])", R"([2.5,"o","crlf"])"}));
    const auto back = served(kId);
    EXPECT_EQ(back.cat, "ac\u00e9\U0001F600/crlf");
    EXPECT_EQ(back.events.size(), 4u);
}

TEST_F(Library, HugeTimesAreServedInFull) {
    write(kId,
          lines({kHeader, R"([1e84,"o","far"])", R"([1.7976931348623157e308,"o","farthest"])"}));
    const auto back = served(kId);
    ASSERT_EQ(back.events.size(), 2u);
    EXPECT_EQ(std::get<0>(back.events[0]), 1e84);
    EXPECT_EQ(std::get<0>(back.events[1]), std::numeric_limits<double>::max());
    EXPECT_EQ(back.cat, "farfarthest");
}

TEST_F(Library, ASecretRegisteredLaterIsMaskedInOutputAndInputButNotInResizes) {
    const std::string secret = "zq7-secret-42";
    write(kId,
          lines({kHeader, R"([0.1,"o","pw zq7-secret-42 ok"])", R"([0.2,"i","zq7-secret-42\r"])",
                 R"([0.3,"r","zq7-secret-42"])", R"([0.4,"o","zq7-se"])",
                 R"([0.9,"o","cret-42 done"])", R"([1.0,"o","tail zq7-sec"])"}));
    redaction::register_secret(secret);
    auto parsed = parsed_events(*open_recording(folder, kId));
    ASSERT_TRUE(parsed);
    const std::vector<Event> want = {{0.1, "o", "pw " + kMask + " ok"},
                                     {0.2, "i", kMask + "\r"},
                                     {0.3, "r", secret},
                                     {0.4, "o", ""},
                                     {0.9, "o", kMask + " done"},
                                     {1.0, "o", "tail zq7-sec"}};
    EXPECT_EQ(parsed->events, want);
    const auto back = served(kId);
    EXPECT_EQ(back.cat.find(secret), std::string::npos) << back.cat;
    EXPECT_EQ(back.cat, "pw " + kMask + " ok" + kMask + " donetail zq7-sec");
    ASSERT_EQ(back.events.size(), 6u);
    EXPECT_EQ(std::get<0>(back.events[4]), 0.9);
}

TEST_F(Library, WhatTheRecorderWroteWithoutSecretsComesBackByteForByte) {
    Slot slot(100, 30);
    {
        std::lock_guard lock(slot.recorder_lock);
        auto r = Recorder::start(folder, {.session_id = "term-9", .kind = "local", .shell = "zsh"},
                                 100, 30);
        ASSERT_TRUE(r) << r.error().display();
        slot.recorder = std::move(*r);
        slot.sync_id(slot.recorder.get());
    }
    const std::string id = *slot.current_id();
    record_output(slot, "\x1b[1;31mred\x1b[0m \"q\" \\ caf\xc3");
    record_output(slot, "\xa9 \x01\t\r\n");
    slot.set_size(120, 40);
    record_output(slot, "\x1b]0;title\x07 after resize\n");
    ASSERT_TRUE(finish_slot(slot));
    const std::string stored = test::read_file(recording_path(folder, id));
    auto text = read_asciicast(folder, id);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, stored);
    const auto back = served(id);
    EXPECT_EQ(back.header["title"], "Local shell (zsh)");
    EXPECT_EQ(
        back.cat,
        "\x1b[1;31mred\x1b[0m \"q\" \\ caf\xc3\xa9 \x01\t\r\n\x1b]0;title\x07 after resize\n");
}

TEST_F(Library, SummariesTakeTheDurationFromTheLastWholeEventOfTheTail) {
    struct Case {
        const char* name;
        std::string body;
        double duration;
    };
    const std::string filler = R"([1.0,"o",")" + std::string(70000, 'x') + "\"]\n";
    const Case cases[] = {
        {"a header only", "", 0},
        {"an unfinished last line", "[1.25,\"o\",\"a\"]\n[2.5,\"o\",\"b", 1.25},
        {"a resize last", "[1.25,\"o\",\"a\"]\n[3.0,\"r\",\"90x20\"]\n", 3.0},
        {"a tail of 64 KiB without a whole event", filler, 0},
        {"an event after a long line", filler + "[4.0,\"o\",\"z\"]\n", 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string(kHeader) + "\n" + c.body;
        write(kId, text);
        auto s = summary(folder, kId, {kId});
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_EQ(s->duration_secs, c.duration);
        EXPECT_EQ(s->size_bytes, text.size());
        EXPECT_TRUE(s->active);
        EXPECT_EQ(s->width, 80);
        EXPECT_EQ(s->server_name, "web01");
    }
    // A first line longer than 64 KiB does not summarise.
    write(kId,
          R"({"version":2,"width":80,"height":24,"title":")" + std::string(70000, 't') + "\"}\n");
    EXPECT_FALSE(summary(folder, kId, {}));
}

TEST_F(Library, TheListIsNewestFirstWithLaterPartsFirstAndLeavesBrokenFilesOut) {
    EXPECT_EQ(list(dir / "nowhere", {}).value().size(), 0u);
    auto header = [](std::int64_t ts, int part) {
        return R"({"version":2,"width":80,"height":24,"timestamp":)" + std::to_string(ts) +
               R"(,"x_kelvantrim":{"session_id":"t","kind":"ssh","part":)" + std::to_string(part) +
               "}}\n";
    };
    const std::string a = "a0000000-0000-4000-8000-000000000001";
    const std::string b = "b0000000-0000-4000-8000-000000000002";
    const std::string c = "c0000000-0000-4000-8000-000000000003";
    const std::string d = "d0000000-0000-4000-8000-000000000004";
    write(a, header(1000, 2));
    write(b, header(2000, 1));
    write(c, header(1000, 3));
    write(d, "{\"version\":2,\n");
    test::write_file(folder / "notes.txt", "not a recording");
    auto listed = list(folder, {});
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& s : *listed)
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{b, c, a}));
}

}  // namespace
}  // namespace klv::session_recording
