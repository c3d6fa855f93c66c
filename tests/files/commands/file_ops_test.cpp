// The SFTP pane's changing commands through the real dispatcher against loopback sshds: with an
// SFTP subsystem and without one (the shell scripts), as root and as a test account whose home
// lies in the fixture's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/commands/file_world.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using commands::files::delete_script;
using commands::files::duplicate_script;
using commands::files::refused_deletion;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

// Owner of the test account's home, which the fixture gives the account.
uid_t owner_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

void give(const fs::path& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

class FileOps : public FileWorld {
  protected:
    // The outcomes of the audit rows of `action`, in order.
    std::vector<std::string> outcomes(const std::string& action) {
        return audit_column("outcome", action);
    }
};

TEST(FileOpScripts, DeletionRefusesRootsDotsAndHomeSpellings) {
    struct Case {
        std::string path;
        bool refused;
    };
    for (const auto& c : std::vector<Case>{{"/", true},
                                           {"//", true},
                                           {"/C:", true},
                                           {"/c:/", true},
                                           {"/x/../etc", true},
                                           {"/srv/./a", true},
                                           {"~", true},
                                           {"~bob", true},
                                           {"~bob/", true},
                                           {"~/old", false},
                                           {"~bob/x", false},
                                           {"/home/ana/tmp", false},
                                           {"/srv/a..b", false},
                                           {"/C:x", false}}) {
        EXPECT_EQ(refused_deletion(c.path).has_value(), c.refused) << c.path;
    }
    EXPECT_EQ(refused_deletion("/").value(),
              "refusing to delete \"/\": it is a filesystem root or the home folder");
}

TEST(FileOpScripts, ManyDeletionsGoInBatchesOfTwoHundredInOneScript) {
    std::vector<std::string> paths;
    for (int i = 0; i < 450; ++i)
        paths.push_back(fmt::format("/srv/f{}/", i));
    const auto script = delete_script(paths);
    const auto rm = lines_starting(script, "rm -rf -- ");
    ASSERT_EQ(rm.size(), 3u) << script;
    EXPECT_EQ(count_of(rm[0], "'/srv/f"), 200u);
    EXPECT_EQ(count_of(rm[1], "'/srv/f"), 200u);
    EXPECT_EQ(count_of(rm[2], "'/srv/f"), 50u);
    EXPECT_NE(rm[0].find("'/srv/f0' '/srv/f1' "), std::string::npos) << "trailing / removed";
    EXPECT_TRUE(rm[2].ends_with(" || s=1"));
    EXPECT_EQ(lines_starting(script, "exit $s").size(), 1u);
}

// The target created by someone else between the test and mkdir is still "already exists".
TEST(FileOpScripts, DuplicateScriptExitsSeventeenWhenTheTargetAppearsLate) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "src" / "in");
    write_file(dir / "bin" / "mkdir", "#!/bin/sh\n/bin/mkdir \"$@\"\nexit 1\n", 0755);
    ProcessOptions o;
    o.env["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
    const auto run = run_process(
        {"/bin/sh", "-c", duplicate_script((dir / "src").string(), (dir / "dst").string())}, o);
    EXPECT_EQ(run.exit_code, 17) << run.err;
    EXPECT_EQ(run.out, "@@KELVANTRIM_DUPLICATE@@\n");
}

