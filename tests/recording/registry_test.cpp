#include "recording/registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/format.hpp"
#include "recording/recorder.hpp"
#include "recording/retention.hpp"
#include "store/redaction/redaction.hpp"
#include "support/temp_dir.hpp"

namespace klv::session_recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kNoCap = std::uint64_t{1} << 40;

// Recording ids of the file names in the tables below.
const std::string kA = "0a8e2f4c-1b6d-4c3e-9f70-5d2a1b3c4d5e";
const std::string kB = "1b9f3a5d-2c7e-4d4f-8a81-6e3b2c4d5e6f";
const std::string kC = "2ca04b6e-3d8f-4e50-9b92-7f4c3d5e6f70";

TEST(RecordingId, OnlyTheCanonicalSpellingIsAnId) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {kA, true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"0A8E2F4C-1B6D-4C3E-9F70-5D2A1B3C4D5E", false},
        {"0a8e2f4c1b6d4c3e9f705d2a1b3c4d5e", false},
        {"{0a8e2f4c-1b6d-4c3e-9f70-5d2a1b3c4d5e}", false},
        {"urn:uuid:0a8e2f4c-1b6d-4c3e-9f70-5d2a1b3c4d5e", false},
        {"0a8e2f4c-1b6d-4c3e-9f70-5d2a1b3c4d5", false},
        {"0a8e2f4c-1b6d-4c3e-9f70-5d2a1b3c4d5e0", false},
        {"0a8e2f4c-1b6d-4c3e-9f70_5d2a1b3c4d5e", false},
        {"0a8e2f4g-1b6d-4c3e-9f70-5d2a1b3c4d5e", false},
        {"../../../../etc/passwd-aaaaaaaaaaaaaaa", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_id(c.text), c.valid) << c.text;
}

// A file of `size` bytes (sparse) whose modification time is `modified`.
void make_file(const fs::path& path, std::uint64_t size, WallClock::time_point modified) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
    const timespec times[2] = {
        {static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)},
        {static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

class Retention : public ::testing::Test {
  protected:
    // Whole seconds, so that an age of exactly N days is exactly representable.
    const WallClock::time_point now = std::chrono::floor<std::chrono::seconds>(WallClock::now());
    test::TempDir dir;
    const fs::path folder = dir / "recordings";
};

TEST_F(Retention, PruneKeepsWhatTheLimitsAllowAndNothingElseIsTouched) {
    constexpr auto kDay = std::chrono::seconds(86400);
    struct File {
        std::string name;
        std::chrono::nanoseconds age;  // negative: modified in the future
        std::uint64_t size = 1;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::uint32_t days;
        std::uint64_t cap;
        std::set<std::string> active;
        std::size_t deleted;
        std::set<std::string> left;
    };
    const std::string a = kA + ".cast", b = kB + ".cast", c = kC + ".cast";
    const std::vector<Case> cases = {
        {"an age of exactly the retention is kept, a nanosecond more is not",
         {{a, 30 * kDay}, {b, 30 * kDay + 1ns}},
         30,
         kNoCap,
         {},
         1,
         {a}},
        {"an old recording being written is kept",
         {{a, 31 * kDay}, {b, 31 * kDay}},
         30,
         kNoCap,
         {kB},
         1,
         {b}},
        {"a time in the future never ages",
         {{a, -std::chrono::nanoseconds(1h)}},
         1,
         kNoCap,
         {},
         0,
         {a}},
        {"over the cap the oldest go first until the total fits",
         {{b, 2h, 40 * kMiB}, {a, 3h, 40 * kMiB}, {c, 1h, 40 * kMiB}},
         30,
         64 * kMiB,
         {},
         2,
         {c}},
        {"the size pass passes over an active recording and may end above the cap",
         {{a, 3h, 80 * kMiB}, {b, 2h, 10 * kMiB}},
         30,
         64 * kMiB,
         {kA},
         1,
         {a}},
        {"a recording's bookmarks go with it",
         {{a, 40 * kDay},
          {kA + ".bookmarks.json", 40 * kDay},
          {b, 1h},
          {kB + ".bookmarks.json", 40 * kDay}},
         30,
         kNoCap,
         {},
         1,
         {b, kB + ".bookmarks.json"}},
        {"files that are not recordings are neither counted nor deleted",
         {{"notes.txt", 400 * kDay, 100 * kMiB},
          {"ABC.cast", 400 * kDay, 100 * kMiB},
          {"0A8E2F4C-1B6D-4C3E-9F70-5D2A1B3C4D5E.cast", 400 * kDay, 100 * kMiB},
          {kC + ".cast.tmp", 400 * kDay, 100 * kMiB},
          {a, 1h, kMiB}},
         30,
         64 * kMiB,
         {},
         0,
         {"notes.txt", "ABC.cast", "0A8E2F4C-1B6D-4C3E-9F70-5D2A1B3C4D5E.cast", kC + ".cast.tmp",
          a}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& f : k.files)
            make_file(folder / f.name, f.size, now - f.age);
        auto pruned = prune(folder, k.cap, k.days, k.active, now);
        ASSERT_TRUE(pruned) << pruned.error().display();
        EXPECT_EQ(*pruned, k.deleted);
        EXPECT_EQ(names_in(folder), k.left);
    }
}

TEST_F(Retention, LinksAndFoldersNamedLikeRecordingsAreNotRecordings) {
    fs::create_directories(folder);
    const fs::path outside = dir / "outside.cast";
    make_file(outside, 100 * kMiB, now - std::chrono::hours(24 * 400));
    fs::create_symlink(outside, folder / (kA + ".cast"));
    fs::create_directory(folder / (kB + ".cast"));
    make_file(folder / (kC + ".cast"), 5, now - std::chrono::hours(1));

    auto listed = stored_files(folder);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, kC);
    EXPECT_EQ((*listed)[0].path, folder / (kC + ".cast"));
    EXPECT_EQ((*listed)[0].size, 5u);
    EXPECT_EQ((*listed)[0].modified, now - std::chrono::hours(1));

    auto pruned = prune(folder, 1, 1, {}, now);
    ASSERT_TRUE(pruned) << pruned.error().display();
    EXPECT_EQ(*pruned, 1u);  // only the real recording, over the 1-byte cap
    EXPECT_TRUE(fs::is_symlink(folder / (kA + ".cast")));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(folder / (kB + ".cast")));
}

