// Duplicate, delete and replace on the real sftp-server, through the shim where a server must
// refuse something.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/access/server_ops.hpp"
#include "files/access/sftp_peer.hpp"
#include "support/temp_dir.hpp"

namespace klv::sftp_manager {
namespace {

namespace fs = std::filesystem;

class ServerOps : public ::testing::Test {
  protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    test::TempDir dir_;
};

TEST_F(ServerOps, DuplicatesFilesFoldersAndLinks) {
    fs::create_directories(dir_ / "app/sub");
    test::write_file(dir_ / "app/sub/f", "deep", 0640);
    test::write_file(dir_ / "app/top", "top", 0755);
    fs::create_symlink("sub/f", dir_ / "app/link");
    fs::permissions(dir_ / "app/sub", fs::perms(0751));
    const timespec old_times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "app/top").c_str(), old_times, 0), 0);
    test::SftpPeer peer(dir_.path());
    std::atomic<std::uint64_t> progress{0};
    ASSERT_TRUE(sftp_duplicate(peer.client(), at("app"), at("copy"), 0, {nullptr, &progress}));
    EXPECT_EQ(test::read_file(dir_ / "copy/sub/f"), "deep");
    EXPECT_EQ(fs::status(dir_ / "copy/sub/f").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(dir_ / "copy/top").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(dir_ / "copy/sub").permissions(), fs::perms(0751));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "copy/top").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000);
    EXPECT_TRUE(fs::is_symlink(dir_ / "copy/link"));
    EXPECT_EQ(fs::read_symlink(dir_ / "copy/link"), "sub/f");
    EXPECT_EQ(progress, 7u);

    struct Case {
        std::string source, target, error;
    };
    const std::vector<Case> refusals = {
        {"app", "copy", at("copy") + " already exists"},
        {"app/top", "nowhere/top", "No such file"},  // the server's own status
    };
    for (const auto& c : refusals) {
        auto r = sftp_duplicate(peer.client(), at(c.source), at(c.target), 0, {});
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST_F(ServerOps, AFailedFolderDuplicateRemovesItsPartialCopy) {
    // 300 levels: the walk stops at 256.
    fs::path deep = dir_ / "deep";
    for (int i = 0; i < 300; ++i)
        deep /= "d";
    fs::create_directories(deep);
    fs::create_directories(dir_ / "fifo");
    test::write_file(dir_ / "fifo/a", "a");
    ASSERT_EQ(::mkfifo((dir_ / "fifo/p").c_str(), 0600), 0);
    fs::create_directories(dir_ / "plain/x");
    test::write_file(dir_ / "plain/x/f", "f");

    test::SftpPeer peer(dir_.path());
    auto too_deep = sftp_duplicate(peer.client(), at("deep"), at("deep2"), 0, {});
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(too_deep.error().display().ends_with(" is nested deeper than 256 folders"))
        << too_deep.error().display();
    EXPECT_FALSE(fs::exists(dir_ / "deep2"));

    auto special = sftp_duplicate(peer.client(), at("fifo"), at("fifo2"), 0, {});
    ASSERT_FALSE(special);
    EXPECT_EQ(special.error().display(),
              at("fifo") + "/p is a special file and cannot be copied over SFTP");
    EXPECT_FALSE(fs::exists(dir_ / "fifo2"));

    std::atomic<bool> cancel{true};
    auto cancelled = sftp_duplicate(peer.client(), at("plain"), at("plain2"), 0, {&cancel});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "transfer cancelled by operator");
    EXPECT_FALSE(fs::exists(dir_ / "plain2"));

    test::ShimRules rules;
    rules.extra_name = "a/b";
    test::SftpPeer odd(dir_.path(), &rules);
    auto invalid = sftp_duplicate(odd.client(), at("plain"), at("plain3"), 0, {});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(),
              "the server listed an invalid name \"a/b\" in " + at("plain"));
    EXPECT_FALSE(fs::exists(dir_ / "plain3"));
}

TEST_F(ServerOps, RemoveTreeRemovesALinkNotItsFolder) {
    fs::create_directories(dir_ / "real/in");
    test::write_file(dir_ / "real/in/f", "f");
    fs::create_directory_symlink("real", dir_ / "link");
    test::SftpPeer peer(dir_.path());
    ASSERT_TRUE(remove_tree(peer.client(), at("link"), 0));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
    EXPECT_TRUE(fs::exists(dir_ / "real/in/f"));
    ASSERT_TRUE(remove_tree(peer.client(), at("real"), 0));
    EXPECT_FALSE(fs::exists(dir_ / "real"));
    auto missing = remove_tree(peer.client(), at("real"), 0);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_status(sftp_client::kNoSuchFile));
}