TEST_F(FileOps, CreateOverSftpAndShell) {
    sftp_server();
    shell_server();
    for (const std::string server : {"sftp", "shell"}) {
        SCOPED_TRACE(server);
        const fs::path folder = remote / (server + "-dir");
        const fs::path file = remote / (server + "-file");
        ASSERT_TRUE(on("sftp_create", server, {{"path", folder}, {"folder", true}}).ok);
        ASSERT_TRUE(on("sftp_create", server, {{"path", file}, {"folder", false}}).ok);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(fs::file_size(file), 0u);
        write(file, "kept");
        const auto again = on("sftp_create", server, {{"path", folder}, {"folder", true}});
        EXPECT_EQ(again.code(), "remote.operation_failed");
        const auto file_again = on("sftp_create", server, {{"path", file}, {"folder", false}});
        EXPECT_FALSE(file_again.ok);
        if (server == "sftp") {
            EXPECT_EQ(again.message(),
                      fmt::format("cannot create {0}: {0} already exists", folder.string()));
            EXPECT_EQ(file_again.message(),
                      fmt::format("cannot create {0}: {0} already exists", file.string()));
        } else {
            EXPECT_NE(again.message().find("mkdir"), std::string::npos) << again.message();
            EXPECT_NE(again.message().find("File exists"), std::string::npos);
        }
        EXPECT_EQ(slurp(file), "kept") << "an existing file is never truncated";
    }
    const auto blank = on("sftp_create", "sftp", {{"path", "  "}, {"folder", true}});
    EXPECT_EQ(blank.code(), "validation.invalid_value");
    EXPECT_EQ(blank.field(), "path");
    EXPECT_EQ(blank.message(), "a new file or folder needs a name without control characters");
    EXPECT_EQ(on("sftp_create", "sftp", {{"path", "/tmp/a\tb"}, {"folder", true}}).field(), "path");
    const auto rows = outcomes("file.create");
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[8], "failed");
    EXPECT_EQ(audit_column("detail", "file.create")[8],
              "sftp · folder · validation.invalid_value (path)");
}

TEST_F(FileOps, DuplicateOverShellAndSftp) {
    sftp_server();
    shell_server();
    for (const std::string server : {"sftp", "shell"}) {
        SCOPED_TRACE(server);
        const fs::path base = remote / server;
        const fs::path app = base / "app";
        write(app / ".hidden", "secret");
        write(app / "sub" / "f.txt", "text");
        fs::create_symlink("sub/f.txt", app / "link");
        fs::permissions(app / "sub" / "f.txt", fs::perms(0640));
        write(base / "taken" / "x", "");
        struct Case {
            std::string from;
            std::string to;
            std::string error;  // empty: done
        };
        const std::string a = app.string();
        const std::vector<Case> cases = {
            {a, a + "/copy", fmt::format("cannot duplicate \"{}\" into itself", a)},
            {a + "/", a, a + " already exists"},
            {"/", (base / "root").string(), "cannot duplicate \"\" into itself"},
            {a, (base / "taken").string(), (base / "taken").string() + " already exists"},
            {a, (base / "app copy").string(), ""},
            {(app / "sub" / "f.txt").string(), (base / "f copy.txt").string(), ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.from + " -> " + c.to);
            const auto answer = on("sftp_duplicate", server, {{"from", c.from}, {"to", c.to}});
            if (c.error.empty()) {
                EXPECT_TRUE(answer.ok) << answer.text;
            } else {
                EXPECT_EQ(answer.message(), c.error);
            }
        }
        const auto diff = run_process({"/usr/bin/diff", "-r", a, (base / "app copy").string()});
        EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
        EXPECT_EQ(slurp(base / "app copy" / ".hidden"), "secret");
        EXPECT_TRUE(fs::is_symlink(base / "app copy" / "link"));
        EXPECT_EQ(fs::status(base / "f copy.txt").permissions(), fs::perms(0640));
        EXPECT_FALSE(fs::exists(base / "root"));
    }
    EXPECT_EQ(outcomes("file.copy").size(), 12u);
    EXPECT_EQ(audit_column("target", "file.copy")[0],
              fmt::format("{0} → {0}/copy", (remote / "sftp" / "app").string()));
}

// A login shell that does not run POSIX scripts: the copy goes through SFTP instead.
TEST_F(FileOps, DuplicateFallsBackToSftpWhenTheShellIsNotPosix) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    const auto& sshd = start_server("py", {.test_account_password = "x-Pw-1",
                                           .test_account_shell = "/usr/bin/python3",
                                           .sftp_subsystem = "internal-sftp"});
    const fs::path home = fs::canonical(sshd.dir() / "home" / "klvtest");
    const uid_t uid = owner_of(home);
    write(home / "tree" / ".dot", "dot");
    write(home / "tree" / "a", "a");
    for (const auto& p : {home / "tree", home / "tree" / ".dot", home / "tree" / "a"})
        give(p, uid);
    const auto done =
        on("sftp_duplicate", "py", {{"from", "~/tree"}, {"to", (home / "tree2").string()}});
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(
        run_process({"/usr/bin/diff", "-r", (home / "tree").string(), (home / "tree2").string()})
            .exit_code,
        0);
    EXPECT_EQ(on("sftp_duplicate", "py", {{"from", "~/tree"}, {"to", "~/tree2"}}).message(),
              fmt::format("cannot duplicate ~/tree: {} already exists", (home / "tree2").string()));
}

