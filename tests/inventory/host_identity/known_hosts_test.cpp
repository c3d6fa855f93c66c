// The application's own known_hosts store and the copy of the legacy one.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "inventory/host_identity/known_hosts.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

struct MigrationCase {
    const char* name;
    std::optional<std::uintmax_t> legacy_size;  // no legacy file when empty
    std::optional<std::string> current;         // the current known_hosts, when present
    bool fails;
    bool copied;
};

TEST(LegacyKnownHosts, CopiesOnlyWhenTheCurrentStoreIsMissingOrEmpty) {
    const std::uintmax_t limit = host_identity::kKnownHostsLimit;
    const MigrationCase cases[] = {
        {"no legacy folder", std::nullopt, std::nullopt, false, false},
        {"empty legacy file", 0, std::nullopt, false, false},
        {"small legacy file", 40, std::nullopt, false, true},
        {"exactly 8 MiB", limit, std::nullopt, false, true},
        {"one byte above 8 MiB", limit + 1, std::nullopt, true, false},
        {"current store empty", 40, std::string(), false, true},
        {"current store has keys", 40, std::string("host ssh-ed25519 AAAA\n"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        const fs::path app_data = root.path() / "app.kelvantrim.desktop";
        const fs::path legacy = root.path() / "com.kelvantrim.desktop" / "known_hosts";
        std::string legacy_text;
        if (c.legacy_size) {
            legacy_text = std::string(*c.legacy_size, 'k');
            fs::create_directories(legacy.parent_path());
            test::write_file(legacy, legacy_text);
        }
        if (c.current) {
            fs::create_directories(app_data);
            test::write_file(app_data / "known_hosts", *c.current);
        }
        auto r = host_identity::migrate_legacy_known_hosts(app_data);
        if (c.fails) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(),
                      "legacy Kelvantrim known_hosts exceeds the 8 MiB safety limit");
            EXPECT_FALSE(fs::exists(app_data / "known_hosts"));
            continue;
        }
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r == host_identity::Migration::Copied, c.copied);
        if (c.copied) {
            EXPECT_EQ(test::read_file(app_data / "known_hosts"), legacy_text);
        }
        if (c.current && !c.copied) {
            EXPECT_EQ(test::read_file(app_data / "known_hosts"), *c.current) << "never touched";
        }
        if (c.legacy_size) {
            EXPECT_TRUE(fs::exists(legacy)) << "the source stays";
        }
    }
}

TEST(LegacyKnownHosts, ALegacyFolderInPlaceOfTheFileIsIgnored) {
    test::TempDir root;
    fs::create_directories(root.path() / "com.kelvantrim.desktop" / "known_hosts");
    auto r = host_identity::migrate_legacy_known_hosts(root.path() / "app.kelvantrim.desktop");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, host_identity::Migration::NothingToDo);
}

class HostIdentityInit : public ::testing::Test {
  protected:
    void SetUp() override { host_identity::testing::forget_path(); }
    void TearDown() override { host_identity::testing::forget_path(); }
    test::TempDir dir_;
};

TEST_F(HostIdentityInit, CreatesThePrivateFileAndRecordsItOnce) {
    const fs::path file = dir_.path() / "a" / "b" / "known_hosts";
    ::umask(022);
    ASSERT_TRUE(host_identity::init(file));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(host_identity::known_hosts_path(), file);
    auto again = host_identity::init(file);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Kelvantrim known_hosts path was already initialized");
}

TEST_F(HostIdentityInit, KeepsKeysAndNarrowsAnOpenMode) {
    const fs::path file = dir_.path() / "known_hosts";
    test::write_file(file, "host ssh-ed25519 AAAA\n", 0644);
    ASSERT_TRUE(host_identity::init(file));
    EXPECT_EQ(test::read_file(file), "host ssh-ed25519 AAAA\n");
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(HostIdentityInit, RefusesWhatCannotBeTheStore) {
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"above 8 MiB",
         [&] {
             auto f = dir_.path() / "big";
             test::write_file(f, std::string(host_identity::kKnownHostsLimit + 1, 'x'));
             return f;
         },
         "Kelvantrim known_hosts exceeds the 8 MiB safety limit"},
        {"a link",
         [&] {
             auto target = dir_.path() / "elsewhere";
             test::write_file(target, "");
             fs::create_symlink(target, dir_.path() / "link");
             return dir_.path() / "link";
         },
         "failed to create Kelvantrim known_hosts file"},
        {"folder is a file",
         [&] {
             test::write_file(dir_.path() / "plain", "");
             return dir_.path() / "plain" / "known_hosts";
         },
         "failed to create known_hosts directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = host_identity::init(c.make());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << r.error().display();
        EXPECT_FALSE(host_identity::known_hosts_path());
    }
}

TEST_F(HostIdentityInit, AcceptsExactlyTheBound) {
    const fs::path file = dir_.path() / "known_hosts";
    test::write_file(file, std::string(host_identity::kKnownHostsLimit, '#'), 0600);
    ASSERT_TRUE(host_identity::init(file));
}

// Sets or clears the immutable attribute: a file that even root cannot open for writing.
bool set_immutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

TEST_F(HostIdentityInit, RefusesAFileItCannotWrite) {
    const fs::path file = dir_.path() / "known_hosts";
    test::write_file(file, "host ssh-ed25519 AAAA\n", 0400);
    if (::geteuid() == 0 && !set_immutable(file, true))
        GTEST_SKIP() << "root ignores the mode and this file system has no immutable attribute";
    auto r = host_identity::init(file);
    if (::geteuid() == 0) set_immutable(file, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to create Kelvantrim known_hosts file");
    EXPECT_FALSE(host_identity::known_hosts_path());
}

TEST_F(HostIdentityInit, RefusesAFileOfAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path file = dir_.path() / "known_hosts";
    test::write_file(file, "host ssh-ed25519 AAAA\n", 0644);
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto r = host_identity::init(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to create Kelvantrim known_hosts file: " +
                                       file.string() + " belongs to another user");
    EXPECT_EQ(mode_of(file), 0644u) << "nobody else's file is narrowed";
    EXPECT_FALSE(host_identity::known_hosts_path());
}

TEST_F(HostIdentityInit, APlantedLinkLeavesItsTargetAlone) {
    const fs::path target = dir_.path() / "someone-elses-file";
    test::write_file(target, "data\n", 0644);
    const fs::path file = dir_.path() / "known_hosts";
    fs::create_symlink(target, file);
    auto r = host_identity::init(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to create Kelvantrim known_hosts file");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(test::read_file(target), "data\n");
    EXPECT_TRUE(fs::is_symlink(file));
}

}  // namespace
}  // namespace klv
