// The pure readers of listings and markers: ls dates, chmod modes, home markers, fields, and the
// shell listing from its script's output.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "files/access/listing.hpp"
#include "files/access/sftp_peer.hpp"
#include "support/temp_dir.hpp"

namespace klv::sftp_manager {
namespace {

TEST(ListingParsers, PosixLsTimeAroundNewYear) {
    struct Case {
        std::string month, day, third;
        std::int64_t offset, now;
        std::optional<std::int64_t> want;
    };
    const std::int64_t new_year = 1767227400;  // 2026-01-01 00:30 UTC
    const std::vector<Case> cases = {
        {"Dec", "31", "23:59", 0, new_year, 1767225540},  // the previous year
        {"jan", "2", "00:30", 0, new_year, 1767313800},   // tomorrow now: still this year
        {"JAN", "2", "00:31", 0, new_year, 1735777860},   // a minute later: last year
        {"Mar", "5", "2020", 0, new_year, 1583366400},    // a year: midnight
        {"Jan", "1", "01:00", 5400, new_year, 1767223800},
        {"Mar", "5", "2020", 5400, new_year, 1583361000},
        {"Feb", "29", "10:00", 0, 1749988800, 1709200800},  // 2025 has no 29 February
        {"Feb", "29", "2023", 0, new_year, std::nullopt},
        {"Foo", "1", "10:00", 0, new_year, std::nullopt},
        {"Jan", "x", "10:00", 0, new_year, std::nullopt},
        {"Jan", "+3", "2020", 0, new_year, 1578009600},
        {"Jan", "1", "24:00", 0, new_year, std::nullopt},
        {"Jan", "1", "10:60", 0, new_year, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(posix_ls_time(c.month, c.day, c.third, c.offset, c.now), c.want)
            << c.month << " " << c.day << " " << c.third;
}

TEST(ListingParsers, ParseMode) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"755", 493},
        {"0755", 493},
        {"4755", 02755 + 02000},
        {"000", 0},
        {"75", std::nullopt},
        {"07555", std::nullopt},
        {"0788", std::nullopt},
        {"rwx", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        const auto got = parse_mode(text);
        if (want)
            EXPECT_EQ(got.value_or(99999), *want) << text;
        else
            EXPECT_EQ(got ? "<ok>" : got.error().message(),
                      "chmod mode must be a 3- or 4-digit octal value")
                << text;
    }
}

TEST(ListingParsers, HomeMarkers) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> normal = {
        {"/home/u//\r", "/home/u"},
        {"///", "/"},
        {"/", "/"},
        {"rel/x", std::nullopt},
        {"", std::nullopt},
        {"/a\x01"
         "b",
         std::nullopt},
        {"/a\xc2\x85", std::nullopt},
        {"/h\xc3\xa9", "/h\xc3\xa9"},
    };
    for (const auto& [text, want] : normal)
        EXPECT_EQ(normalize_home(text), want) << text;
    const std::vector<std::pair<std::string, std::optional<std::string>>> outputs = {
        {"motd\n__KELVANTRIM_HOME__:/root\n", "/root"},
        {"__KELVANTRIM_HOME__:/first\r\n__KELVANTRIM_HOME__:/last/\r\n", "/last"},
        {"__KELVANTRIM_HOME__:/a\nnoise after\n", "/a"},
        {"__KELVANTRIM_HOME__:\n", std::nullopt},  // 20 bytes with nothing after the marker
        {"__KELVANTRIM_HOME__:/ok\n__KELVANTRIM_HOME__:x\n", std::nullopt},  // last one wins
        {"nothing here", std::nullopt},
    };
    for (const auto& [out, want] : outputs)
        EXPECT_EQ(parse_home(out), want) << out;
}

TEST(ListingParsers, AfterFields) {
    const std::vector<std::tuple<std::string, std::size_t, std::optional<std::string>>> cases = {
        {"a b c", 2, "c"},
        {"a b  c d", 2, " c d"},  // a name beginning with a space keeps it
        {"a\tb c", 2, "c"},
        {"a b", 2, std::nullopt},
        {"a b ", 2, std::nullopt},
        {"a b\tc", 2, std::nullopt},  // exactly one space must follow
        {"  a b c", 2, "c"},
        {"a\xe2\x80\x83"
         "b c",
         2, "c"},  // Unicode white space separates fields
        {"x", 0, std::nullopt},
    };
    for (const auto& [line, n, want] : cases)
        EXPECT_EQ(after_fields(line, n), want) << line;
}

ssh_manager::RemoteRun run_of(std::string out, bool success = true, std::string err = "",
                              int code = 0) {
    ssh_manager::RemoteRun r;
    r.stdout_text = std::move(out);
    r.stderr_text = std::move(err);
    r.success = success;
    r.exit_code = code;
    return r;
}

TEST(ListingParsers, ShellListingLines) {
    const std::string gnu =
        "motd from a login shell\n"
        "@@KELVANTRIM_LS_GNU@@\n"
        "total 12\n"
        "drwxr-xr-x 2 0 0 4096 1700000000 c\n"
        "-rw-r--r-- 1 0 0 5 1700000001  leading space\n"
        "lrwxrwxrwx 1 0 0 6 1700000002 a -> x -> y\n"
        "lrwxrwxrwx 1 0 0 1 1700000003 ld -> c\n"
        "crw-rw-rw- 1 0 0 1, 3 1700000004 null\n"
        "-rw-r--r-- 1 0 0 +7 notatime x\n"
        "garbage\n"
        "@@KELVANTRIM_LINK_DIRS@@\n"
        "ld\n"
        "@@KELVANTRIM_LS_END@@\n";
    auto got = parse_shell_listing("/p", run_of(gnu));
    ASSERT_TRUE(got) << got.error().display();
    const std::vector<models::RemoteFile> want = {
        {"c", true, 4096, "drwxr-xr-x", 1700000000, std::nullopt},
        {" leading space", false, 5, "-rw-r--r--", 1700000001, std::nullopt},
        {"a", false, 6, "lrwxrwxrwx", 1700000002, false},
        {"ld", false, 1, "lrwxrwxrwx", 1700000003, true},
        {"null", false, 0, "crw-rw-rw-", 1700000004, std::nullopt},
        {"x", false, 7, "-rw-r--r--", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(*got, want);

    const std::string plain =
        "@@KELVANTRIM_LS_PLAIN@@ +0130 1767227400\n"
        "-rw-r--r--    1 0        0                5 Jan  1 01:00 new\n"
        "-rw-r--r--    1 0        0                5 Mar  5  2020 old\n"
        "crw-rw-rw-    1 0        0           1,   3 Dec 31 23:59 dev\n"
        "@@KELVANTRIM_LINK_DIRS@@\n@@KELVANTRIM_LS_END@@\n";
    auto posix = parse_shell_listing("/p", run_of(plain));
    ASSERT_TRUE(posix) << posix.error().display();
    ASSERT_EQ(posix->size(), 3u);
    EXPECT_EQ((*posix)[0].modified, 1767223800);
    EXPECT_EQ((*posix)[1].modified, 1583361000);
    EXPECT_EQ((*posix)[2].size, 0u);
    EXPECT_EQ((*posix)[2].name, "dev");
    EXPECT_EQ((*posix)[2].modified, 1767225540 - 5400);

    // A PLAIN marker with an offset out of range reads as UTC.
    auto odd = parse_shell_listing(
        "/p", run_of("@@KELVANTRIM_LS_PLAIN@@ +1500 1767227400\n"
                     "-rw-r--r-- 1 0 0 5 Mar 5 2020 f\n@@KELVANTRIM_LS_END@@\n"));
    ASSERT_TRUE(odd);
    EXPECT_EQ((*odd)[0].modified, 1583366400);
}

TEST(ListingParsers, ShellListingFailures) {
    const std::string cut_note = "\n[Kelvantrim: stdout truncated after 4 MiB]";
    struct Case {
        std::string name;
        ssh_manager::RemoteRun run;
        std::string error;
    };
    const std::string entry = "@@KELVANTRIM_LS_GNU@@\n-rw-r--r-- 1 0 0 5 1700000001 a\n";
    const std::vector<Case> cases = {
        {"cut", run_of(entry + "-rw-r--r-- 1 0 0 5 1700000001 b" + cut_note, false, "", -1),
         "cannot list /p: the folder has too many entries to show here (its listing exceeds 4 "
         "MiB); open a subfolder or use a terminal"},
        {"killed", run_of(entry, false, " Killed \n", -1),
         "cannot list /p: the listing ended early: Killed"},
        {"refused",
         run_of("@@KELVANTRIM_LS_GNU@@\n", false, "ls: cannot access: No such file\n", 2),
         "cannot list /p: ls: cannot access: No such file"},
        {"silent", run_of("", false, "", 2), "cannot list /p: ls exited with status 2"},
    };
    for (const auto& c : cases) {
        auto got = parse_shell_listing("/p", c.run);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
}

TEST(ListingParsers, StatRecordFromAttributes) {
    sftp_client::FileAttrs a;
    a.permissions = 0104755;
    a.size = 10;
    a.uid = 1;
    a.gid = 2;
    a.atime = 5;
    a.mtime = 6;
    EXPECT_EQ(remote_stat_from("~/x", a),
              (models::RemoteStat{"~/x", "file", 10, "-rwsr-xr-x", "4755", 1, 2, 6}));
    a.permissions = 0120777;
    EXPECT_EQ(remote_stat_from("l", a).kind, "symlink");
    a.permissions = 0010600;
    EXPECT_EQ(remote_stat_from("p", a).kind, "other");
    EXPECT_EQ(remote_stat_from("u", {}),
              (models::RemoteStat{"u", "unknown", std::nullopt, "?---------", std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(shell_failure({"", " boom \n", 3, false}, "ctx").message(), "ctx: boom");
    EXPECT_EQ(shell_failure({"", "", 3, false}, "ctx").message(),
              "ctx: the remote command exited with status 3");
    EXPECT_TRUE(ftp_manager::listable_name("a b"));
    for (const char* bad : {"", ".", "..", "a/b", "/"})
        EXPECT_FALSE(ftp_manager::listable_name(bad)) << bad;
}

TEST(ListingParsers, HomeFormsResolveOverSftp) {
    test::TempDir dir;
    test::ShimRules rules;
    rules.hide_extension = std::string(sftp_client::kExpandPath);
    test::SftpPeer peer(dir.path(), &rules);
    const auto home = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(resolve_path(peer.client(), "~").value_or("?"), home);
    EXPECT_EQ(resolve_path(peer.client(), "~//a/b").value_or("?"), home + "/a/b");
    EXPECT_EQ(resolve_path(peer.client(), "/abs").value_or("?"), "/abs");
    EXPECT_EQ(resolve_path(peer.client(), "").value_or("?"), "");
    auto user = resolve_path(peer.client(), "~bob/x");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().display(), "the server cannot resolve ~bob/x; use an absolute path");

    test::SftpPeer full(dir.path());
    auto root = resolve_path(full.client(), "~root/x");
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(*root, "/root/x");
}

}  // namespace
}  // namespace klv::sftp_manager
