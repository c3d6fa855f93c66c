// Recording files as other programs read them: every part is accepted by the real
// `asciinema cat`, whose output is exactly the recorded output, and python3's json reads each
// line back to the values the writer was given, times as the same doubles.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recording/format.hpp"
#include "recording/read_back.hpp"
#include "recording/recorder.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::session_recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::nanoseconds;

std::vector<fs::path> casts_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".cast") out.push_back(e.path());
    return out;
}

RecordingMeta meta() {
    return {.session_id = "term-1", .kind = "ssh", .server_id = "srv-1", .server_name = "web01"};
}

class Readers : public ::testing::Test {
  protected:
    void SetUp() override { redaction::testing::reset(); }
    void TearDown() override {
        testing::set_part_limit(0);
        redaction::testing::reset();
    }
    // The parts of the one recording in the folder, in part order.
    std::vector<fs::path> parts() {
        auto all = casts_in(folder);
        std::vector<fs::path> ordered(all.size());
        for (const auto& p : all) {
            const auto text = test::read_file(p);
            const auto head = json::parse(text.substr(0, text.find('\n')));
            const auto n = head["x_kelvantrim"]["part"].get<std::size_t>();
            EXPECT_GE(n, 1u);
            EXPECT_LE(n, all.size());
            if (n >= 1 && n <= all.size()) ordered[n - 1] = p;
        }
        return ordered;
    }

    test::TempDir dir;
    fs::path folder = dir / "recordings";
};

