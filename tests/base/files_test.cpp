// Writing a whole file in one step, on real folders: the complete new file or the old one, never
// a part, and no temporary file left behind, also on a full file system.
#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace klv::files {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(WriteFileAtomically, CreatesOrReplacesWithExactlyTheMode) {
    test::TempDir dir;
    const fs::path target = dir / "out.json";
    const mode_t old_umask = ::umask(077);
    struct Case {
        std::string bytes;
        mode_t mode;
    } cases[] = {{"first", 0600}, {std::string(300000, 'x'), 0644}, {"", 0640}, {"last\n", 0600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(write_file_atomically(target, c.bytes, c.mode));
        EXPECT_EQ(test::read_file(target), c.bytes);
        EXPECT_EQ(mode_of(target), c.mode) << "whatever the umask";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.json"});
    }
    ::umask(old_umask);
}

TEST(WriteFileAtomically, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
    test::TempDir dir;
    const fs::path victim = dir / "victim";
    test::write_file(victim, "keep me");
    const fs::path target = dir / "entry.desktop";
    fs::create_symlink(victim, target);
    ASSERT_TRUE(write_file_atomically(target, "new", 0600));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(test::read_file(victim), "keep me");
}

// Each failure leaves the old file as it was and no temporary file.
TEST(WriteFileAtomically, FailuresKeepTheOldFileAndLeaveNothing) {
    test::TempDir dir;
    const fs::path target = dir / "out.csv";
    test::write_file(target, "old export", 0600);

    auto refused = replace_file_atomically(target, 0600, [](int fd, const fs::path&) -> Status {
        [[maybe_unused]] auto n = ::write(fd, "part", 4);
        return fail("the writer gave up");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the writer gave up");

    // A folder in the way cannot be replaced.
    const fs::path occupied = dir / "occupied";
    fs::create_directories(occupied / "inside");
    EXPECT_FALSE(write_file_atomically(occupied, "x", 0600));
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));

    EXPECT_FALSE(write_file_atomically(dir / "missing" / "out.csv", "x", 0600));
    EXPECT_FALSE(write_file_atomically(dir.path() / "", "x", 0600));

    EXPECT_EQ(test::read_file(target), "old export");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"occupied", "out.csv"}));
}

TEST(WriteFileAtomically, AFullFileSystemKeepsTheOldFile) {
    test::TempDir dir;
    test::SmallTmpfs disk(dir / "disk", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path target = disk.path() / "audit.json";
    ASSERT_TRUE(write_file_atomically(target, "older export", 0600));
    disk.fill(8192);
    auto written = write_file_atomically(target, std::string(100000, 'e'), 0600);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().display().find("No space left on device"), std::string::npos)
        << written.error().display();
    EXPECT_EQ(test::read_file(target), "older export");
    EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{"audit.json", "filler"}));
    // Once there is room again the same call succeeds.
    disk.release();
    ASSERT_TRUE(write_file_atomically(target, std::string(50000, 'e'), 0600));
    EXPECT_EQ(test::read_file(target).size(), 50000u);
}

TEST(WriteFileAtomically, LeftoversOfAKilledWriterAreFoundByTheirPrefix) {
    test::TempDir dir;
    const fs::path target = dir / "kelvantrim.db.pre-upgrade.bak";
    EXPECT_EQ(temporary_prefix(target), ".kelvantrim.db.pre-upgrade.bak.tmp-");
    for (const char* name :
         {".kelvantrim.db.pre-upgrade.bak.tmp-0123456789abcdef",
          ".kelvantrim.db.pre-upgrade.bak.tmp-0123456789abcdef-journal",
          "kelvantrim.db.pre-upgrade.bak", "kelvantrim.db", ".kelvantrim.db.tmp-00"})
        test::write_file(dir / name, "x");
    remove_leftover_temporaries(target);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".kelvantrim.db.tmp-00", "kelvantrim.db",
                                        "kelvantrim.db.pre-upgrade.bak"}));
}

}  // namespace
}  // namespace klv::files
