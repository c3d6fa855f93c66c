// Listing and stat against a real sshd, over SFTP and through the shell scripts on one prepared
// folder; a server whose ls has no --time-style (busybox) in another time zone, a BSD-style stat,
// a listing past the output cap and one whose ls is killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "files/access/listing.hpp"
#include "files/access/transport_fixture.hpp"
#include "support/process.hpp"

namespace klv::sftp_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Sshd;
using test::SshdOptions;

void set_mtime(const fs::path& p, std::int64_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class SftpListing : public test::TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        folder_ = home_.path() / "tree";
        fs::create_directories(folder_ / "c");
        for (const char* name : {"b", "A", "a", " space"})
            test::write_file(folder_ / name, std::string(name) + "!");
        fs::create_directory_symlink("c", folder_ / "ld");
        fs::create_symlink("nowhere", folder_ / "dl");
        fs::create_symlink("x -> y", folder_ / "arrow");
        ASSERT_EQ(::mknod((folder_ / "tty").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(::chmod((folder_ / "tty").c_str(), 0666), 0);
        std::int64_t t = 1700000000;
        for (const auto& e : fs::directory_iterator(folder_))
            set_mtime(e.path(), t++);
    }

    ShellRunner runner_for(const models::Server& server) {
        return [server](std::string_view script) {
            return ssh_manager::run_script_unattended(server, script);
        };
    }

    // A folder of tools put first on the session's PATH, and a time zone, for a shell-only
    // server.
    SshdOptions shell_server(const std::string& tz = "UTC0") {
        tools_ = home_.path() / "tools";
        fs::create_directories(tools_);
        SshdOptions o;
        o.sftp_subsystem = std::nullopt;
        o.extra_config = {"ForceCommand PATH=" + tools_.string() + ":/usr/bin:/bin TZ='" + tz +
                          "' exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\""};
        return o;
    }

    fs::path folder_;
    fs::path tools_;
};

std::vector<models::RemoteFile> by_name(std::vector<models::RemoteFile> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
}

TEST_F(SftpListing, BothWaysListTheSameRecordsInTheListingOrder) {
    Sshd sftp_sshd;
    Sshd shell_sshd(shell_server());
    trust(sftp_sshd);
    trust(shell_sshd);
    const auto over_sftp = profile(sftp_sshd, "sftp");
    const auto over_shell = profile(shell_sshd, "shell");
    auto a = list_dir(route_to(over_sftp), folder_.string(), runner_for(over_sftp));
    ASSERT_TRUE(a) << a.error().display();
    auto b = list_dir(route_to(over_shell), folder_.string(), runner_for(over_shell));
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(transport_info("shell")->first, true);

    for (const auto* listing : {&*a, &*b}) {
        std::vector<std::string> names;
        for (const auto& f : *listing)
            names.push_back(f.name);
        ASSERT_EQ(names.size(), 9u);
        EXPECT_EQ(names[0], "c");
        EXPECT_EQ(names[1], " space");
        // A and a in the order the server gave them, then the rest by lower-cased name.
        EXPECT_TRUE((names[2] == "A" && names[3] == "a") || (names[2] == "a" && names[3] == "A"));
        EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
                  (std::vector<std::string>{"arrow", "b", "dl", "ld", "tty"}));
    }
    EXPECT_EQ(by_name(*a), by_name(*b));
    const auto find = [&](const std::string& n) {
        return *std::find_if(a->begin(), a->end(), [&](const auto& f) { return f.name == n; });
    };
    EXPECT_EQ(find("ld").link_target_dir, true);
    EXPECT_EQ(find("dl").link_target_dir, false);
    EXPECT_EQ(find("arrow").link_target_dir, false);
    EXPECT_EQ(find("b").link_target_dir, std::nullopt);
    EXPECT_EQ(find("tty").permissions, "crw-rw-rw-");
    EXPECT_EQ(find("tty").size, 0u);
    EXPECT_EQ(find(" space").size, 7u);
    EXPECT_TRUE(find("c").is_dir);
    EXPECT_FALSE(find("ld").is_dir);

    // Stat both ways, following links and not.
    for (bool follow : {false, true}) {
        for (const char* name : {"b", "ld", "dl", "tty", "c"}) {
            const auto path = (folder_ / name).string();
            auto x = stat(route_to(over_sftp), path, follow, runner_for(over_sftp));
            auto y = stat(route_to(over_shell), path, follow, runner_for(over_shell));
            if (follow && std::string(name) == "dl") {
                EXPECT_FALSE(x);
                EXPECT_FALSE(y);
                continue;
            }
            ASSERT_TRUE(x) << name << ": " << x.error().display();
            ASSERT_TRUE(y) << name << ": " << y.error().display();
            EXPECT_EQ(*x, *y) << name;
        }
    }
    EXPECT_EQ(
        stat(route_to(over_sftp), (folder_ / "ld").string(), false, runner_for(over_sftp))->kind,
        "symlink");
}

