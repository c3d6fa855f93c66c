// FTP through curl: the URL and path forms, curl's fixed options, the LIST and MLSD readers, and
// the operations against real servers: vsftpd with TLS (anonymous, no MLSD) and pyftpdlib
// without TLS (one account, RNTO refused onto an existing file, every command logged).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "files/access/ftp.hpp"
#include "files/access/ftp_listing.hpp"
#include "files/access/ftp_ops.hpp"
#include "files/access/ftp_peers.hpp"
#include "support/loopback_listener.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using ftp_manager::FtpProfile;

FtpProfile profile_of(std::string host, std::optional<std::uint16_t> port, std::string user = "u",
                      std::string password = "") {
    FtpProfile p;
    p.server.id = "srv";
    p.server.host = std::move(host);
    p.server.ftp_port = port;
    p.server.username = std::move(user);
    p.server.protocols = {"ftp"};
    p.password =
        [password](const models::Server&) -> Result<std::optional<vault_crypto::SecretString>> {
        return vault_crypto::SecretString(password.begin(), password.end());
    };
    return p;
}

// ---- the forms of URLs, paths and options ----

TEST(FtpForms, Urls) {
    struct Case {
        std::string host;
        std::optional<std::uint16_t> port;
        std::string path;
        bool folder;
        std::string url;
    };
    for (const auto& c : std::vector<Case>{
             {"fe80::1", std::nullopt, "/", true, "ftp://[fe80::1]:21/"},
             {"[::1]", 2121, "a", false, "ftp://[::1]:2121/a"},
             {"h", 21, "my file#1.txt", false, "ftp://h:21/my%20file%231.txt"},
             {"h", 21, "/~a-b.c_d/", false, "ftp://h:21/~a-b.c_d/"},
             {"h", 21, "/d", true, "ftp://h:21/d/"},
             {"h", 21, "  ", false, "ftp://h:21/"},
             {"h", 21, "/%?é", false, "ftp://h:21/%25%3F%C3%A9"},
         }) {
        EXPECT_EQ(ftp_manager::ftp_url(profile_of(c.host, c.port), c.path, c.folder), c.url)
            << c.path;
    }
}

TEST(FtpForms, PathFunctions) {
    EXPECT_EQ(ftp_manager::normalize_path("", false), "/");
    EXPECT_EQ(ftp_manager::normalize_path("   ", true), "/");
    EXPECT_EQ(ftp_manager::normalize_path("a/b", false), "/a/b");
    EXPECT_EQ(ftp_manager::normalize_path("a", true), "/a/");
    EXPECT_EQ(ftp_manager::normalize_path("/ x ", false), "/ x ") << "kept as given";

    EXPECT_EQ(*ftp_manager::ftp_command_path("a/b"), "/a/b");
    EXPECT_EQ(*ftp_manager::ftp_command_path(""), "/");
    for (std::string bad : {std::string("/a\nb"), std::string("/a\rb"), std::string("/a\0b", 4)})
        EXPECT_EQ(ftp_manager::ftp_command_path(bad).error().message(),
                  "FTP command paths must not contain CR, LF, or NUL characters");

    struct Split {
        std::string path;
        std::string folder, name, error;
    };
    for (const auto& c : std::vector<Split>{
             {"/a/b/", "/a", "b", ""},
             {"/x", "/", "x", ""},
             {"a", "", "", "a is not an absolute remote path"},
             {"/a/..", "", "", "/a/.. does not name a file"},
             {"/a/.", "", "", "/a/. does not name a file"},
             {"/", "", "", "/ is not an absolute remote path"},
         }) {
        auto split = ftp_manager::split_remote_path(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(split) << c.path;
            EXPECT_EQ(*split, std::pair(c.folder, c.name)) << c.path;
        } else {
            ASSERT_FALSE(split) << c.path;
            EXPECT_EQ(split.error().message(), c.error);
        }
    }
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(ftp_manager::folder_and_name("/a/b/"), P("/a", "b"));
    EXPECT_EQ(ftp_manager::folder_and_name("/b"), P("/", "b"));
    EXPECT_EQ(ftp_manager::folder_and_name("b"), P("/", "b"));
    EXPECT_EQ(ftp_manager::folder_and_name("//b"), P("/", "b"));
    EXPECT_EQ(ftp_manager::folder_and_name("/"), P("/", ""));
}

