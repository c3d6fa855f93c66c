#include "recording/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::session_recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads every line of a cast file back with python3's json module: each line parses, the
// header is written compactly in its member order, and each event is [time, code, data] with a
// non-empty string data and times that never decrease.
constexpr const char* kCheckCast = R"PY(
import json, sys
lines = open(sys.argv[1], encoding="utf-8", newline="").read().split("\n")
assert lines[-1] == "", "the file ends with a line feed"
head = json.loads(lines[0])
assert json.dumps(head, separators=(",", ":"), ensure_ascii=False) == lines[0], lines[0]
assert list(head) == ["version", "width", "height", "timestamp", "title", "env", "x_kelvantrim"]
last = 0.0
for line in lines[1:-1]:
    ev = json.loads(line)
    assert isinstance(ev, list) and len(ev) == 3, line
    assert ev[1] in ("o", "r", "m") and isinstance(ev[2], str) and ev[2], line
    assert ev[0] >= last, line
    last = ev[0]
)PY";

void expect_python_reads(const fs::path& cast) {
    const auto r = test::run_process({KLV_TEST_PYTHON, "-c", kCheckCast, cast.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<fs::path> casts_in(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".cast") out.push_back(e.path());
    return out;
}

TEST(EscapeRecogniser, ReturnsTheFinalCharacterOfControlSequencesOnly) {
    struct Case {
        const char* name;
        std::u32string input;
        std::u32string finals;  // what step returned, in order
        bool ground_after;
    };
    const Case cases[] = {
        {"a colour sequence", U"\x1b[1;31mx", U"m", true},
        {"a cursor move then text", U"\x1b[2Ax\x1b[K", U"AK", true},
        {"a title ended by BEL", U"\x1b]0;t[m\x07", U"", true},
        {"a title ended by ESC backslash", U"\x1b]0;t\x1b\\", U"", true},
        {"ESC inside a title that is not a terminator", U"\x1b]0;\x1bxm", U"", false},
        {"a charset choice", U"\x1b(Bm", U"", true},
        {"a lone escape then text",
         U"\x1b"
         U"7m",
         U"", true},
        {"an unfinished sequence", U"\x1b[12;", U"", false},
    };
    for (const auto& c : cases) {
        Escape e;
        std::u32string finals;
        for (const char32_t ch : c.input)
            if (const auto f = e.step(ch)) finals.push_back(*f);
        EXPECT_EQ(finals, c.finals) << c.name;
        EXPECT_EQ(e.state() == Escape::State::kGround, c.ground_after) << c.name;
    }
}

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override { redaction::testing::reset(); }
    void TearDown() override {
        testing::set_part_limit(0);
        redaction::testing::reset();
    }
    static RecordingMeta ssh_meta() {
        return {.session_id = "term-7",
                .kind = "ssh",
                .server_id = "srv-1",
                .server_name = "db01",
                .environment = "production"};
    }
    void start(Slot& slot, std::uint16_t columns = 80, std::uint16_t rows = 24) {
        auto r = Recorder::start(folder, ssh_meta(), columns, rows);
        ASSERT_TRUE(r) << r.error().display();
        std::lock_guard lock(slot.recorder_lock);
        slot.recorder = std::move(*r);
        slot.sync_id(slot.recorder.get());
    }
    // Records the chunks in one session and returns the data of its "o" events.
    std::vector<std::string> record(const std::vector<std::string>& chunks) {
        Slot slot(80, 24);
        start(slot);
        for (const auto& c : chunks)
            record_output(slot, c);
        const auto finished = finish_slot(slot);
        std::vector<std::string> out;
        if (!finished || !finished->kept) return out;
        const auto lines = lines_of(recording_path(folder, finished->id));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto ev = json::parse(lines[i]);
            if (ev[1] == "o") out.push_back(ev[2].get<std::string>());
        }
        return out;
    }

    test::TempDir dir;
    fs::path folder = dir / "data/recordings";
};

