// The private ControlMaster folder: a fresh name, mode 0700, ours.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "app/startup/control_dir.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;

TEST(ControlDir, CreatesAFreshPrivateFolderWhateverTheUmask) {
    test::TempDir base;
    const mode_t old = ::umask(0);
    auto a = startup::create_control_dir(base.path());
    auto b = startup::create_control_dir(base.path());
    ::umask(old);
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_NE(*a, *b);
    for (const auto& dir : {*a, *b}) {
        EXPECT_EQ(dir.parent_path(), base.path());
        EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex("klv-[0-9a-f]{12}")))
            << dir;
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_TRUE(startup::check_private_dir(dir));
    }
}

// The folder goes in the application's runtime folder, made private, when the runtime folder is
// absolute and leaves room for the longest socket path; else under /tmp.
TEST(ControlDir, TheBaseIsTheRuntimeFolderWhenItsSocketsFit) {
    test::TempDir runtime;
    const fs::path app = runtime.path() / "app.kelvantrim.desktop";
    const mode_t old = ::umask(0);
    const auto base = startup::control_dir_base_for(runtime.path().c_str());
    ::umask(old);
    EXPECT_EQ(base, app);
    struct stat st {};
    ASSERT_EQ(::lstat(app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto dir = startup::create_control_dir(base);
    ASSERT_TRUE(dir) << dir.error().display();
    const std::string longest = (*dir / "m18446744073709551615.sock.0123456789abcdef").string();
    EXPECT_LE(longest.size(), startup::kSocketPathLimit) << longest;

    const fs::path deep = runtime.path() / std::string(100, 'r');
    fs::create_directories(deep);
    const fs::path planted = runtime.path() / "planted";
    fs::create_directories(planted);
    fs::create_directory_symlink(runtime.path(), planted / "app.kelvantrim.desktop");
    for (const auto& [given, why] : std::vector<std::pair<std::string, std::string>>{
             {deep.string(), "too long for a socket path"},
             {"relative/run", "not absolute"},
             {(runtime.path() / "missing").string(), "not a folder"},
             {planted.string(), "its folder is a link"}}) {
        EXPECT_EQ(startup::control_dir_base_for(given.c_str()), "/tmp") << why;
    }
    EXPECT_EQ(startup::control_dir_base_for(nullptr), "/tmp");
    EXPECT_TRUE(fs::is_symlink(planted / "app.kelvantrim.desktop"));
}

TEST(ControlDir, TriesAgainOnCollisionsUpToSixteenTimes) {
    test::TempDir base;
    fs::create_directory(base.path() / "klv-000000000000");
    for (int collisions : {15, 16}) {
        SCOPED_TRACE(collisions);
        int calls = 0;
        auto r = startup::create_control_dir(base.path(), [&] {
            return ++calls <= collisions ? std::string("000000000000")
                                         : std::string("abcdef012345");
        });
        if (collisions < startup::kControlDirAttempts) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, base.path() / "klv-abcdef012345");
            EXPECT_EQ(calls, 16);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(),
                      "failed to allocate a unique private SSH ControlMaster directory");
            EXPECT_EQ(calls, 16);
        }
    }
}

TEST(ControlDir, OtherCreationErrorsEndAtOnce) {
    test::TempDir base;
    int calls = 0;
    auto r = startup::create_control_dir(base.path() / "missing", [&] {
        ++calls;
        return std::string("000000000001");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "failed to create private SSH ControlMaster directory: No such file or directory");
    EXPECT_EQ(calls, 1);
}

TEST(ControlDir, APlantedFolderIsNotOurs) {
    test::TempDir base;
    const fs::path real = base.path() / "real";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::create_directory_symlink(real, base.path() / "link");
    const fs::path open = base.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    test::write_file(base.path() / "file", "");
    struct Case {
        fs::path path;
        const char* needle;
    };
    for (const auto& c : {Case{base.path() / "link", "symbolic link"}, Case{open, "mode 0777"},
                          Case{base.path() / "file", "not a directory"}}) {
        auto r = startup::check_private_dir(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_NE(r.error().display().find(c.needle), std::string::npos) << r.error().display();
    }
    EXPECT_TRUE(startup::check_private_dir(real));
}

}  // namespace
}  // namespace klv
