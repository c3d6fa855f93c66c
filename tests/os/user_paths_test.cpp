// Path checks against a fixture home folder with credential stores, start-up files and links.

#include "os/user_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;
using user_paths::Access;

constexpr const char* kNotAllowed = "this location is not allowed for imports or exports";
constexpr const char* kTreeNotAllowed =
    "this folder is or contains a location that is not allowed for transfers";

// home/            HOME: .ssh/config, .bashrc, .sshkeys/key, projects/{report.CSV, archive}
// data/, config/   XDG_DATA_HOME and XDG_CONFIG_HOME, with the application's own folders
// run/             XDG_RUNTIME_DIR
// tmp/             a/, dir/, links: to-ssh-config, etc-link (to /etc), link-file, home-link
class UserPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::canonical(dir_.path());
        for (const char* d : {"home/.ssh", "home/.sshkeys", "home/projects", "home/.config",
                              "data/app.kelvantrim.desktop", "config/app.kelvantrim.desktop",
                              "config/autostart", "run/kelvantrim/keys", "tmp/a", "tmp/dir"})
            fs::create_directories(root_ / d);
        for (const char* f :
             {"home/.ssh/config", "home/.bashrc", "home/.sshkeys/key", "home/projects/report.CSV",
              "home/projects/archive", "data/app.kelvantrim.desktop/kelvantrim.db",
              "config/autostart/x.desktop"})
            test::write_file(root_ / f, "content");
        fs::create_symlink(root_ / "home/.ssh/config", root_ / "tmp/to-ssh-config");
        fs::create_symlink("/etc", root_ / "tmp/etc-link");
        fs::create_symlink(root_ / "home/projects/archive", root_ / "tmp/link-file");
        fs::create_symlink(root_ / "home", root_ / "tmp/home-link");
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_DATA_HOME", (root_ / "data").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
        env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
    }

    // "{r}" in a case stands for the fixture's root.
    std::string expand(std::string s) const {
        for (std::size_t at; (at = s.find("{r}")) != std::string::npos;)
            s.replace(at, 3, root_.string());
        return s;
    }

    test::TempDir dir_;
    test::ScopedEnv env_;
    fs::path root_;
};

struct FileCase {
    std::string path;
    std::optional<std::vector<std::string>> extensions;
    Access access;
    std::string expected;  // the resulting path ("{r}/...") or the error message
};

TEST_F(UserPaths, CheckedPathCases) {
    using V = std::vector<std::string>;
    const FileCase cases[] = {
        {"   ", {}, Access::read, "a file path is required"},
        {" \xE3\x80\x80\t", {}, Access::read, "a file path is required"},
        {"", {}, Access::write, "a file path is required"},
        {std::string("{r}/tmp/a\0b", 11), {}, Access::write, "a file path is required"},
        {"report.csv", {}, Access::write, "file path must be absolute"},
        {"{r}/tmp/a/../b.txt", {}, Access::write, "file path must not contain '..'"},
        {"{r}/tmp/a\\..\\b.txt", {}, Access::write, "file path must not contain '..'"},
        {"{r}/tmp/a/", {}, Access::write, "file path must include a file name"},
        {"/", {}, Access::read, "file path must include a file name"},
        {"{r}/home/projects/report.CSV", V{"csv"}, Access::read, "{r}/home/projects/report.CSV"},
        {"{r}/home/projects/archive", V{"csv", "json"}, Access::read,
         "file must use one of these extensions: .csv, .json"},
        {"{r}/tmp/.csv", V{"csv"}, Access::write, "file must use one of these extensions: .csv"},
        {"{r}/tmp/missing/x.txt", {}, Access::write, "the destination directory does not exist"},
        {"{r}/tmp/new.txt", {}, Access::write, "{r}/tmp/new.txt"},
        {"{r}/tmp//a/./new.txt", {}, Access::write, "{r}/tmp/a/new.txt"},
        {"{r}/home/.bashrc", {}, Access::write, kNotAllowed},
        {"{r}/home/.bashrc", {}, Access::read, "{r}/home/.bashrc"},
        {"{r}/home/.ssh/config", {}, Access::read, kNotAllowed},
        {"{r}/home/.ssh/new", {}, Access::write, kNotAllowed},
        {"{r}/tmp/to-ssh-config", {}, Access::read, kNotAllowed},
        {"{r}/tmp/etc-link/klv-new-file", {}, Access::write, kNotAllowed},
        {"/etc/passwd", {}, Access::read, kNotAllowed},
        {"{r}/home/projects/archive", {}, Access::write, "{r}/home/projects/archive"},
        {"{r}/tmp/link-file", {}, Access::write, "refusing to write through a symbolic link"},
        {"{r}/tmp/link-file", {}, Access::read, "{r}/home/projects/archive"},
        {"{r}/tmp/dir", {}, Access::write, "the destination exists and is not a regular file"},
        {"{r}/tmp/nothing.txt", {}, Access::read, "the file does not exist"},
        {"{r}/tmp/dir", {}, Access::read, "the path is not a regular file"},
        {"{r}/home/.sshkeys/key", {}, Access::read, "{r}/home/.sshkeys/key"},
        {"{r}/data/app.kelvantrim.desktop/kelvantrim.db", {}, Access::read, kNotAllowed},
        {"{r}/config/app.kelvantrim.desktop/x.json", {}, Access::write, kNotAllowed},
        {"{r}/run/kelvantrim/x.txt", {}, Access::write, kNotAllowed},
        {"{r}/config/autostart/x.desktop", {}, Access::write, kNotAllowed},
        {"{r}/config/autostart/x.desktop", {}, Access::read, "{r}/config/autostart/x.desktop"},
        {"{r}/tmp/home-link/.ssh/config", {}, Access::read, kNotAllowed},
    };
    for (const auto& c : cases) {
        auto r = user_paths::checked_path(expand(c.path), c.extensions, c.access);
        std::string got = r ? r->string() : r.error();
        EXPECT_EQ(got, expand(c.expected))
            << c.path << (c.access == Access::write ? " (write)" : " (read)");
    }
    // No check changes the file system.
    EXPECT_FALSE(fs::exists(root_ / "tmp/new.txt"));
}