TEST_F(RecorderTest, WritesARealFileThatReadsBack) {
    Slot slot(0, 0);
    start(slot, 0, 0);
    const auto id = slot.current_id();
    ASSERT_TRUE(id);
    const fs::path cast = recording_path(folder, *id);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(cast).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    record_output(slot, "$ ls\r\n");
    slot.set_size(100, 30);
    record_output(slot, "a\x1b[0m\"\n");
    slot.set_size(120, 40);  // no output follows: never written
    const auto finished = finish_slot(slot);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->id, *id);
    EXPECT_TRUE(finished->kept);
    EXPECT_FALSE(slot.current_id());

    expect_python_reads(cast);
    const auto lines = lines_of(cast);
    ASSERT_EQ(lines.size(), 4u);
    const auto head = json::parse(lines[0]);
    EXPECT_EQ(head["width"], 1);
    EXPECT_EQ(head["height"], 1);
    EXPECT_EQ(head["title"], "db01");
    EXPECT_GT(head["timestamp"].get<std::int64_t>(), 1700000000);
    EXPECT_EQ(head["x_kelvantrim"],
              json::parse(R"({"session_id":"term-7","kind":"ssh","server_id":"srv-1",)"
                          R"("server_name":"db01","environment":"production","part":1})"));
    const auto first = json::parse(lines[1]), resize = json::parse(lines[2]),
               out = json::parse(lines[3]);
    EXPECT_EQ(first[1], "o");
    EXPECT_EQ(first[2], "$ ls\r\n");
    EXPECT_EQ(resize[1], "r");
    EXPECT_EQ(resize[2], "100x30");
    EXPECT_EQ(out[1], "o");
    EXPECT_NE(lines[3].find(R"("a\u001b[0m\"\n")"), std::string::npos) << lines[3];
    EXPECT_LE(resize[0].get<double>(), out[0].get<double>());
}

TEST_F(RecorderTest, ASessionWithoutOutputLeavesNoFile) {
    Slot slot(80, 24);
    start(slot);
    slot.set_size(90, 30);  // a resize is written only before output, and none follows
    const auto finished = finish_slot(slot);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->kept);
    EXPECT_TRUE(casts_in(folder).empty());
    EXPECT_FALSE(finish_slot(slot));  // nothing left to finish
}

TEST_F(RecorderTest, FiltersTheOutputOfEachChunk) {
    const std::string secret = "s3cr3t-value";
    const std::string mask(redaction::kMask);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"sudo echo is dropped up to the line end",
         {"[sudo] password for admin: ", "****", "\r\n", "ok"},
         {"[sudo] password for admin: ", "\r\n", "ok"}},
        {"a PIN prompt with trailing blanks",
         {"Enter PIN:  ", "1234", "\n"},
         {"Enter PIN:  ", "\n"}},
        {"PINE is not a PIN", {"PINE: ", "x"}, {"PINE: ", "x"}},
        {"a prompt followed by text in its chunk",
         {"Password: ok", "more"},
         {"Password: ok", "more"}},
        {"colour sequences inside the prompt word",
         {"\x1b[1;31mPass\x1b[0mword: ", "hunter2", "\r"},
         {"\x1b[1;31mPass\x1b[0mword: ", "\r"}},
        {"a title sequence before the prompt",
         {"\x1b]0;box\x07Passphrase: ", "x\ny"},
         {"\x1b]0;box\x07Passphrase: ", "\ny"}},
        {"a Cyrillic prompt in capitals",
         {"\xd0\x9f\xd0\x90\xd0\xa0\xd0\x9e\xd0\x9b\xd0\xac: ", "x\n"},
         {"\xd0\x9f\xd0\x90\xd0\xa0\xd0\x9e\xd0\x9b\xd0\xac: ", "\n"}},
        {"backspace edits the visible line", {"Passwordx\b: ", "typed\r"}, {"Passwordx\b: ", "\r"}},
        {"a character split across chunks is written once",
         {"caf\xc3", "\xa9!"},
         {"caf", "\xc3\xa9!"}},
        {"a four-byte character in three chunks",
         {"\xf0\x9f", "\x98", "\x80"},
         {"\xf0\x9f\x98\x80"}},
        {"an invalid byte becomes U+FFFD",
         {"a\xff"
          "b"},
         {"a\xef\xbf\xbd"
          "b"}},
        {"a lead byte left at the end becomes U+FFFD", {"ab\xe2\x82"}, {"ab", "\xef\xbf\xbd"}},
        {"a secret split across chunks is masked",
         {"key=s3cr", "3t-value ok"},
         {"key=", mask + " ok"}},
        {"a whole secret in one chunk", {"x s3cr3t-value y"}, {"x " + mask + " y"}},
    };
    redaction::register_secret(secret);
    for (const auto& c : cases) {
        EXPECT_EQ(record(c.chunks), c.events) << c.name;
        for (const auto& cast : casts_in(folder)) {
            EXPECT_EQ(test::read_file(cast).find("s3cr"), std::string::npos) << c.name;
            expect_python_reads(cast);
        }
    }
}