TEST(FtpForms, CurlArguments) {
    using V = std::vector<std::string>;
    EXPECT_EQ(
        ftp_manager::curl_args(true),
        (V{"--globoff", "--fail", "--silent", "--show-error", "--path-as-is", "--connect-timeout",
           "15", "--max-time", "120", "--speed-limit", "1", "--speed-time", "60"}));
    EXPECT_EQ(ftp_manager::curl_args(false),
              (V{"--globoff", "--fail", "--silent", "--show-error", "--path-as-is",
                 "--connect-timeout", "15", "--speed-limit", "1", "--speed-time", "60"}));
}

// ---- the listing readers ----

constexpr std::int64_t kJan31 = 1706702400;  // 2024-01-31 12:00:00 UTC

TEST(FtpListing, MlsdLines) {
    struct Case {
        std::string line;
        std::vector<models::RemoteFile> want;
    };
    const auto file = [](std::string name, std::uint64_t size, std::string perms,
                         std::optional<std::int64_t> t) {
        return models::RemoteFile{std::move(name), false, size, std::move(perms), t, std::nullopt};
    };
    for (const auto& c : std::vector<Case>{
             {"type=file;size=12;modify=20240131120000;unix.mode=0644; a b.txt",
              {file("a b.txt", 12, "-rw-r--r--", kJan31)}},
             {"type=dir;modify=20240131120000.123; sub",
              {{"sub", true, 0, "d", kJan31, std::nullopt}}},
             {"type=cdir; .\r\ntype=pdir; ..", {}},
             {"type=OS.unix=symlink;size=5; ln", {file("ln", 5, "l", std::nullopt)}},
             {"type=file;unix.mode=4755; s", {file("s", 0, "-rwsr-xr-x", std::nullopt)}},
             {"type=file;unix.mode=1644; t", {file("t", 0, "-rw-r--r-T", std::nullopt)}},
             {"type=file;unix.mode=2700; g", {file("g", 0, "-rwx--S---", std::nullopt)}},
             {"type=file;size=+7;SIZE=9; last", {file("last", 9, "-", std::nullopt)}},
             {"type=file;size=x;unix.mode=9; odd", {file("odd", 0, "-", std::nullopt)}},
             // The time must be 14 digits of a real date and time.
             {"type=file;modify=2024013112000; short", {file("short", 0, "-", {})}},
             {"type=file;modify=20240230120000; feb30", {file("feb30", 0, "-", {})}},
             {"type=file;modify=20240131126000; min60", {file("min60", 0, "-", {})}},
             {"type=file;modify=+0240131120000; plus", {file("plus", 0, "-", {})}},
             {"size=3; untyped", {}},
             {"nospace", {}},
             {"type=file; a/b", {}},
             {"type=file; ", {}},
         }) {
        EXPECT_EQ(ftp_manager::parse_mlsd(c.line), c.want) << c.line;
    }
}

