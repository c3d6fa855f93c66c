// The synced SSH key files on the real file system: where they live, the names they get, their
// modes, and removal that acts only in this user's own keys folder and never follows a link.
// Tests run as root, so "another user" is a chown to uid 65534.

#include "sync/engine/sync_keys.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using namespace sync_keys;

constexpr const char* kItem = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kItem2 = "11111111-2222-4333-8444-555555555555";

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class KeyFiles : public ::testing::Test {
  protected:
    fs::path keys() const { return dir / "run" / "kelvantrim" / "keys"; }
    ScopedLog log;
    TempDir dir;
};

TEST(KeyFileNames, FolderRuleLabelsAndManagedPaths) {
    EXPECT_EQ(keys_dir_for("/run/user/1000", fs::path("/d")),
              fs::path("/run/user/1000/kelvantrim/keys"));
    EXPECT_EQ(keys_dir_for("run/user", fs::path("/d")), fs::path("/d/Kelvantrim/runtime-keys"));
    EXPECT_EQ(keys_dir_for("", fs::path("/d")), fs::path("/d/Kelvantrim/runtime-keys"));
    EXPECT_EQ(keys_dir_for(std::nullopt, std::nullopt), std::nullopt);

    const std::string hundred(100, 'a');
    struct Label {
        std::string in, out;
    };
    for (const Label& c : std::vector<Label>{{"id_ed25519", "id_ed25519"},
                                             {"my key (work)", "my_key__work_"},
                                             {"../../etc/passwd", "_.._etc_passwd"},
                                             {"...", "key"},
                                             {"", "key"},
                                             {"cl\xc3\xa9", "cl_"},
                                             {hundred, std::string(64, 'a')}})
        EXPECT_EQ(safe_label(c.in), c.out) << c.in;

    const fs::path k = "/run/user/1000/kelvantrim/keys";
    struct Managed {
        fs::path path;
        bool managed;
    };
    for (const Managed& c : std::vector<Managed>{
             {k / kItem / "id_rsa", true},
             {k / kItem / "my key", false},
             {k / "notauuid" / "id_rsa", false},
             {k / kItem / "sub" / "id_rsa", false},
             {fs::path("/home/u/.ssh") / kItem / "id_rsa", false},
             {k / "id_rsa", false},
         })
        EXPECT_EQ(is_managed(k, c.path), c.managed) << c.path;
    EXPECT_FALSE(item_dir(k, "not-a-uuid"));
    EXPECT_EQ(item_dir(k, "not-a-uuid").error().message(), "invalid key item id");
}

TEST_F(KeyFiles, WritesPrivateFilesAndReplacesAChangedLabel) {
    auto first = write_key_file(keys(), kItem, "old", "PRIVATE OLD", "ssh-ed25519 AAAA old");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, keys() / kItem / "old");
    EXPECT_EQ(read_file(*first), "PRIVATE OLD\n");
    for (const fs::path& d : {keys().parent_path(), keys(), keys() / kItem})
        EXPECT_EQ(mode_of(d), 0700u) << d;
    EXPECT_EQ(mode_of(*first), 0600u);
    EXPECT_EQ(mode_of(first->string() + ".pub"), 0600u);

    auto second =
        write_key_file(keys(), kItem, "new", "PRIVATE NEW\n", "  ssh-ed25519 AAAA new \n");
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(names(keys() / kItem), (std::vector<std::string>{"new", "new.pub"}));
    EXPECT_EQ(read_public_key(*second), "ssh-ed25519 AAAA new");

    // A blank public key removes the stale one.
    ASSERT_TRUE(write_key_file(keys(), kItem, "new", "PRIVATE NEW\n", "  \n"));
    EXPECT_EQ(names(keys() / kItem), (std::vector<std::string>{"new"}));
    EXPECT_EQ(read_public_key(*second), std::nullopt);

    ASSERT_TRUE(write_key_file(keys(), kItem, "big", std::string(65536, 'k'), std::nullopt));
    auto too_big = write_key_file(keys(), kItem, "big", std::string(65537, 'k'), std::nullopt);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "the synced SSH key is too large");

    auto outside = write_private(keys(), dir / "elsewhere", "x");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "refusing to write a key outside the runtime directory");
}