TEST_F(SftpListing, ABusyboxLsInAnotherZoneAndABsdStat) {
    fs::create_symlink("/usr/bin/busybox", (home_.path() / "ls"));
    auto options = shell_server("<+0130>-01:30");
    fs::rename(home_.path() / "ls", tools_ / "ls");
    test::write_file(tools_ / "stat",
                     "#!/bin/sh\n"
                     "[ \"$1\" = -c ] && { echo 'stat: illegal option -- c' >&2; exit 1; }\n"
                     "L=; [ \"$1\" = -L ] && { L=-L; shift; }\n"
                     "[ \"$1\" = -f ] || exit 1\n"
                     "shift 2; [ \"$1\" = -- ] && shift\n"
                     "exec /usr/bin/stat $L -c '+%f|%s|%u|%g|%Y' -- \"$1\"\n",
                     0755);
    Sshd sshd(options);
    trust(sshd);
    const auto server = profile(sshd);
    const auto now = std::int64_t(std::time(nullptr));
    const std::int64_t recent = (now - 2 * 86400) / 60 * 60;
    const std::int64_t old_midnight = 1583361000;  // 2020-03-05 00:00 at +0130
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    test::write_file(folder_ / "recent", "r");
    test::write_file(folder_ / "old", "o");
    set_mtime(folder_ / "recent", recent);
    set_mtime(folder_ / "old", old_midnight + 3 * 3600 + 7);

    auto got = list_dir(route_to(server), folder_.string(), runner_for(server));
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].name, "old");
    EXPECT_EQ((*got)[0].modified, old_midnight);
    EXPECT_EQ((*got)[1].name, "recent");
    EXPECT_EQ((*got)[1].modified, recent);

    auto st = stat(route_to(server), (folder_ / "old").string(), false, runner_for(server));
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(*st, (models::RemoteStat{(folder_ / "old").string(), "file", 1, "-rw-r--r--", "0644",
                                       0, 0, old_midnight + 3 * 3600 + 7}));
}

TEST_F(SftpListing, AShellListingPastTheCapOrCutShortFails) {
    Sshd sshd(shell_server());
    trust(sshd);
    const auto server = profile(sshd);
    const auto many = home_.path() / "many";
    fs::create_directories(many);
    const std::string stem(240, 'n');
    for (int i = 0; i < 16000; ++i)
        test::write_file(many / (stem + std::to_string(i)), "");
    auto too_many = list_dir(route_to(server), many.string(), runner_for(server));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().display(),
              "cannot list " + many.string() +
                  ": the folder has too many entries to show here (its listing exceeds 4 MiB); "
                  "open a subfolder or use a terminal");

    test::write_file(tools_ / "ls",
                     "#!/bin/sh\n"
                     // -d as a word of its own: the folder's random name may hold "-d" too.
                     "case \" $* \" in *' -d '*) exec /bin/ls \"$@\";; esac\n"
                     "/bin/ls \"$@\" | head -n 3\n"
                     "kill -9 $PPID\n",
                     0755);
    auto cut = list_dir(route_to(server), folder_.string(), runner_for(server));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().display().starts_with("cannot list " + folder_.string() +
                                                  ": the listing ended early: "))
        << cut.error().display();
}

TEST_F(SftpListing, ClosingStopsAListing) {
    SshdOptions options;
    options.extra_config = {"ForceCommand sleep 30; exec /usr/lib/openssh/sftp-server"};
    Sshd sshd(options);
    trust(sshd);
    const auto server = profile(sshd);
    std::jthread closer([&] {
        (void)test::eventually([&] { return sign_ins(sshd) >= 1; }, 20s);
        shutting_down()->store(true);
    });
    auto got = list_dir(route_to(server), "/", runner_for(server));
    closer.join();
    shutting_down()->store(false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "cannot list /: stopped because Kelvantrim is closing");
    EXPECT_EQ(ssh_children_to(sshd), 0);
}

}  // namespace
}  // namespace klv::sftp_manager