TEST(FtpListing, ListLines) {
    struct Case {
        std::string text;
        std::vector<models::RemoteFile> want;
    };
    const std::int64_t now = kJan31;
    const std::int64_t jan1_10 = 1704103200;  // 2024-01-01 10:00 UTC
    for (const auto& c : std::vector<Case>{
             {"crw-rw---- 1 root disk 8, 0 Jan 01 10:00 sda",
              {{"sda", false, 0, "crw-rw----", jan1_10, std::nullopt}}},
             {"lrwxrwxrwx 1 u g 7 Jan 01 10:00 cur -> target",
              {{"cur", false, 7, "lrwxrwxrwx", jan1_10, std::nullopt}}},
             {"drwxr-xr-x 2 u g 4096 Jan 01 2023 my dir",
              {{"my dir", true, 4096, "drwxr-xr-x", 1672531200, std::nullopt}}},
             {"01-15-24  03:45PM       <DIR>          My Folder",
              {{"My Folder", true, 0, "d", 1705333500, std::nullopt}}},
             {"12-31-69 12:00AM 10 a.txt", {{"a.txt", false, 10, "-", 3155673600, std::nullopt}}},
             {"02-30-24 01:00PM 5 bad-date.txt",
              {{"bad-date.txt", false, 5, "-", std::nullopt, std::nullopt}}},
             {"01-15-2024 13:00PM 5 bad-hour.txt",
              {{"bad-hour.txt", false, 5, "-", std::nullopt, std::nullopt}}},
             // The ls header is no entry; later on the same text it is an ordinary line.
             {"total 12\n-rw-r--r-- 1 u g 3 Jan 01 10:00 x",
              {{"x", false, 3, "-rw-r--r--", jan1_10, std::nullopt}}},
             {"\n  total   0  \r\n", {}},
             {"a\ntotal 12",
              {{"a", false, 0, "-", std::nullopt, std::nullopt},
               {"total 12", false, 0, "-", std::nullopt, std::nullopt}}},
             {"total 12a", {{"total 12a", false, 0, "-", std::nullopt, std::nullopt}}},
             {"totals 3", {{"totals 3", false, 0, "-", std::nullopt, std::nullopt}}},
             {".\n..\n", {}},
             // Blanks inside and at the start of a name stay, with or without bytes outside ASCII
             // before it.
             {"-rw-r--r-- 1 jürgen g 3 Jan 01 10:00 two  spaces",
              {{"two  spaces", false, 3, "-rw-r--r--", jan1_10, std::nullopt}}},
             {"-rw-r--r-- 1 u g 3 Jan 01 10:00  lead",
              {{" lead", false, 3, "-rw-r--r--", jan1_10, std::nullopt}}},
             {"-rw-r--r-- 1 u g 3 Foo 01 10:00 x",
              {{"-rw-r--r-- 1 u g 3 Foo 01 10:00 x", false, 0, "-", std::nullopt, std::nullopt}}},
         }) {
        EXPECT_EQ(ftp_manager::parse_list(c.text, now), c.want) << c.text;
    }
}

// ---- against real servers ----

class FtpPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = ftp_peers_unavailable(); !why.empty()) GTEST_SKIP() << why;
        ftp_manager::testing::reset_plain_endpoints();
        ftp_manager::testing::reset_without_mlsd();
        ftp_manager::shutting_down()->store(false);
    }
    void TearDown() override { ftp_manager::shutting_down()->store(false); }

    static FtpProfile anonymous(const Vsftpd& server) {
        return profile_of("127.0.0.1", server.port(), "anonymous", "");
    }
    static FtpProfile account(const PyFtpd& server, std::string password = "secret",
                              bool allow_plain = true) {
        auto p = profile_of("127.0.0.1", server.port(), "klv", std::move(password));
        p.allow_plain = allow_plain;
        return p;
    }
    static std::vector<std::string> names(const std::vector<models::RemoteFile>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.name);
        return out;
    }
    static void give_to_ftp(const fs::path& path) {
        const passwd* ftp = ::getpwnam("ftp");
        ASSERT_TRUE(ftp);
        ASSERT_EQ(::chown(path.c_str(), ftp->pw_uid, ftp->pw_gid), 0);
    }
    // Names in the folder that are part files.
    static std::vector<std::string> parts_in(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().find(".klv-part-") != std::string::npos)
                out.push_back(e.path().filename().string());
        return out;
    }

    TempDir local;
    ScopedEnv env;
};