TEST_F(Retention, AMissingFolderHoldsNothingAndAnUnreadableOneIsAnError) {
    auto listed = stored_files(folder);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    auto pruned = prune(folder, 0, 1, {}, now);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, 0u);

    test::write_file(folder, "not a folder");
    EXPECT_FALSE(stored_files(folder));
    EXPECT_FALSE(prune(folder, 0, 1, {}, now));
}

TEST_F(Retention, RemoveFilesNeedsTheRecordingItself) {
    fs::create_directories(folder);
    const fs::path cast = recording_path(folder, kA);
    const fs::path bookmarks = folder / (kA + ".bookmarks.json");

    test::write_file(bookmarks, "[]");
    auto missing = remove_files(cast);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_TRUE(fs::exists(bookmarks));

    test::write_file(cast, "{}\n");
    ASSERT_TRUE(remove_files(cast));
    EXPECT_TRUE(names_in(folder).empty());

    test::write_file(cast, "{}\n");  // no bookmarks file: still a success
    ASSERT_TRUE(remove_files(cast));
    EXPECT_TRUE(names_in(folder).empty());
}

class Registry : public ::testing::Test {
  protected:
    void SetUp() override { redaction::testing::reset(); }
    void TearDown() override {
        testing::set_retention_clock(std::nullopt);
        redaction::testing::reset();
    }
    static RecordingMeta meta(const std::string& session, std::optional<std::string> server) {
        RecordingMeta m{.session_id = session, .kind = server ? "ssh" : "local"};
        if (server) {
            m.server_id = server;
            m.server_name = "web-" + *server;
            m.environment = "";
        }
        return m;
    }
    std::shared_ptr<Slot> attach(const std::string& session,
                                 std::optional<std::string> server = "srv-1") {
        auto slot = std::make_shared<Slot>(100, 30);
        EXPECT_TRUE(recordings.attach(session, meta(session, std::move(server)), slot));
        return slot;
    }
    std::string start(const std::string& session) {
        auto id = recordings.start(session, kNoCap, 30);
        EXPECT_TRUE(id) << id.error().display();
        return id ? *id : std::string();
    }
    std::vector<std::string> lines(const std::string& id) {
        std::ifstream in(recording_path(recordings.folder(), id));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    test::TempDir dir;
    SessionRecordings recordings{dir / "data" / "recordings"};
};

TEST_F(Registry, AttachesEachIdOnceAndTellsWhatItHolds) {
    auto ssh = attach("term-b");
    auto local = attach("term-a", std::nullopt);
    EXPECT_FALSE(
        recordings.attach("term-b", meta("term-b", "srv-9"), std::make_shared<Slot>(1, 1)));
    EXPECT_EQ(recordings.entry("term-b")->slot, ssh);  // the first attachment stays
    EXPECT_EQ(recordings.entry("term-b")->meta.server_id, "srv-1");

    EXPECT_EQ(recordings.ids(), (std::vector<std::string>{"term-a", "term-b"}));
    EXPECT_TRUE(recordings.is_attached("term-a"));
    EXPECT_FALSE(recordings.is_attached("term-c"));
    EXPECT_EQ(recordings.server_id("term-b"), "srv-1");
    EXPECT_EQ(recordings.server_id("term-a"), std::nullopt);  // a local shell
    EXPECT_EQ(recordings.server_id("term-c"), std::nullopt);
    EXPECT_EQ(recordings.recording_id("term-b"), std::nullopt);
    EXPECT_FALSE(recordings.entry("term-c"));

    EXPECT_EQ(recordings.remove("term-a"), local);
    EXPECT_EQ(recordings.remove("term-a"), nullptr);
    EXPECT_EQ(recordings.take_all(), (std::vector<std::shared_ptr<Slot>>{ssh}));
    EXPECT_TRUE(recordings.ids().empty());
}

TEST_F(Registry, StartingTwiceReturnsTheRunningRecording) {
    auto slot = attach("term-1");
    const std::string id = start("term-1");
    ASSERT_TRUE(valid_id(id));
    EXPECT_EQ(recordings.recording_id("term-1"), id);
    EXPECT_EQ(start("term-1"), id);
    EXPECT_EQ(names_in(recordings.folder()), (std::set<std::string>{id + ".cast"}));
    EXPECT_EQ(fs::status(recordings.folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    record_output(*slot, "hello\r\n");
    const auto header = json::parse(lines(id).at(0));  // one header, the slot's size
    EXPECT_EQ(header["width"], 100);
    EXPECT_EQ(header["height"], 30);
    EXPECT_EQ(header["x_kelvantrim"]["session_id"], "term-1");
    EXPECT_EQ(lines(id).size(), 2u);

    const auto stopped = recordings.stop("term-1");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->id, id);
    EXPECT_TRUE(stopped->kept);
    EXPECT_EQ(recordings.recording_id("term-1"), std::nullopt);
    EXPECT_TRUE(recordings.is_attached("term-1"));  // the entry stays
    EXPECT_FALSE(recordings.stop("term-1"));        // nothing records any more

    // A new start is a new recording from part 1.
    const std::string again = start("term-1");
    EXPECT_NE(again, id);
    EXPECT_EQ(json::parse(lines(again).at(0))["x_kelvantrim"]["part"], 1);
    const auto empty = recordings.stop("term-1");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->kept);  // no output: no file
    EXPECT_EQ(names_in(recordings.folder()), (std::set<std::string>{id + ".cast"}));
}

TEST_F(Registry, StartsAtOnceFromManyThreadsMakeOneRecording) {
    attach("term-1");
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back([&] { id = recordings.start("term-1", kNoCap, 30).value_or(""); });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(valid_id(ids[0]));
    for (const auto& id : ids)
        EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(names_in(recordings.folder()), (std::set<std::string>{ids[0] + ".cast"}));
}

TEST_F(Registry, AnUnknownSessionIsNotFound) {
    auto started = recordings.start("term-gone", kNoCap, 30);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "no such terminal session");
    EXPECT_TRUE(is_not_found(started.error()));
    EXPECT_FALSE(recordings.stop("term-gone"));
    EXPECT_FALSE(fs::exists(recordings.folder()));
}