TEST_F(FileOps, RenameRefusesToReplaceUnlessAskedAndNeverReplacesAFolder) {
    sftp_server();
    shell_server();
    for (const std::string server : {"sftp", "shell"}) {
        SCOPED_TRACE(server);
        const fs::path base = remote / server;
        write(base / "Readme", "new");
        write(base / "README", "old");
        fs::create_directories(base / "folder");
        fs::create_directory_symlink(base / "folder", base / "to-folder");
        fs::create_symlink(base / "nowhere", base / "dangling");
        write(base / "a", "A");
        const std::string from = (base / "Readme").string();
        const std::string to = (base / "README").string();
        const auto refused = on("sftp_rename", server, {{"from", from}, {"to", to}});
        EXPECT_EQ(refused.message(),
                  server == "sftp" ? fmt::format("cannot rename {}: {} already exists", from, to)
                                   : to + " already exists");
        EXPECT_EQ(slurp(base / "README"), "old");
        ASSERT_TRUE(
            on("sftp_rename", server, {{"from", from}, {"to", to}, {"overwrite", true}}).ok);
        EXPECT_EQ(slurp(base / "README"), "new");
        EXPECT_FALSE(fs::exists(base / "Readme"));
        for (const std::string target : {"folder", "to-folder"}) {
            const std::string t = (base / target).string();
            const auto answer =
                on("sftp_rename", server,
                   {{"from", (base / "a").string()}, {"to", t}, {"overwrite", true}});
            EXPECT_NE(answer.message().find(t + " is a folder and cannot be replaced"),
                      std::string::npos)
                << answer.text;
        }
        ASSERT_TRUE(on("sftp_rename", server,
                       {{"from", (base / "a").string()},
                        {"to", (base / "dangling").string()},
                        {"overwrite", true}})
                        .ok);
        EXPECT_FALSE(fs::is_symlink(base / "dangling"));
        EXPECT_EQ(slurp(base / "dangling"), "A");
        EXPECT_TRUE(fs::is_symlink(base / "to-folder"));
    }
}

TEST_F(FileOps, DeleteChecksEveryPathFirstAndReportsTheItemsThatStayed) {
    sftp_server();
    shell_server();
    for (const std::string server : {"sftp", "shell"}) {
        SCOPED_TRACE(server);
        const fs::path base = remote / server;
        write(base / "tmp" / "x", "");
        const auto root =
            on("sftp_delete", server, {{"remotePaths", {(base / "tmp").string(), "/"}}});
        EXPECT_EQ(root.message(),
                  "refusing to delete \"/\": it is a filesystem root or the home folder");
        EXPECT_TRUE(fs::exists(base / "tmp" / "x")) << "nothing is deleted";
        const std::string dotted = (base / "tmp" / ".." / "tmp").string();
        EXPECT_NE(on("sftp_delete", server, {{"remotePaths", {dotted}}}).message().find("refusing"),
                  std::string::npos);
        EXPECT_TRUE(fs::exists(base / "tmp"));
        ASSERT_TRUE(
            on("sftp_delete", server, {{"remotePaths", {(base / "tmp").string() + "/"}}}).ok);
        EXPECT_FALSE(fs::exists(base / "tmp"));
    }
    // 450 items over the shell: one script, every item gone.
    std::vector<std::string> many;
    for (int i = 0; i < 450; ++i) {
        write(remote / "many" / fmt::format("f{}", i), "");
        many.push_back((remote / "many" / fmt::format("f{}", i)).string());
    }
    ASSERT_TRUE(on("sftp_delete", "shell", {{"remotePaths", many}}).ok);
    EXPECT_TRUE(fs::is_empty(remote / "many"));
    // "~/old" is a path under the home folder, and goes.
    write(session_home_ / "old" / "f", "");
    ASSERT_TRUE(on("sftp_delete", "shell", {{"remotePaths", {"~/old"}}}).ok);
    EXPECT_FALSE(fs::exists(session_home_ / "old"));

    const auto empty = on("sftp_delete", "sftp", {{"remotePaths", json::array()}});
    EXPECT_EQ(empty.field(), "remote_paths");
    EXPECT_EQ(empty.message(), "choose at least one item to delete");
    const auto rows = outcomes("file.delete");
    EXPECT_EQ(rows.size(), 2 * (2 + 1 + 1) + 450 + 1u) << "one row per path, none for no paths";
    EXPECT_EQ(rows[0], "failed");
    EXPECT_EQ(rows[1], "failed");
}