// A folder of the tree swapped for a link while the tree is being removed (just as its listing
// is asked for): nothing behind the link goes, and the removal stops saying so.
TEST_F(ServerOps, RemoveTreeStopsAtAFolderSwappedForALink) {
    fs::create_directories(dir_ / "tree/a");
    fs::create_directories(dir_ / "tree/b");
    fs::create_directories(dir_ / "elsewhere");
    test::write_file(dir_ / "tree/a/f", "f");
    test::write_file(dir_ / "tree/b/g", "g");
    test::write_file(dir_ / "elsewhere/g", "must stay");
    test::ShimRules rules;
    rules.before_opendir = [&](const std::string& path) {
        if (path != at("tree/b")) return;
        fs::remove_all(dir_ / "tree/b");
        fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "tree/b");
    };
    test::SftpPeer peer(dir_.path(), &rules);
    auto removed = remove_tree(peer.client(), at("tree"), 0);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(),
              at("tree/b") +
                  " is no longer a folder (a symbolic link now?): nothing below it was deleted");
    EXPECT_EQ(test::read_file(dir_ / "elsewhere/g"), "must stay");
}

// Replacing with and without posix-rename; without it a failed move puts the target back, and a
// failed restore says where everything is.
TEST_F(ServerOps, ReplaceFile) {
    struct Case {
        std::string name;
        bool posix;
        std::vector<int> fail_renames;
        std::string error;  // "" when the replace succeeds
    };
    const std::vector<Case> cases = {
        {"posix", true, {}, ""},
        {"kept name", false, {}, ""},
        {"restored", false, {2}, "rename refused by the shim"},
        {"stranded", false, {2, 3}, "stranded"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_file(dir / "target", "old");
        test::write_file(dir / "new", "new");
        test::ShimRules rules;
        if (!c.posix) rules.hide_extension = std::string(sftp_client::kPosixRename);
        rules.fail_renames = c.fail_renames;
        test::SftpPeer peer(dir.path(), &rules);
        const auto t = (dir / "target").string(), n = (dir / "new").string();
        auto r = replace_file(peer.client(), n, t);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path()))
            left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().display();
            EXPECT_EQ(test::read_file(dir / "target"), "new") << c.name;
            EXPECT_EQ(left, std::vector<std::string>{"target"}) << c.name;
        } else if (c.error == "stranded") {
            ASSERT_FALSE(r);
            ASSERT_EQ(left.size(), 2u);
            EXPECT_EQ(left[1], "new");
            EXPECT_TRUE(left[0].starts_with(".target.klv-part-")) << left[0];
            EXPECT_EQ(left[0].size(), std::string(".target.klv-part-").size() + 8);
            const std::string kept = (dir / left[0]).string();
            EXPECT_EQ(r.error().display(), "rename refused by the shim; nothing is at " + t +
                                               " now: the original is kept at " + kept +
                                               " and the new file is at " + n);
            EXPECT_EQ(test::read_file(kept), "old");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
            EXPECT_EQ(test::read_file(dir / "target"), "old") << c.name;
            EXPECT_EQ(left, (std::vector<std::string>{"new", "target"})) << c.name;
        }
    }
}

TEST(ServerOpsNames, SelfCopyCaseOnlyAndParent) {
    const std::vector<std::tuple<std::string, std::string, std::string>> copies = {
        {"/srv/app", "/srv/app/copy", "cannot duplicate \"/srv/app\" into itself"},
        {"/srv/app/", "/srv/app/x/y", "cannot duplicate \"/srv/app\" into itself"},
        {"/srv/app", "/srv/app2", ""},
        {"/srv/app", "/srv/app/", "/srv/app already exists"},
        {"/", "/x", "cannot duplicate \"\" into itself"},
        {"a", "b", ""},
    };
    for (const auto& [s, t, e] : copies) {
        auto r = refuse_self_copy(s, t);
        EXPECT_EQ(r ? "" : r.error().display(), e) << s << " -> " << t;
    }
    EXPECT_TRUE(case_only_rename("Readme", "README"));
    EXPECT_TRUE(case_only_rename("Äpfel", "äPFEL"));
    EXPECT_FALSE(case_only_rename("Readme", "Readme"));
    EXPECT_FALSE(case_only_rename("Readme", "Readme2"));
    EXPECT_EQ(remote_parent("/etc/"), "/");
    EXPECT_EQ(remote_parent("/etc/ssh"), "/etc");
    EXPECT_EQ(remote_parent("/etc/ssh//"), "/etc");
    EXPECT_EQ(remote_parent("file"), ".");
    EXPECT_EQ(remote_parent("a/b"), "a");
}

}  // namespace
}  // namespace klv::sftp_manager