TEST_F(FtpPeers, VsftpdOverTlsListsThroughListAndCopiesBothWays) {
    Vsftpd server(true);
    env.set("CURL_CA_BUNDLE", server.ca_file().string());
    const auto p = anonymous(server);
    const std::string key = "127.0.0.1:" + std::to_string(server.port());
    write_file(server.pub() / "seen.txt", "abc");
    give_to_ftp(server.pub() / "seen.txt");

    // vsftpd has no MLSD: the fallback is remembered only after LIST worked.
    auto listed = ftp_manager::list_dir(p, "/pub");
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(names(*listed), std::vector<std::string>{"seen.txt"});
    EXPECT_EQ((*listed)[0].size, 3u);
    EXPECT_TRUE((*listed)[0].permissions.starts_with("-rw")) << (*listed)[0].permissions;
    EXPECT_TRUE((*listed)[0].modified.has_value());
    EXPECT_TRUE(ftp_manager::testing::without_mlsd(key));
    EXPECT_FALSE(ftp_manager::testing::plain_endpoint_known(key)) << "TLS was used";

    // Upload through a fresh part, into a folder that does not exist yet.
    write_file(local / "report.pdf", std::string(100000, 'r'));
    ASSERT_TRUE(ftp_manager::upload(p, local / "report.pdf", "/pub/in"));
    EXPECT_EQ(read_file(server.pub() / "in" / "report.pdf"), std::string(100000, 'r'));
    EXPECT_TRUE(parts_in(server.pub() / "in").empty());
    // Again onto the existing file: vsftpd replaces on RNTO by itself.
    write_file(local / "report.pdf", "second");
    ASSERT_TRUE(ftp_manager::upload(p, local / "report.pdf", "/pub/in/"));
    EXPECT_EQ(read_file(server.pub() / "in" / "report.pdf"), "second");

    // A folder target is refused after the part went up, and the part is deleted.
    fs::create_directory(server.pub() / "in" / "box");
    give_to_ftp(server.pub() / "in" / "box");
    write_file(local / "box", "x");
    auto onto_folder = ftp_manager::upload(p, local / "box", "/pub/in");
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().message(), "/pub/in/box is a folder and cannot be replaced");
    EXPECT_TRUE(parts_in(server.pub() / "in").empty());

    // Download back into a local file.
    ASSERT_TRUE(ftp_manager::download(p, "/pub/in/report.pdf", local / "back.pdf"));
    EXPECT_EQ(read_file(local / "back.pdf"), "second");
    EXPECT_TRUE(parts_in(local.path()).empty());

    // Create, its refusals, duplicate and rename.
    ASSERT_TRUE(ftp_manager::create(p, "pub/new", true));
    EXPECT_TRUE(fs::is_directory(server.pub() / "new"));
    ASSERT_TRUE(ftp_manager::create(p, "/pub/new/empty.txt", false));
    EXPECT_EQ(fs::file_size(server.pub() / "new" / "empty.txt"), 0u);
    EXPECT_EQ(ftp_manager::create(p, "/pub/new/empty.txt", false).error().message(),
              "/pub/new/empty.txt already exists");
    EXPECT_EQ(ftp_manager::create(p, "/pub/..", true).error().message(),
              "/pub/.. does not name a file");
    ASSERT_TRUE(ftp_manager::duplicate(p, "/pub/in/report.pdf", "/pub/new/copy.pdf"));
    EXPECT_EQ(read_file(server.pub() / "new" / "copy.pdf"), "second");
    EXPECT_TRUE(parts_in(server.pub() / "new").empty());
    EXPECT_EQ(
        ftp_manager::duplicate(p, "/pub/in/report.pdf", "/pub/in/report.pdf").error().message(),
        "/pub/in/report.pdf already exists");
    EXPECT_EQ(ftp_manager::duplicate(p, "/pub/new", "/pub/new2").error().message(),
              "FTP can duplicate files only, not folders");
    EXPECT_EQ(ftp_manager::duplicate(p, "/pub/gone", "/pub/x").error().message(),
              "/pub/gone no longer exists");
    ASSERT_TRUE(ftp_manager::rename(p, "/pub/new/copy.pdf", "/pub/moved.pdf", false));
    EXPECT_TRUE(fs::exists(server.pub() / "moved.pdf"));
    EXPECT_EQ(ftp_manager::rename(p, "/pub/moved.pdf", "/pub/seen.txt", false).error().message(),
              "/pub/seen.txt already exists");
    EXPECT_EQ(ftp_manager::rename(p, "/pub/moved.pdf", "/pub/new", true).error().message(),
              "/pub/new is a folder and cannot be replaced");
    ASSERT_TRUE(ftp_manager::rename(p, "/pub/moved.pdf", "/pub/seen.txt", true));
    EXPECT_EQ(read_file(server.pub() / "seen.txt"), "second");

    // Delete: a file, an empty folder, and a folder with something in it.
    ASSERT_TRUE(ftp_manager::remove(p, "/pub/seen.txt"));
    EXPECT_FALSE(fs::exists(server.pub() / "seen.txt"));
    auto full = ftp_manager::remove(p, "/pub/new");
    ASSERT_FALSE(full);
    EXPECT_TRUE(
        full.error().message().starts_with("could not delete as a file (ftp command "
                                           "failed: "))
        << full.error().message();
    EXPECT_NE(full.error().message().find(") or as a directory (ftp command failed: "),
              std::string::npos)
        << full.error().message();
    ASSERT_TRUE(ftp_manager::remove(p, "/pub/new/empty.txt"));
    ASSERT_TRUE(ftp_manager::remove(p, "/pub/new"));
    EXPECT_FALSE(fs::exists(server.pub() / "new"));
}