TEST_F(Registry, AStartThatCannotOpenItsFileLeavesTheSlotUnrecorded) {
    auto slot = attach("term-1");
    fs::create_directories(recordings.folder().parent_path());
    test::write_file(recordings.folder(), "in the way");
    auto started = recordings.start("term-1", kNoCap, 30);
    ASSERT_FALSE(started);
    EXPECT_FALSE(is_not_found(started.error())) << started.error().display();
    EXPECT_EQ(recordings.recording_id("term-1"), std::nullopt);
    EXPECT_FALSE(slot->recorder);
    EXPECT_EQ(test::read_file(recordings.folder()), "in the way");
}

TEST_F(Registry, AFullDiskLeavesTheSessionAttachedAndNotRecording) {
    test::SmallTmpfs disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    SessionRecordings on_disk(disk.path() / "recordings");
    auto slot = std::make_shared<Slot>(80, 24);
    ASSERT_TRUE(on_disk.attach("term-1", meta("term-1", "srv-1"), slot));
    auto id = on_disk.start("term-1", kNoCap, 30);
    ASSERT_TRUE(id) << id.error().display();
    disk.fill(0);
    ::testing::internal::CaptureStderr();
    record_output(*slot, std::string(100000, 'x'));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(on_disk.is_attached("term-1"));
    EXPECT_EQ(on_disk.recording_id("term-1"), std::nullopt);
    EXPECT_TRUE(on_disk.active_ids().empty());
    EXPECT_FALSE(on_disk.stop("term-1"));
    disk.release();
}