// As a test account: its home folder by its absolute path is refused, a link to it goes as a
// link, an item it may not delete is named while the others go, and "~user/link" is the link.
TEST_F(FileOps, TheHomeFolderAndLinksAsATestAccount) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    const auto& with_sftp = start_server("acct", {.test_account_password = "x-Pw-1"});
    const auto& without = start_server(
        "acct-shell", {.test_account_password = "x-Pw-1", .sftp_subsystem = std::nullopt});
    for (const auto* sshd : {&with_sftp, &without}) {
        const std::string server = sshd == &with_sftp ? "acct" : "acct-shell";
        SCOPED_TRACE(server);
        const fs::path home = fs::canonical(sshd->dir() / "home" / "klvtest");
        const uid_t uid = owner_of(home);
        write(home / "keep", "k");
        give(home / "keep", uid);
        const auto refused = on("sftp_delete", server, {{"remotePaths", {home.string() + "/"}}});
        EXPECT_EQ(
            refused.message(),
            fmt::format("refusing to delete \"{}/\": it is a filesystem root or the home folder",
                        home.string()));
        const std::string spelled = (home.parent_path() / "." / "klvtest").string();
        EXPECT_FALSE(on("sftp_delete", server, {{"remotePaths", {spelled}}}).ok);
        EXPECT_TRUE(fs::exists(home / "keep"));

        // A link to the home folder, and one to a folder with content: each goes as a link.
        fs::create_directories(home / "target");
        write(home / "target" / "inside", "i");
        for (const auto& p : {home / "target", home / "target" / "inside"})
            give(p, uid);
        fs::create_directory_symlink(home, home / "to-home");
        fs::create_directory_symlink(home / "target", home / "link");
        give(home / "to-home", uid);
        give(home / "link", uid);
        ASSERT_TRUE(
            on("sftp_rename", server, {{"from", "~klvtest/link"}, {"to", "~klvtest/link2"}}).ok);
        EXPECT_TRUE(fs::is_symlink(home / "link2"));
        EXPECT_TRUE(fs::is_directory(home / "target"));
        ASSERT_TRUE(on("sftp_delete", server,
                       {{"remotePaths", {(home / "to-home").string(), "~klvtest/link2"}}})
                        .ok);
        EXPECT_FALSE(fs::exists(fs::symlink_status(home / "to-home")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(home / "link2")));
        EXPECT_EQ(slurp(home / "target" / "inside"), "i");
        EXPECT_EQ(slurp(home / "keep"), "k");

        // The second of three may not be deleted by the account.
        write(home / "one", "");
        write(home / "locked" / "two", "");
        write(home / "three", "");
        give(home / "one", uid);
        give(home / "three", uid);
        const std::vector<std::string> three = {
            (home / "one").string(), (home / "locked" / "two").string(), (home / "three").string()};
        const auto partly = on("sftp_delete", server, {{"remotePaths", three}});
        EXPECT_EQ(partly.code(), "remote.operation_failed");
        if (server == "acct") {
            EXPECT_TRUE(partly.message().starts_with("cannot delete: " + three[1] + ": "))
                << partly.message();
        } else {
            EXPECT_NE(partly.message().find("two"), std::string::npos) << partly.message();
        }
        EXPECT_FALSE(fs::exists(home / "one"));
        EXPECT_TRUE(fs::exists(home / "locked" / "two"));
        EXPECT_FALSE(fs::exists(home / "three"));
    }
    const auto rows = outcomes("file.delete");
    ASSERT_EQ(rows.size(), 2 * (1 + 1 + 2 + 3u));
    EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
              (std::vector<std::string>{"failed", "failed", "failed"}));
}