TEST_F(FtpPeers, AFailedDownloadLeavesNoPartAndTheDestinationAsItWas) {
    Vsftpd server(false);
    auto p = anonymous(server);
    p.allow_plain = true;
    write_file(local / "keep.txt", "old");
    auto missing = ftp_manager::download(p, "/pub/absent.txt", local / "keep.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("download failed: "))
        << missing.error().message();
    EXPECT_EQ(read_file(local / "keep.txt"), "old");
    EXPECT_TRUE(parts_in(local.path()).empty());
    // A connection that is refused is returned from the MLSD attempt at once.
    auto closed = profile_of("127.0.0.1", free_port());
    auto refused = ftp_manager::list_dir(closed, "/");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("onnect"), std::string::npos)
        << refused.error().message();
}

TEST_F(FtpPeers, WithoutTlsTheOperatorMustAgreeAndIsWarnedOncePerEndpoint) {
    ScopedLog log;
    PyFtpd server;
    write_file(server.root() / "a.txt", "A");
    const std::string key = "127.0.0.1:" + std::to_string(server.port());

    auto refused = ftp_manager::list_dir(account(server, "secret", false), "/");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(ftp_manager::has_code(refused.error(), ftp_manager::kTlsRefused));
    EXPECT_FALSE(ftp_manager::testing::plain_endpoint_known(key));
    auto commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "PASS"), 0) << "no password in clear";

    for (int round = 0; round < 2; ++round) {
        auto p = account(server);
        auto listed = ftp_manager::list_dir(p, "/");
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_EQ(names(*listed), std::vector<std::string>{"a.txt"});
        EXPECT_TRUE(p.ran_plain);
    }
    EXPECT_EQ(log.count("ftp: " + key +
                        " does not support TLS (AUTH TLS); credentials and files "
                        "for server srv travel unencrypted"),
              1u);
    // Every plain run was preceded by a TLS attempt, and no PASS went before its AUTH.
    commands = server.commands();
    int auth = 0, pass = 0;
    for (const auto& c : commands) {
        if (c == "AUTH TLS") ++auth;
        if (c == "PASS") {
            ++pass;
            EXPECT_GE(auth, pass) << "PASS before AUTH";
        }
    }
    EXPECT_EQ(pass, 2);
    EXPECT_EQ(auth, 3);
}

TEST_F(FtpPeers, PasswordsReachCurlOnlyOnItsStandardInput) {
    const std::string password = R"(p"a\ss "x\)";
    PyFtpd server({.password = password});
    write_file(server.root() / "f", "1");
    auto listed = ftp_manager::list_dir(account(server, password), "/");
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(names(*listed), std::vector<std::string>{"f"});
    EXPECT_FALSE(ftp_manager::list_dir(account(server, "not it"), "/"));
    auto line_feed = ftp_manager::list_dir(account(server, "a\nb"), "/");
    ASSERT_FALSE(line_feed);
    EXPECT_EQ(line_feed.error().message(),
              "FTP credentials containing CR, LF, or NUL cannot be passed safely to curl config "
              "input");

    // A server that accepts the connection and never greets holds curl running: its command
    // line is read then, and the exit flag stops it.
    LoopbackListener listener({.backlog = 4});
    const std::string url_part = "127.0.0.1:" + std::to_string(listener.port());
    Result<std::vector<models::RemoteFile>> silent = fail("not run");
    std::thread run([&] {
        silent =
            ftp_manager::list_dir(profile_of("127.0.0.1", listener.port(), "klv", password), "/");
    });
    std::string cmdline;
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& e : fs::directory_iterator("/proc")) {
                std::ifstream in(e.path() / "cmdline");
                std::string line((std::istreambuf_iterator<char>(in)), {});
                if (line.starts_with(std::string("curl\0", 5)) &&
                    line.find(url_part) != std::string::npos) {
                    cmdline = line;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30)));
    ftp_manager::shutting_down()->store(true);
    run.join();
    listener.close();
    EXPECT_NE(cmdline.find(std::string("--config\0-\0", 11)), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("a\\ss"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("klv:"), std::string::npos) << cmdline;
    ASSERT_FALSE(silent);
    EXPECT_NE(silent.error().message().find(ftp_manager::kStoppedNote), std::string::npos)
        << silent.error().message();
}