TEST_F(KeyFiles, AFailedWriteLeavesNoFileBehind) {
    SmallTmpfs disk(dir / "run", 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(write_key_file(keys(), kItem, "first", "x", std::nullopt));
    disk.fill();
    auto r = write_key_file(keys(), kItem, "id", std::string(60000, 'k'), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "writing " + (keys() / kItem / "id").string());
    EXPECT_EQ(names(keys() / kItem), std::vector<std::string>{});  // the old label went first
    disk.release();
}

TEST_F(KeyFiles, FoldersOfAnotherUserAreRefused) {
    fs::create_directories(dir / "run" / "kelvantrim");
    ASSERT_EQ(::chown((dir / "run" / "kelvantrim").c_str(), 65534, 65534), 0);
    auto r = write_key_file(keys(), kItem, "id", "x", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              (dir / "run" / "kelvantrim").string() + " belongs to another user");

    // The temporary fallback is never written, and the temporary folder never restricted.
    ScopedEnv env;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 01777);
    env.set("TMPDIR", tmp.string());
    ASSERT_EQ(temporary_fallback(), tmp / "kelvantrim-keys");
    auto refused = write_key_file(temporary_fallback(), kItem, "id", "x", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no private directory is available for synced SSH keys");
    EXPECT_EQ(mode_of(tmp), 01777u);
    EXPECT_FALSE(fs::exists(tmp / "kelvantrim-keys"));
    ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
    refused = write_key_file(temporary_fallback(), kItem, "id", "x", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), tmp.string() + " belongs to another user");
}

TEST_F(KeyFiles, RemovalStaysInsideThisUsersKeysFolderAndFollowsNoLink) {
    const fs::path victim = dir / "victim";
    fs::create_directories(victim / "deep");
    write_file(victim / "deep" / "precious", "keep");
    write_file(dir / "target", "keep too");

    // This user's folder: item folders go, a link inside one is unlinked, not followed, and a
    // UUID-named link stays.
    ASSERT_TRUE(write_key_file(keys(), kItem, "id", "x", std::nullopt));
    fs::create_symlink(dir / "target", keys() / kItem / "link");
    fs::create_directories(keys() / kItem / "nested");
    fs::create_directory_symlink(victim, keys() / kItem / "nested" / "into-victim");
    fs::create_directory_symlink(victim, keys() / kItem2);
    write_file(keys() / "not-an-item", "stays");
    ASSERT_TRUE(sync_keys::remove_all(keys()));
    EXPECT_EQ(names(keys()), (std::vector<std::string>{kItem2, "not-an-item"}));
    EXPECT_EQ(read_file(dir / "target"), "keep too");
    EXPECT_EQ(read_file(victim / "deep" / "precious"), "keep");

    // remove_key_file takes only the item folder of a managed path.
    ASSERT_TRUE(write_key_file(keys(), kItem, "id", "x", std::nullopt));
    ASSERT_TRUE(remove_key_file(keys(), dir / "target"));
    EXPECT_EQ(read_file(dir / "target"), "keep too");
    ASSERT_TRUE(remove_key_file(keys(), keys() / kItem / "id"));
    EXPECT_FALSE(fs::exists(keys() / kItem));
    EXPECT_TRUE(remove_key_file(keys(), keys() / kItem / "id"));  // already gone

    // A keys folder someone else made (as in a shared temporary folder), filled with UUID-named
    // links to a victim's folders: nothing is removed, and one WARN line says so.
    const fs::path foreign = dir / "tmp" / "kelvantrim-keys";
    fs::create_directories(foreign);
    fs::create_directory_symlink(victim, foreign / kItem);
    fs::create_directories(foreign / kItem2);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(sync_keys::remove_all(foreign));
    EXPECT_TRUE(remove_key_file(foreign, foreign / kItem2 / "id"));
    EXPECT_EQ(names(foreign), (std::vector<std::string>{kItem2, kItem}));
    EXPECT_TRUE(fs::exists(foreign / kItem2));
    EXPECT_EQ(read_file(victim / "deep" / "precious"), "keep");
    EXPECT_EQ(
        log.count("synced key folder " + foreign.string() + " is not this user's; nothing removed"),
        2u);
    // A keys folder that is itself a link is left alone too.
    fs::create_directory_symlink(victim, dir / "linked-keys");
    EXPECT_TRUE(sync_keys::remove_all(dir / "linked-keys"));
    EXPECT_TRUE(fs::exists(victim / "deep" / "precious"));
    EXPECT_TRUE(sync_keys::remove_all(dir / "missing"));
}

}  // namespace
}  // namespace klv::test