TEST_F(Registry, DetachLeavesANewerSessionOfTheSameId) {
    auto old_slot = attach("term-1");
    start("term-1");
    record_output(*old_slot, "old\n");
    ASSERT_EQ(recordings.remove("term-1"), old_slot);
    auto newer = attach("term-1");
    const std::string newer_id = start("term-1");

    // The old session's late end notice changes nothing.
    EXPECT_FALSE(recordings.detach_if_same("term-1", old_slot));
    EXPECT_EQ(recordings.recording_id("term-1"), newer_id);

    record_output(*newer, "new\n");
    const auto finished = recordings.detach_if_same("term-1", newer);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->id, newer_id);
    EXPECT_TRUE(finished->kept);
    EXPECT_FALSE(recordings.is_attached("term-1"));
    EXPECT_FALSE(newer->current_id());
    EXPECT_FALSE(recordings.detach_if_same("term-1", newer));
}

TEST_F(Registry, ActiveIdsAreThePartsBeingWritten) {
    attach("term-1");
    attach("term-2");
    attach("term-3", std::nullopt);
    EXPECT_TRUE(recordings.active_ids().empty());
    const std::string one = start("term-1");
    const std::string three = start("term-3");
    EXPECT_EQ(recordings.active_ids(), (std::set<std::string>{one, three}));
    (void)recordings.stop("term-1");
    EXPECT_EQ(recordings.active_ids(), (std::set<std::string>{three}));
}

TEST_F(Registry, AStartPrunesTheFolderFirstAndKeepsWhatIsBeingWritten) {
    attach("term-1");
    attach("term-2");
    const std::string running = start("term-1");
    fs::create_directories(recordings.folder());
    const auto now = std::chrono::floor<std::chrono::seconds>(WallClock::now());
    make_file(recordings.folder() / (kA + ".cast"), 10, now - std::chrono::hours(24 * 3));
    make_file(recordings.folder() / (kB + ".cast"), 10, now + std::chrono::hours(24 * 8));
    // Ten days on, the running recording is old too, but it is being written; the second file
    // is two days old then.
    testing::set_retention_clock(now + std::chrono::hours(24 * 10));

    auto second = recordings.start("term-2", kNoCap, 5);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(names_in(recordings.folder()),
              (std::set<std::string>{running + ".cast", *second + ".cast", kB + ".cast"}));
}

}  // namespace
}  // namespace klv::session_recording