TEST_F(FtpPeers, RawCommandsAndTheReplaceByWayOfTheAsideName) {
    PyFtpd server;
    const auto p = account(server);
    fs::create_directories(server.root() / "in" / "full");
    write_file(server.root() / "in" / "full" / "x", "x");
    write_file(server.root() / "in" / "report.pdf", "old");

    // The server refuses RNTO onto the existing file: the old one goes aside, the new one in,
    // and the aside file is deleted.
    write_file(local / "report.pdf", "new");
    ASSERT_TRUE(ftp_manager::upload(p, local / "report.pdf", "/in"));
    EXPECT_EQ(read_file(server.root() / "in" / "report.pdf"), "new");
    EXPECT_TRUE(parts_in(server.root() / "in").empty());

    // chmod: the modes sent, the ones refused.
    for (std::string mode : {"0755", "644"})
        ASSERT_TRUE(ftp_manager::chmod(p, "in/report.pdf", mode)) << mode;
    EXPECT_EQ(fs::status(server.root() / "in" / "report.pdf").permissions(), fs::perms(0644));
    for (std::string mode : {"8", "75", "07555", "0x75", ""})
        EXPECT_EQ(ftp_manager::chmod(p, "/in/report.pdf", mode).error().message(),
                  "chmod mode must be a 3- or 4-digit octal value")
            << mode;

    // Delete of a non-empty folder: DELE, then RMD, both answers in the error.
    auto full = ftp_manager::remove(p, "/in/full");
    ASSERT_FALSE(full);
    EXPECT_TRUE(
        full.error().message().starts_with("could not delete as a file (ftp command "
                                           "failed: curl: (21) QUOT command failed with "
                                           "550"))
        << full.error().message();
    EXPECT_NE(full.error().message().find(") or as a directory (ftp command failed: curl: (21) "
                                          "QUOT command failed with 550"),
              std::string::npos)
        << full.error().message();

    // Rename with and without overwrite.
    write_file(server.root() / "in" / "b.txt", "b");
    EXPECT_EQ(ftp_manager::rename(p, "/in/b.txt", "/in/report.pdf", false).error().message(),
              "/in/report.pdf already exists");
    ASSERT_TRUE(ftp_manager::rename(p, "/in/b.txt", "/in/c.txt", false));

    std::vector<std::string> sent;
    for (const auto& c : server.commands())
        if (c.starts_with("SITE") || c.starts_with("RN") || c.starts_with("DELE") ||
            c.starts_with("RMD"))
            sent.push_back(c);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "SITE CHMOD 0755 /in/report.pdf"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "SITE CHMOD 644 /in/report.pdf"), sent.end());
    const auto dele = std::find(sent.begin(), sent.end(), "DELE /in/full");
    ASSERT_NE(dele, sent.end());
    EXPECT_EQ(*(dele + 1), "RMD /in/full");
    EXPECT_EQ(sent.back(), "RNTO /in/c.txt");
    EXPECT_EQ(*(sent.end() - 2), "RNFR /in/b.txt");
}

