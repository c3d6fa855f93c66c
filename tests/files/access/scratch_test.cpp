// The private staging folder: owner-only, uniquely named, gone with everything in it once dropped,
// and removed once only when moved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "files/access/scratch.hpp"

namespace klv::ftp_manager {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDir, PrivateUniqueAndRemovedWithItsContent) {
    fs::path kept;
    {
        auto first = ScratchDir::create();
        auto second = ScratchDir::create();
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->path(), second->path());
        EXPECT_EQ(first->path().parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(first->path().filename().string().starts_with("kelvantrim-scratch-"));
        EXPECT_EQ(first->path().filename().string().size(), 19u + 36u);
        struct stat st {};
        ASSERT_EQ(::stat(first->path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        fs::create_directories(first->path() / "a" / "b");
        std::ofstream(first->path() / "a" / "b" / "copy") << "bytes";
        kept = first->path();

        // Moving hands the folder over: the moved-from value removes nothing.
        std::optional<ScratchDir> moved(std::move(*first));
        {
            ScratchDir gone = std::move(*moved);
            *moved = std::move(gone);
        }
        EXPECT_TRUE(fs::exists(kept / "a" / "b" / "copy"));
        // Assigning over a live folder removes the one it held.
        fs::path second_path = second->path();
        *second = std::move(*moved);
        EXPECT_FALSE(fs::exists(second_path));
        EXPECT_EQ(second->path(), kept);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(ScratchDir, MissingTemporaryFolderIsAClearError) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/nonexistent-kelvantrim-tmp", 1);
    auto dir = ScratchDir::create();
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().message().starts_with("could not create a scratch folder: "))
        << dir.error().message();
}

}  // namespace
}  // namespace klv::ftp_manager