TEST_F(UserPaths, CheckedTreeCases) {
    struct Case {
        std::string path;
        Access access;
        std::string expected;
    };
    const Case cases[] = {
        {" \t", Access::read, "a folder path is required"},
        {std::string("/tmp\0x", 6), Access::read, "a folder path is required"},
        {"projects", Access::read, "folder path must be absolute"},
        {"{r}/tmp/a/../dir", Access::read, "folder path must not contain '..'"},
        {"{r}\\..\\tmp", Access::write, "folder path must not contain '..'"},
        {"{r}/home", Access::read, kTreeNotAllowed},
        {"{r}/home/projects", Access::read, "{r}/home/projects"},
        {"{r}/home/projects/", Access::write, "{r}/home/projects"},
        {"{r}/home/.ssh", Access::read, kTreeNotAllowed},
        {"{r}/tmp/missing", Access::read, "the folder does not exist"},
        {"{r}/tmp/new-folder", Access::write, "{r}/tmp/new-folder"},
        {"{r}/tmp/home-link/new-folder", Access::write, "{r}/home/new-folder"},
        {"{r}/tmp/missing/new-folder", Access::write,
         "the destination's parent folder does not exist"},
        {"{r}/home/projects/archive", Access::read, "the path is not a folder"},
        {"{r}/home/projects/archive", Access::write, "the destination exists and is not a folder"},
        {"{r}/tmp/etc-link", Access::read, kTreeNotAllowed},
        {"/", Access::read, kTreeNotAllowed},
        {"{r}/config", Access::write, kTreeNotAllowed},
        {"{r}/home/.config", Access::write, kTreeNotAllowed},
    };
    for (const auto& c : cases) {
        auto r = user_paths::checked_tree(expand(c.path), c.access);
        std::string got = r ? r->string() : r.error();
        EXPECT_EQ(got, expand(c.expected))
            << c.path << (c.access == Access::write ? " (write)" : " (read)");
    }
    EXPECT_FALSE(fs::exists(root_ / "tmp/new-folder"));
}

TEST_F(UserPaths, WithoutHomeTheAbsoluteAndApplicationRootsStillApply) {
    env_.set("HOME", std::nullopt);
    EXPECT_TRUE(user_paths::checked_path(expand("{r}/home/.ssh/config"), {}, Access::read));
    EXPECT_TRUE(user_paths::checked_path(expand("{r}/home/.bashrc"), {}, Access::write));
    EXPECT_EQ(user_paths::checked_path("/etc/passwd", {}, Access::read).error(), kNotAllowed);
    EXPECT_EQ(user_paths::checked_path(expand("{r}/data/app.kelvantrim.desktop/kelvantrim.db"), {},
                                       Access::read)
                  .error(),
              kNotAllowed);
}