TEST_F(FtpPeers, AReplaceThatCannotBeUndoneSaysWhereBothFilesAre) {
    PyFtpd server({.refuse_rnto = {"report.pdf"}});
    const auto p = account(server);
    fs::create_directories(server.root() / "in");
    write_file(server.root() / "in" / "report.pdf", "old");
    write_file(local / "report.pdf", "new");
    auto stranded = ftp_manager::upload(p, local / "report.pdf", "/in");
    ASSERT_FALSE(stranded);
    EXPECT_TRUE(ftp_manager::has_code(stranded.error(), ftp_manager::kStranded));
    const auto parts = parts_in(server.root() / "in");
    ASSERT_EQ(parts.size(), 2u) << "the aside and the part stay";
    EXPECT_FALSE(fs::exists(server.root() / "in" / "report.pdf"));
    std::string aside, part;
    for (const auto& name : parts)
        (read_file(server.root() / "in" / name) == "old" ? aside : part) = "/in/" + name;
    ASSERT_FALSE(aside.empty());
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(stranded.error().message(),
              "ftp command failed: curl: (21) QUOT command failed with 550; nothing is at "
              "/in/report.pdf now: the original is kept at " +
                  aside + " and the new file is at " + part);
}

TEST_F(FtpPeers, DuplicatesAreLimitedToOneGibibyte) {
    PyFtpd server;
    const auto p = account(server);
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, off_t>>{{"limit", 1073741824}, {"over", 1073741825}}) {
        const int fd = ::open((server.root() / name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    auto over = ftp_manager::duplicate(p, "/over", "/over2");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "FTP duplicates files of up to 1024 MiB, through a local copy; download and upload "
              "larger files instead");
    auto commands = server.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.starts_with("RETR"); }),
              0)
        << "refused before any download";
    EXPECT_TRUE(ftp_manager::check_duplicate_size(1073741824));
    EXPECT_TRUE(ftp_manager::check_duplicate_size(std::nullopt));
    ASSERT_TRUE(ftp_manager::duplicate(p, "/limit", "/limit2"));
    EXPECT_EQ(fs::file_size(server.root() / "limit2"), 1073741824u);
}

TEST_F(FtpPeers, MlsdRefusalsFallBackToList) {
    PyFtpd server({.refuse_mlsd = true});
    write_file(server.root() / "one.txt", "1");
    fs::create_directory(server.root() / "Dir");
    const auto p = account(server);
    const std::string key = "127.0.0.1:" + std::to_string(server.port());
    auto listed = ftp_manager::list_dir(p, "/");
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"Dir", "one.txt"}));
    EXPECT_TRUE(ftp_manager::testing::without_mlsd(key));
    ASSERT_TRUE(ftp_manager::list_dir(p, "/"));
    auto commands = server.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.starts_with("MLSD"); }),
              1)
        << "asked once";

    // With MLSD: the facts are read.
    PyFtpd mlsd;
    write_file(mlsd.root() / "m.txt", "12345");
    auto facts = ftp_manager::list_dir(account(mlsd), "/");
    ASSERT_TRUE(facts);
    ASSERT_EQ(facts->size(), 1u);
    EXPECT_EQ((*facts)[0].size, 5u);
    EXPECT_EQ((*facts)[0].permissions, "-") << "pyftpdlib sends no unix.mode: the type alone";
    EXPECT_TRUE((*facts)[0].modified.has_value());
    EXPECT_FALSE(ftp_manager::testing::without_mlsd("127.0.0.1:" + std::to_string(mlsd.port())));
}

TEST_F(FtpPeers, AListingOverFourMebibytesIsRefused) {
    PyFtpd server;
    // MLSD lines of about 100 bytes each.
    const std::string stem(60, 'n');
    for (int i = 0; i < 45000; ++i)
        std::ofstream(server.root() / (stem + std::to_string(i)));
    auto listed = ftp_manager::list_dir(account(server), "/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "the listing is larger than 4 MiB");
}

TEST_F(FtpPeers, ShuttingDownStopsARunningDownload) {
    PyFtpd server;
    const int fd = ::open((server.root() / "big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(64) << 30), 0);
    ::close(fd);
    const auto p = account(server);
    std::thread stopper([&] {
        // Raised once the download has begun writing its part.
        eventually([&] { return !parts_in(local.path()).empty(); }, std::chrono::seconds(30),
                   std::chrono::milliseconds(5));
        ftp_manager::shutting_down()->store(true);
    });
    auto stopped = ftp_manager::download(p, "/big", local / "big");
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message().starts_with("download failed: "));
    EXPECT_TRUE(stopped.error().message().ends_with(ftp_manager::kStoppedNote))
        << stopped.error().message();
    EXPECT_TRUE(parts_in(local.path()).empty());
}

// ---- against a peer that misbehaves ----

class HostileFtp : public FtpPeers {
  protected:
    void TearDown() override {
        ftp_manager::testing::set_stall_window(std::nullopt);
        FtpPeers::TearDown();
    }
    static FtpProfile plain(const HostileFtpd& server) {
        auto p = profile_of("127.0.0.1", server.port(), "u", "p");
        p.allow_plain = true;
        return p;
    }
    std::vector<std::string> files_in_local() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(local.path()))
            out.push_back(e.path().filename().string());
        return out;
    }
};