TEST_F(Readers, EventsReadBackAsTheValuesTheWriterWasGiven) {
    struct Event {
        long long ns;
        char code;
        std::string data;
    };
    const std::vector<Event> events = {
        {0, 'o', "$ "},
        {400, 'o', "below half a microsecond"},
        {500, 'o', "a half rounds up"},
        {3'000, 'o', "\x1b[1;31mred\x1b[0m\r\n"},
        {40'000, 'r', "100x30"},
        {250'000'000, 'o', "\x1b]0;user@web01: ~\x07title"},
        {1'500'000'499, 'o', "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 line"},
        {2'000'000'000, 'o', "quote \" backslash \\ slash /"},
        {3'014'159'400, 'o', std::string("\x01\x02\x7f\t\b\f nul:") + '\0' + "end"},
        {12'000'000'000, 'm', "a marker"},
        {86'400'123'456'789, 'o', "a day later"},
        {1'000'000'000'000'000'000, 'o', "\xef\xbf\xbd after years"},
    };
    auto r = Recorder::start(folder, meta(), 80, 24);
    ASSERT_TRUE(r) << r.error().display();
    auto& rec = **r;
    for (const auto& e : events)
        ASSERT_TRUE(rec.write_event(nanoseconds(e.ns), e.code, e.data));
    ASSERT_TRUE(rec.writer->close());

    const auto got = read_back(rec.path);
    ASSERT_EQ(got.events.size(), events.size());
    std::string output;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& [t, code, data] = got.events[i];
        const auto& want = events[i];
        EXPECT_EQ(t, event_seconds(nanoseconds(want.ns))) << i;
        EXPECT_EQ(code, std::string(1, want.code)) << i;
        EXPECT_EQ(data, want.data) << i;
        if (want.code == 'o') output += want.data;
    }
    EXPECT_EQ(got.cat, output);
    EXPECT_EQ(got.header["version"], 2);
    EXPECT_EQ(got.header["width"], 80);
    EXPECT_EQ(got.header["height"], 24);
    EXPECT_EQ(got.header["title"], "web01");
    EXPECT_EQ(got.header["x_kelvantrim"]["session_id"], "term-1");
}

// Terminal output as a shell sends it: colours, titles, cursor moves, CR LF, and characters of
// two to four bytes cut anywhere between chunks.
std::vector<std::string> terminal_chunks(std::size_t count) {
    const std::string screen =
        "\x1b]0;deploy@web01: /srv\x07\x1b[01;32mdeploy@web01\x1b[00m:\x1b[01;34m/srv\x1b[00m$ "
        "ls\r\n\x1b[0m\x1b[01;34mcaf\xc3\xa9\x1b[0m  r\xc3\xa9sum\xc3\xa9.txt  \xe2\x82\xac-"
        "report  \xf0\x9f\x93\x81-box\r\n\x1b[K\x1b[2A\x1b[?2004h";
    std::vector<std::string> chunks;
    std::string all;
    for (std::size_t i = 0; i < count; ++i)
        all += screen + std::to_string(i) + "\r\n";
    // Cuts at a step that lands inside multi-byte characters and escape sequences.
    for (std::size_t at = 0, step = 37; at < all.size(); at += step, step = step % 61 + 13)
        chunks.push_back(all.substr(at, step));
    return chunks;
}

TEST_F(Readers, RealOutputReadsBackFromEveryPartOfARollover) {
    testing::set_part_limit(4096);
    const auto chunks = terminal_chunks(60);
    Slot slot(80, 24);
    {
        auto r = Recorder::start(folder, meta(), 80, 24);
        ASSERT_TRUE(r) << r.error().display();
        std::lock_guard lock(slot.recorder_lock);
        slot.recorder = std::move(*r);
        slot.sync_id(slot.recorder.get());
    }
    std::string given;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i == chunks.size() / 2) slot.set_size(132, 43);
        record_output(slot, chunks[i]);
        given += chunks[i];
    }
    ASSERT_TRUE(finish_slot(slot));

    const auto files = parts();
    ASSERT_GE(files.size(), 2u);
    std::string output;
    for (std::size_t n = 0; n < files.size(); ++n) {
        const auto got = read_back(files[n]);
        EXPECT_EQ(got.header["x_kelvantrim"]["part"], n + 1);
        ASSERT_FALSE(got.events.empty()) << files[n];
        double last = 0;
        std::string part_output;
        for (const auto& [t, code, data] : got.events) {
            EXPECT_GE(t, last) << files[n];
            last = t;
            if (code == "o") part_output += data;
        }
        EXPECT_EQ(got.cat, part_output) << files[n];
        const bool final_part = n + 1 == files.size();
        EXPECT_EQ(std::get<1>(got.events.back()), final_part ? "o" : "m") << files[n];
        output += got.cat;
    }
    EXPECT_EQ(output, given);
}

// One recording across the real 64 MiB part limit: the first part ends with the chunk that
// crossed it, and the two parts together hold every byte.
TEST_F(Readers, TheRealPartLimitRollsOverWithNothingLost) {
    Slot slot(80, 24);
    {
        auto r = Recorder::start(folder, meta(), 80, 24);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ((*r)->limit, kPartLimit);
        std::lock_guard lock(slot.recorder_lock);
        slot.recorder = std::move(*r);
        slot.sync_id(slot.recorder.get());
    }
    const std::string first_id = *slot.current_id();
    // Lines of plain text and colour sequences in 32 KiB chunks; each becomes one event.
    std::string line;
    for (int i = 0; line.size() < 32 * 1024 - 200; ++i)
        line += "\x1b[32m" + std::to_string(i) + "\x1b[0m caf\xc3\xa9 \r\n";
    std::string given;
    const std::size_t total = kPartLimit + kPartLimit / 8;
    std::size_t chunks = 0;
    while (given.size() < total) {
        const std::string chunk = line + std::to_string(chunks++) + "\r\n";
        record_output(slot, chunk);
        given += chunk;
    }
    ASSERT_TRUE(finish_slot(slot));

    const auto files = parts();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], recording_path(folder, first_id));
    const auto first_size = fs::file_size(files[0]);
    const auto one = read_back(files[0]);
    ASSERT_GE(one.events.size(), 2u);
    // The part reached the limit only with its last output event, after which came the marker.
    const auto& [t_out, code_out, last_out] = one.events[one.events.size() - 2];
    const auto& [t_marker, code_marker, marker] = one.events.back();
    EXPECT_EQ(code_out, "o");
    EXPECT_EQ(code_marker, "m");
    EXPECT_EQ(marker, kContinuedMarker);
    EXPECT_EQ(t_marker, t_out);
    const auto tail =
        event_line(t_out, 'o', last_out).size() + event_line(t_marker, 'm', marker).size();
    EXPECT_GE(first_size - event_line(t_marker, 'm', marker).size(), kPartLimit);
    EXPECT_LT(first_size - tail, kPartLimit);

    const auto two = read_back(files[1]);
    EXPECT_EQ(two.header["x_kelvantrim"]["part"], 2);
    EXPECT_EQ(two.header["title"], "web01 (part 2)");
    EXPECT_TRUE(one.cat + two.cat == given)
        << one.cat.size() << " + " << two.cat.size() << " bytes of " << given.size();
}

}  // namespace
}  // namespace klv::session_recording