TEST_F(UserPaths, HomeReachedThroughALinkIsProtectedUnderBothSpellings) {
    env_.set("HOME", (root_ / "tmp/home-link").string());
    for (const char* p : {"{r}/home/.ssh/config", "{r}/tmp/home-link/.ssh/config"})
        EXPECT_EQ(user_paths::checked_path(expand(p), {}, Access::read).error(), kNotAllowed) << p;
    EXPECT_EQ(user_paths::checked_path(expand("{r}/home/.bashrc"), {}, Access::write).error(),
              kNotAllowed);
}

TEST_F(UserPaths, RootListsInOrderWithAliasesLast) {
    auto roots = user_paths::sensitive_roots();
    ASSERT_GE(roots.size(), 6u);
    EXPECT_EQ(roots[0], root_ / "data/app.kelvantrim.desktop");
    EXPECT_EQ(roots[1], root_ / "config/app.kelvantrim.desktop");
    EXPECT_EQ(roots[3], root_ / "run/kelvantrim");
    EXPECT_EQ(roots[4], root_ / "run/kelvantrim/keys");
    EXPECT_EQ(roots[5], root_ / "run/kelvantrim/keys");
    EXPECT_EQ(roots[6], root_ / "home/.ssh");
    EXPECT_EQ(roots[19], root_ / "home/.pypirc");
    EXPECT_EQ(roots[20], root_ / "config/gcloud");
    EXPECT_EQ(roots[22], fs::path("/etc"));
    EXPECT_EQ(roots[35], fs::path("/private/etc"));
    // The aliases follow: one per root whose own path or an ancestor resolves.
    ASSERT_GT(roots.size(), 36u);
    EXPECT_EQ(roots[36], root_ / "data/app.kelvantrim.desktop");

    auto wp = user_paths::write_protected_roots();
    EXPECT_EQ(wp[0], root_ / "home/.bashrc");
    EXPECT_EQ(wp[20], root_ / "home/Library/LaunchAgents");
    EXPECT_EQ(wp[21], root_ / "config/autostart");
    EXPECT_EQ(wp[22], root_ / "config/systemd/user");
    EXPECT_EQ(wp[23], root_ / "config/Microsoft/Windows/Start Menu/Programs/Startup");
}

TEST_F(UserPaths, CanonicalAliasResolvesTheDeepestExistingAncestor) {
    const user_paths::Roots roots = {root_ / "tmp/home-link/.ssh",
                                     root_ / "tmp/home-link/not-yet/deeper", "/nonexistent-klv"};
    auto out = user_paths::with_canonical_aliases(roots);
    ASSERT_EQ(out.size(), 6u);  // "/nonexistent-klv" resolves through "/"
    EXPECT_EQ(out[3], root_ / "home/.ssh");
    EXPECT_EQ(out[4], root_ / "home/not-yet/deeper");
    EXPECT_EQ(out[5], fs::path("/nonexistent-klv"));
}

TEST(UserPathsCompare, ComponentsAreWholeAndNormalised) {
    struct Case {
        const char* path;
        const char* root;
        bool within;
    };
    const Case cases[] = {
        {"/home/a/.ssh/id", "/home/a/.ssh", true},
        {"/home/a/.ssh", "/home/a/.ssh", true},
        {"/home//a/./.ssh/", "/home/a/.ssh", true},
        {"/home/a/.sshx", "/home/a/.ssh", false},
        {"/home/a/.sshkeys/k", "/home/a/.ssh", false},
        {"/home/a", "/home/a/.ssh", false},
        {"/HOME/a/.ssh", "/home/a/.ssh", false},
        {"/anything", "/", true},
        // Bytes that are not UTF-8 compare as their replacement.
        {"/a/bad\xFF/x", "/a/bad\xEF\xBF\xBD", true},
        {"/a/bad\xFE", "/a/bad\xFF", true},
        {"/a/bad\xFF", "/a/bad", false},
        {"a/b", "/a", false},
        {"/a/b", "a", false},
        {"a/b", "a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_paths::lies_within(c.path, c.root), c.within) << c.path << " in " << c.root;
    EXPECT_EQ(user_paths::comparable("/a//b/./c/"), (std::vector<std::string>{"/", "a", "b", "c"}));
    EXPECT_EQ(user_paths::comparable("/a/../b"), (std::vector<std::string>{"/", "a", "..", "b"}));
    EXPECT_EQ(user_paths::comparable("/bad\xFF"),
              (std::vector<std::string>{"/", "bad\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace klv