// A listing that never ends is cut at its bound, with curl ended rather than read to the time
// limit (the test would take two minutes otherwise).
TEST_F(HostileFtp, AnEndlessListingStopsAtItsBound) {
    HostileFtpd server("endless");
    const auto started = std::chrono::steady_clock::now();
    auto listed = ftp_manager::list_dir(plain(server), "/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "the listing is larger than 4 MiB");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
}

// A server that trickles 2 bytes a second is ended by the stall rule (its window shortened
// here), and one that sends more than it announced fails with both sizes; neither leaves a file.
TEST_F(HostileFtp, ADownloadThatStallsOrOverrunsItsSizeKeepsNothing) {
    {
        HostileFtpd slow("slow");
        ftp_manager::testing::set_stall_window(std::chrono::milliseconds(1500));
        auto stalled = ftp_manager::download(plain(slow), "/big", local / "big");
        ASSERT_FALSE(stalled);
        EXPECT_EQ(stalled.error().message(), "download failed: the FTP server stopped sending");
        EXPECT_TRUE(files_in_local().empty());
    }
    for (const std::uint64_t sent : {std::uint64_t(300000), std::uint64_t(0)}) {
        HostileFtpd lying("lying", sent);
        auto short_or_long = ftp_manager::download(plain(lying), "/f", local / "f");
        ASSERT_FALSE(short_or_long) << sent;
        EXPECT_EQ(
            short_or_long.error().message(),
            fmt::format("download failed: the FTP server announced 5 bytes for /f and sent {}",
                        sent));
        EXPECT_TRUE(files_in_local().empty());
    }
    HostileFtpd exact("lying", 5);
    ASSERT_TRUE(ftp_manager::download(plain(exact), "/f", local / "f"));
    EXPECT_EQ(read_file(local / "f"), "xxxxx");
}

// The operator's Cancel ends a running copy's curl at once and removes its part.
TEST_F(HostileFtp, ACancelledDownloadEndsItsCurlAndLeavesNoPart) {
    HostileFtpd slow("slow");
    const auto cancel = child_cancel::make_flag();
    std::thread canceller([&] {
        eventually([&] { return !parts_in(local.path()).empty(); }, std::chrono::seconds(30),
                   std::chrono::milliseconds(5));
        cancel->store(true);
    });
    auto cancelled = ftp_manager::download(plain(slow), "/big", local / "big", cancel);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "the FTP copy was cancelled");
    EXPECT_TRUE(files_in_local().empty());
}

// Names no path can be made of are counted, not shown; the listing's own "." and ".." are not
// entries.
TEST_F(HostileFtp, ListingsCountTheNamesTheyLeaveOut) {
    HostileFtpd server("badnames");
    auto listed = ftp_manager::list_folder(plain(server), "/");
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(names(listed->entries), std::vector<std::string>{"good.txt"});
    EXPECT_EQ(listed->left_out, 3u);
    std::uint64_t left_out = 0;
    const auto entries = ftp_manager::parse_list(
        "drwxr-xr-x 2 u g 1 Jan 01 10:00 .\r\ndrwxr-xr-x 2 u g 1 Jan 01 10:00 ..\r\n"
        "-rw-r--r-- 1 u g 1 Jan 01 10:00 a/b\r\n-rw-r--r-- 1 u g 1 Jan 01 10:00 ok\r\n",
        0, &left_out);
    EXPECT_EQ(names(entries), std::vector<std::string>{"ok"});
    EXPECT_EQ(left_out, 1u);
}

}  // namespace
}  // namespace klv::test