TEST_F(RecorderTest, APartAtItsLimitContinuesInANewFile) {
    testing::set_part_limit(400);
    Slot slot(80, 24);
    start(slot);
    const auto first_id = *slot.current_id();
    record_output(slot, std::string(300, 'a'));
    const auto second_id = slot.current_id();
    ASSERT_TRUE(second_id);
    EXPECT_NE(*second_id, first_id);
    slot.set_size(100, 30);
    record_output(slot, "bbb");
    const auto finished = finish_slot(slot);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->id, *second_id);

    const auto one = lines_of(recording_path(folder, first_id));
    ASSERT_EQ(one.size(), 3u);
    const auto out = json::parse(one[1]), marker = json::parse(one[2]);
    EXPECT_EQ(marker[1], "m");
    EXPECT_EQ(marker[2], "continued in the next part");
    EXPECT_EQ(marker[0], out[0]);

    const fs::path next = recording_path(folder, *second_id);
    expect_python_reads(next);
    const auto two = lines_of(next);
    ASSERT_EQ(two.size(), 3u);
    const auto head = json::parse(two[0]);
    EXPECT_EQ(head["x_kelvantrim"]["part"], 2);
    EXPECT_EQ(head["x_kelvantrim"]["session_id"], "term-7");
    EXPECT_EQ(head["title"], "db01 (part 2)");
    EXPECT_EQ(head["width"], 80);
    EXPECT_EQ(json::parse(two[1])[2], "100x30");
    EXPECT_EQ(json::parse(two[2])[2], "bbb");
    EXPECT_LT(json::parse(two[2])[0].get<double>(), 5.0);
}

TEST_F(RecorderTest, AFullDiskStopsTheRecordingWithOneWarning) {
    test::SmallTmpfs disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    folder = disk.path() / "recordings";
    Slot slot(80, 24);
    start(slot);
    const auto id = *slot.current_id();
    record_output(slot, "before\n");
    disk.fill(0);
    ::testing::internal::CaptureStderr();
    record_output(slot, std::string(100000, 'x'));
    record_output(slot, "after\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stopped recording " + id + " after a write failure"), std::string::npos)
        << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_EQ(err.find("stopped recording", err.find("stopped recording") + 1), std::string::npos)
        << "one warning only: " << err;
    EXPECT_FALSE(slot.current_id());
    EXPECT_FALSE(finish_slot(slot));
    disk.release();
    const std::string kept = test::read_file(recording_path(folder, id));
    EXPECT_NE(kept.find("before"), std::string::npos);
    EXPECT_EQ(kept.find("after"), std::string::npos);
}

// A recording that cannot even write its header leaves no file behind: an empty .cast file is
// no recording, and the library would never list it.
TEST_F(RecorderTest, AStartThatCannotWriteItsHeaderLeavesNoFile) {
    test::SmallTmpfs disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    folder = disk.path() / "recordings";
    fs::create_directories(folder);
    disk.fill(0);
    auto r = Recorder::start(folder, ssh_meta(), 80, 24);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("No space left on device"), std::string::npos)
        << r.error().display();
    EXPECT_EQ(casts_in(folder), std::vector<fs::path>{});
    // With room again the next start records as usual.
    disk.release();
    Slot slot(80, 24);
    start(slot);
    EXPECT_EQ(casts_in(folder).size(), 1u);
}

TEST_F(RecorderTest, AFinishThatCannotWriteKeepsTheFileWithAWarning) {
    test::SmallTmpfs disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    folder = disk.path() / "recordings";
    // The beginning of a long secret is held back until the session ends, so the last event is
    // larger than the room left in the file's page.
    const std::string secret(20000, 'k');
    redaction::register_secret(secret);
    Slot slot(80, 24);
    start(slot);
    const auto id = *slot.current_id();
    record_output(slot, "before\n" + secret.substr(0, secret.size() - 1));
    disk.fill(0);
    ::testing::internal::CaptureStderr();
    const auto finished = finish_slot(slot);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->id, id);
    EXPECT_TRUE(finished->kept);
    EXPECT_NE(err.find("could not finish recording " + id), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(recording_path(folder, id)));
}

TEST_F(RecorderTest, AFolderThatCannotBeCreatedRefusesTheStart) {
    test::write_file(dir / "data", "a file where the folder should be");
    auto r = Recorder::start(folder, ssh_meta(), 80, 24);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("could not create"), std::string::npos)
        << r.error().display();
}

}  // namespace
}  // namespace klv::session_recording