// An upload into a folder where its name is a link to a file outside: the link and its target
// stay as they are, nothing new appears beside the target, and the upload fails with the link
// named; over a plain file of the same folder it replaces the file.
TEST_F(FileOps, AnUploadOverALinkLeavesTheLinkAndItsTarget) {
    sftp_server();
    TempDir local, elsewhere;
    const fs::path other = fs::canonical(elsewhere.path());
    write(local / "up.txt", "payload");
    write(other / "up.txt", "victim");
    fs::create_directories(remote / "in");
    fs::create_symlink(other / "up.txt", remote / "in" / "up.txt");
    const auto up = on("sftp_upload", "sftp",
                       {{"localPath", (local / "up.txt").string()},
                        {"remoteDir", (remote / "in").string()},
                        {"remoteName", "up.txt"}});
    EXPECT_FALSE(up.ok) << up.text;
    EXPECT_EQ(up.code(), "remote.operation_failed") << up.text;
    EXPECT_NE(up.message().find("left alone: up.txt is a symbolic link on the server now"),
              std::string::npos)
        << up.message();
    EXPECT_EQ(slurp(other / "up.txt"), "victim");
    EXPECT_TRUE(fs::is_symlink(remote / "in" / "up.txt"));
    for (const auto& dir : {other, remote / "in"}) {
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(dir))
            beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"up.txt"}) << dir;
    }
    EXPECT_EQ(outcomes("file.upload"), std::vector<std::string>{"failed"});

    fs::remove(remote / "in" / "up.txt");
    write(remote / "in" / "up.txt", "old");
    const auto over = on("sftp_upload", "sftp",
                         {{"localPath", (local / "up.txt").string()},
                          {"remoteDir", (remote / "in").string()},
                          {"remoteName", "up.txt"}});
    ASSERT_TRUE(over.ok) << over.text;
    EXPECT_EQ(slurp(remote / "in" / "up.txt"), "payload");
    EXPECT_FALSE(fs::is_symlink(remote / "in" / "up.txt"));
}

TEST_F(FileOps, UploadIntoAFolderAndACancelledDownload) {
    sftp_server();
    TempDir local;
    write(local / "up.txt", "payload");
    fs::create_directories(remote / "in");
    for (const std::string& dir : {(remote / "in").string() + "/", (remote / "in").string()}) {
        fs::remove(remote / "in" / "up.txt");
        const auto up = on("sftp_upload", "sftp",
                           {{"localPath", (local / "up.txt").string()},
                            {"remoteDir", dir},
                            {"remoteName", "ignored.txt"}});
        ASSERT_TRUE(up.ok) << up.text;
        EXPECT_EQ(slurp(remote / "in" / "up.txt"), "payload") << dir;
        EXPECT_FALSE(fs::exists(remote / "in" / "ignored.txt"));
    }
    // A large sparse file keeps the job running while it is cancelled from the list.
    {
        std::ofstream big(remote / "big.bin");
        big.seekp((std::streamoff(4) << 30) - 1);
        big.put('\0');
    }
    Sent sent;
    ASSERT_TRUE(gate(make_call("sftp_download",
                               {{"serverId", "sftp"},
                                {"remotePath", (remote / "big.bin").string()},
                                {"localPath", (local / "big.bin").string()}},
                               sent)));
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& job : transfers->snapshot())
                if (job.status == "running") id = job.id;
            return !id.empty();
        },
        30s));
    transfers->cancel(id);
    auto reply = sent.wait(reply_limit);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(json::parse(reply->json)["message"], "the transfer was cancelled");
    EXPECT_EQ(outcomes("file.download"), std::vector<std::string>{"failed"});
    EXPECT_EQ(audit_column("detail", "file.download")[0],
              "sftp · local " + (local / "big.bin").string() + " · remote.operation_failed");
    EXPECT_EQ(outcomes("file.upload"), (std::vector<std::string>{"ok", "ok"}));
}

}  // namespace
}  // namespace klv::test
