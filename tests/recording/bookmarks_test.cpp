// Bookmarks beside a recording: the note and position rules, the cap of 100, the order, the file
// going with the last bookmark, concurrent adds, files that do not hold a list, and a write that
// fails after its temporary file was made.
#include "recording/bookmarks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "recording/library.hpp"
#include "store/redaction/redaction.hpp"
#include "support/temp_dir.hpp"

namespace klv::session_recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kId = "3f2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kHeader = R"({"version":2,"width":80,"height":24,"timestamp":1740821400})";

class Bookmarks : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        fs::create_directories(folder);
        test::write_file(recording_path(folder, kId), std::string(kHeader) + "\n", 0600);
    }
    void TearDown() override { redaction::testing::reset(); }
    std::vector<Bookmark> stored() { return bookmarks(folder, kId).value(); }

    test::TempDir dir;
    fs::path folder = dir / "recordings";
};

TEST_F(Bookmarks, NotesAndPositionsFollowTheRules) {
    redaction::register_secret("zq7-secret-42");
    const std::string mask(redaction::kMask);
    const std::string e_acute = "\xc3\xa9";
    std::string five_hundred_wide;
    for (int i = 0; i < 500; ++i)
        five_hundred_wide += e_acute;
    struct Case {
        const char* name;
        std::string note;
        std::uint64_t at_ms;
        std::optional<std::string> stored;  // none: refused with `refusal`
        std::string refusal = {};
    };
    const Case cases[] = {
        {"500 characters after trimming", "  \t" + std::string(500, 'n') + " \n", 0,
         std::string(500, 'n')},
        {"501 characters", std::string(501, 'n'), 0, std::nullopt,
         "a bookmark note can be at most 500 characters"},
        {"500 two-byte characters", five_hundred_wide, 0, five_hundred_wide},
        {"controls become spaces",
         "a\tb\nc\x1b"
         "d\xc2\x85"
         "e",
         0, "a b c d e"},
        {"only white space", " \t\r\n ", 0, ""},
        {"a masked note counts with its mask", "see zq7-secret-42", 0, "see " + mask},
        {"504 characters that are 497 masked", std::string(490, 'n') + " zq7-secret-42", 0,
         std::string(490, 'n') + " " + mask},
        {"502 characters masked", std::string(495, 'n') + " zq7-secret-42", 0, std::nullopt,
         "a bookmark note can be at most 500 characters"},
        {"the last position", "end", 31622400000, "end"},
        {"past the last position", "end", 31622400001, std::nullopt,
         "the bookmark is past the end of the recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = add_bookmark(folder, kId, c.at_ms, c.note);
        ASSERT_EQ(added.has_value(), c.stored.has_value());
        if (!c.stored) {
            EXPECT_EQ(kind_of(added.error()), ErrorKind::invalid_input);
            EXPECT_EQ(added.error().message(), c.refusal);
            continue;
        }
        const Bookmark& b = added->back();
        EXPECT_EQ(b.note, *c.stored);
        EXPECT_EQ(b.at_ms, c.at_ms);
        EXPECT_TRUE(valid_id(b.id));
        EXPECT_EQ(b.created_at.size(), 20u);
        EXPECT_EQ(b.created_at.back(), 'Z');
        ASSERT_TRUE(remove_bookmark(folder, kId, b.id));
    }
    EXPECT_FALSE(fs::exists(bookmarks_path(folder, kId)));
}

TEST_F(Bookmarks, AHundredAtMostInPositionOrderAndTheLastRemovedTakesTheFile) {
    for (std::uint64_t i = 0; i < 99; ++i)
        ASSERT_TRUE(add_bookmark(folder, kId, (i * 37) % 1000, "n" + std::to_string(i)));
    auto hundred = add_bookmark(folder, kId, 37, "same position, added last");
    ASSERT_TRUE(hundred);
    EXPECT_EQ(hundred->size(), 100u);
    auto refused = add_bookmark(folder, kId, 1, "one more");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "a recording can have at most 100 bookmarks");
    const auto list = stored();
    EXPECT_EQ(list, *hundred);
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_LE(list[i - 1].at_ms, list[i].at_ms);
    // Equal positions stay in the order they were added.
    std::vector<std::string> at_37;
    for (const auto& b : list)
        if (b.at_ms == 37) at_37.push_back(b.note);
    EXPECT_EQ(at_37, (std::vector<std::string>{"n1", "same position, added last"}));
    struct stat st {};
    ASSERT_EQ(::stat(bookmarks_path(folder, kId).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (const auto& b : list)
        ASSERT_TRUE(remove_bookmark(folder, kId, b.id));
    EXPECT_FALSE(fs::exists(bookmarks_path(folder, kId)));
    EXPECT_TRUE(summary(folder, kId, {}).value().bookmarks.empty());
    auto gone = remove_bookmark(folder, kId, list[0].id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(kind_of(gone.error()), ErrorKind::not_found);
}

TEST_F(Bookmarks, EightThreadsAddingAtOnceKeepEveryBookmark) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                EXPECT_TRUE(add_bookmark(folder, kId, static_cast<std::uint64_t>(i),
                                         std::to_string(t) + "-" + std::to_string(i)));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(stored().size(), 80u);
}

TEST_F(Bookmarks, AMissingRecordingAndFilesThatHoldNoList) {
    const std::string other = "4f2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
    auto added = add_bookmark(folder, other, 0, "x");
    ASSERT_FALSE(added);
    EXPECT_EQ(kind_of(added.error()), ErrorKind::not_found);
    EXPECT_EQ(kind_of(add_bookmark(folder, "NOT-AN-ID", 0, "x").error()), ErrorKind::not_found);

    // Extra keys are read past.
    test::write_file(bookmarks_path(folder, kId),
                     R"([{"id":"b","at_ms":5,"note":"n","created_at":"t","colour":"red"}])");
    EXPECT_EQ(stored().size(), 1u);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case broken[] = {
        {"an object", R"({"id":"b"})"},
        {"a missing key", R"([{"id":"b","at_ms":5,"note":"n"}])"},
        {"a key twice", R"([{"id":"b","id":"c","at_ms":5,"note":"n","created_at":"t"}])"},
        {"not UTF-8", "[\"\xff\"]"}};
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        test::write_file(bookmarks_path(folder, kId), c.text);
        auto add = add_bookmark(folder, kId, 0, "x");
        auto remove = remove_bookmark(folder, kId, "b");
        ASSERT_FALSE(add);
        ASSERT_FALSE(remove);
        EXPECT_EQ(kind_of(add.error()), ErrorKind::invalid_data);
        EXPECT_EQ(kind_of(remove.error()), ErrorKind::invalid_data);
        EXPECT_EQ(test::read_file(bookmarks_path(folder, kId)), c.text);
        auto s = summary(folder, kId, {});
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->bookmarks.empty());
    }
}

TEST_F(Bookmarks, AWriteThatFailsAfterItsTemporaryFileLeavesTheListAsItWas) {
    test::SmallTmpfs disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    folder = disk.path() / "recordings";
    fs::create_directories(folder);
    test::write_file(recording_path(folder, kId), std::string(kHeader) + "\n", 0600);
    ASSERT_TRUE(add_bookmark(folder, kId, 1, "kept"));
    const std::string before = test::read_file(bookmarks_path(folder, kId));
    disk.fill(0);
    auto added = add_bookmark(folder, kId, 2, std::string(400, 'n'));
    disk.release();
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().display().find("No space left on device"), std::string::npos)
        << added.error().display();
    EXPECT_EQ(test::read_file(bookmarks_path(folder, kId)), before);
    EXPECT_FALSE(fs::exists(folder / (std::string(kId) + ".bookmarks.json.tmp")));
    // A temporary file left by a crash is replaced by the next write.
    test::write_file(folder / (std::string(kId) + ".bookmarks.json.tmp"), "junk");
    ASSERT_TRUE(add_bookmark(folder, kId, 2, "next"));
    EXPECT_EQ(stored().size(), 2u);
}

}  // namespace
}  // namespace klv::session_recording
