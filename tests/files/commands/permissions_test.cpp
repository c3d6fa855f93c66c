// The permissions editor's commands: the checks of a change that need no server, and probe,
// count and apply against loopback sshds (GNU tools, a BSD-style stat first on PATH, an account
// without a shell, an unreachable host, a root login and a test account).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/commands/file_world.hpp"
#include "os/shell.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using remote_permissions::PermissionChange;
using namespace std::chrono_literals;

struct stat lstat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(PermissionChecks, RefusalsInTheirOrder) {
    struct Case {
        PermissionChange change;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{.path = "/", .mode = "755", .recursive = true},
         "refusing to change everything under / at once; pick a folder inside it"},
        {{.path = "//", .mode = "755", .recursive = true},
         "refusing to change everything under / at once; pick a folder inside it"},
        {{.path = "/srv/../", .mode = "755", .recursive = true},
         "refusing to change everything under / at once; pick a folder inside it"},
        {{.path = "/", .mode = "755"}, ""},
        {{.path = "/srv/a", .recursive = true}, "nothing to change"},
        {{.path = "/srv/a", .mode = "75"}, "chmod mode must be a 3- or 4-digit octal value"},
        {{.path = "/srv/a", .mode = "0758"}, "chmod mode must be a 3- or 4-digit octal value"},
        {{.path = "/srv/a", .owner = "-rf"}, "\"-rf\" is not a valid owner name or id"},
        {{.path = "/srv/a", .owner = "bob smith"}, "\"bob smith\" is not a valid owner name or id"},
        {{.path = "/srv/a", .group = std::string(65, 'g')},
         fmt::format("\"{}\" is not a valid group name or id", std::string(65, 'g'))},
        {{.path = "/srv/a", .owner = "www-data"}, ""},
        {{.path = "/srv/a", .owner = "1001", .group = "adm"}, ""},
        {{.path = "~/a", .mode = "0644", .recursive = true}, ""},
        {{.path = "srv/a", .mode = "0644"}, "\"srv/a\" is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.path);
        EXPECT_EQ(remote_permissions::change_refusal(c.change).value_or(""), c.refusal);
    }
}

TEST(PermissionChecks, ScriptsChangeEntriesNeverWhatLinksPointTo) {
    const PermissionChange both{
        .path = "/srv/a b", .mode = "0755", .owner = "www-data", .group = "adm"};
    EXPECT_EQ(remote_permissions::change_script(both),
              "[ \"$(id -u)\" = 0 ] || { echo 'KLV_ERR not_root'; exit 3; }\n"
              "chown -h -- 'www-data:adm' '/srv/a b' && chmod -- 0755 '/srv/a b'");
    const PermissionChange tree{.path = "/srv/t", .group = "adm", .recursive = true};
    EXPECT_EQ(remote_permissions::change_script(tree),
              "[ \"$(id -u)\" = 0 ] || { echo 'KLV_ERR not_root'; exit 3; }\n"
              "find '/srv/t' -xdev -depth ! -type l -exec sh -c " +
                  shell::quote(remote_permissions::checked_batch("chgrp -h -- 'adm'")) +
                  " sh '/srv/t' {} +");
    EXPECT_EQ(
        remote_permissions::change_script({.path = "/srv/t/", .mode = "644", .recursive = true}),
        "find '/srv/t/' -xdev -depth ! -type l -exec sh -c " +
            shell::quote(remote_permissions::checked_batch("chmod -- 644")) + " sh '/srv/t' {} +");
    EXPECT_EQ(remote_permissions::change_detail(both), "mode 0755 · owner www-data · group adm");
    EXPECT_EQ(remote_permissions::change_detail(tree), "group adm · recursive");

    for (const auto& [text, want] :
         std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
             {"100001\n", 100001},
             {" +7 ", 7},
             {"", std::nullopt},
             {"12x", std::nullopt},
             {"-1", std::nullopt},
             {"99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(remote_permissions::parse_count(text), want) << text;
    }
}

class Permissions : public FileWorld {};

// A batch of a recursive change run by each shell a server may have, after a folder of the tree
// was swapped for a link: what the link leads to keeps its mode, the rest changes, and the entry
// left alone is named.
TEST(PermissionChecks, ARecursiveBatchLeavesEntriesBehindALinkAlone) {
    for (const std::string shell : {"/usr/bin/dash", "/usr/bin/bash", "/usr/bin/busybox"}) {
        SCOPED_TRACE(shell);
        TempDir dir;
        const fs::path top = dir.path() / "top dir";
        const fs::path other = dir.path() / "other";
        fs::create_directories(top / "real");
        fs::create_directories(other / "deep");
        write_file(top / "real/a", "a");
        write_file(top / "b", "b");
        write_file(other / "deep/c", "c");
        fs::create_directory_symlink(other, top / "sub");
        for (const auto& f : {top / "real/a", top / "b", other / "deep/c"})
            ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
        std::vector<std::string> argv{shell};
        if (shell.ends_with("busybox")) argv.push_back("sh");
        for (const auto& word :
             {std::string("-c"), remote_permissions::checked_batch("chmod -- 600"),
              std::string("sh"), top.string(), (top / "real/a").string(),
              (top / "sub/deep/c").string(), (top / "b").string()})
            argv.push_back(word);
        const auto run = run_process(argv);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.err, fmt::format("{}: left alone: {} is a symbolic link now\n",
                                       (top / "sub/deep/c").string(), (top / "sub").string()));
        EXPECT_EQ(lstat_of(top / "real/a").st_mode & 0777, 0600u);
        EXPECT_EQ(lstat_of(top / "b").st_mode & 0777, 0600u);
        EXPECT_EQ(lstat_of(other / "deep/c").st_mode & 0777, 0644u);
    }
}

TEST_F(Permissions, ProbeOnGnuBsdWithoutAShellAndUnreachable) {
    sftp_server();
    // A BSD-style stat first on PATH: "stat -c" fails, "stat -f" answers.
    TempDir fake;
    write_file(fake / "stat",
               "#!/bin/sh\ncase \"$1\" in -c) exit 1;; -f) printf 'alice\\tstaff\\n';; esac\n",
               0755);
    write_file(fake / "find", "#!/bin/sh\nexec sleep 20\n", 0755);
    start_server("bsd",
                 {.extra_config = {"SetEnv PATH=" + fake.path().string() + ":/usr/bin:/bin"}});
    start_server("noshell", {.extra_config = {"ForceCommand /bin/false"}});
    start_server("gone");
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET port = 1 WHERE id = 'gone'"));
    }
    write(remote / "f", "x");
    const std::string f = (remote / "f").string();

    const auto gnu = on("sftp_permissions_probe", "sftp", {{"path", f}});
    EXPECT_EQ(gnu.text, R"({"owner":"root","group":"root","root":true,"shell":true})");
    const auto bsd = on("sftp_permissions_probe", "bsd", {{"path", f}});
    EXPECT_EQ(bsd.text, R"({"owner":"alice","group":"staff","root":true,"shell":true})");
    const auto none = on("sftp_permissions_probe", "noshell", {{"path", f}});
    EXPECT_EQ(none.text, R"({"owner":null,"group":null,"root":false,"shell":false})");
    const auto gone = on("sftp_permissions_probe", "gone", {{"path", f}});
    EXPECT_EQ(gone.code(), "remote.operation_failed");
    EXPECT_TRUE(gone.message().starts_with("cannot read the owner: ")) << gone.message();
    const auto relative = on("sftp_permissions_probe", "sftp", {{"path", "srv"}});
    EXPECT_EQ(relative.field(), "path");

    // A count past its (shortened) limit.
    commands::files::testing::set_permission_limits({.count = 1s});
    const auto slow = on("sftp_permissions_count", "bsd", {{"path", f}});
    EXPECT_TRUE(slow.message().starts_with("counting the entries took too long: ")) << slow.text;
    EXPECT_TRUE(audit_rows(*state).empty()) << "probes and counts audit only a denial";
}

TEST_F(Permissions, CountStopsPastOneHundredThousand) {
    sftp_server();
    fs::create_directories(remote / "big" / "sub");
    const auto made = run_process({"/bin/sh", "-c",
                                   "cd \"$1\" && seq -f 'f%.0f' 1 125000 | xargs touch && "
                                   "cd sub && seq -f 'g%.0f' 1 125000 | xargs touch",
                                   "sh", (remote / "big").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto big = on("sftp_permissions_count", "sftp", {{"path", (remote / "big").string()}});
    EXPECT_EQ(big.text, "100001");
    fs::create_symlink("/etc", remote / "big" / "sub" / "etc-link");
    write(remote / "small" / "a", "");
    fs::create_symlink("a", remote / "small" / "link");
    EXPECT_EQ(on("sftp_permissions_count", "sftp", {{"path", (remote / "small").string()}}).text,
              "2")
        << "the folder and its file; links are left out";
}

TEST_F(Permissions, ApplyAsRootChangesEntriesAndLinksThemselves) {
    sftp_server();
    const fs::path tree = remote / "tree";
    write(tree / "a", "");
    write(tree / "sub" / "b", "");
    write(remote / "outside", "o");
    fs::create_symlink(remote / "outside", tree / "link");
    fs::create_symlink(remote / "outside", remote / "link-at-path");

    const auto refused = on("sftp_permissions_apply", "sftp",
                            {{"change", {{"path", "//"}, {"mode", "755"}, {"recursive", true}}}});
    EXPECT_EQ(refused.field(), "change");
    EXPECT_FALSE(transfers->master_of("sftp").has_value()) << "refused before connecting";

    set_environment("sftp", "Production ");
    const auto mode_only = on("sftp_permissions_apply", "sftp",
                              {{"change", {{"path", (tree / "a").string()}, {"mode", "600"}}}});
    ASSERT_TRUE(mode_only.ok) << mode_only.text;
    EXPECT_EQ(lstat_of(tree / "a").st_mode & 07777, 0600u);
    const json owner_change = {{"path", tree.string()}, {"owner", "65534"}, {"recursive", true}};
    json recursive_mode = json::object();
    recursive_mode["path"] = tree.string();
    recursive_mode["mode"] = "750";
    recursive_mode["recursive"] = true;
    json group_only = json::object();
    group_only["path"] = (tree / "a").string();
    group_only["group"] = "65534";
    for (const json& change : std::vector<json>{owner_change, recursive_mode, group_only}) {
        const auto unconfirmed = on("sftp_permissions_apply", "sftp", {{"change", change}});
        EXPECT_EQ(unconfirmed.field(), "production_confirmed") << change.dump();
        EXPECT_EQ(unconfirmed.message(), "this is a production server: confirm the change first");
    }
    EXPECT_EQ(lstat_of(tree / "a").st_uid, 0u);

    json confirmed = owner_change;
    confirmed["production_confirmed"] = true;
    const auto applied = on("sftp_permissions_apply", "sftp", {{"change", confirmed}});
    ASSERT_TRUE(applied.ok) << applied.text;
    for (const auto& p : {tree, tree / "a", tree / "sub", tree / "sub" / "b"})
        EXPECT_EQ(lstat_of(p).st_uid, 65534u) << p;
    EXPECT_EQ(lstat_of(remote / "outside").st_uid, 0u) << "what a link points to keeps its owner";

    const auto at_link = on("sftp_permissions_apply", "sftp",
                            {{"change",
                              {{"path", (remote / "link-at-path").string()},
                               {"owner", "65534"},
                               {"group", "65534"},
                               {"production_confirmed", true}}}});
    ASSERT_TRUE(at_link.ok) << at_link.text;
    EXPECT_EQ(lstat_of(remote / "link-at-path").st_uid, 65534u);
    EXPECT_EQ(lstat_of(remote / "link-at-path").st_gid, 65534u);
    EXPECT_EQ(lstat_of(remote / "outside").st_uid, 0u);
    EXPECT_EQ(lstat_of(remote / "outside").st_gid, 0u);

    // Each refusal keeps its own row: the second refusal on the tree changed another thing.
    EXPECT_EQ(audit_column("detail", "transfer.chmod"),
              (std::vector<std::string>{
                  "mode 755 · recursive · validation.invalid_value (change)", "mode 600",
                  "owner 65534 · recursive · validation.invalid_value (production_confirmed)",
                  "mode 750 · recursive · validation.invalid_value (production_confirmed)",
                  "group 65534 · validation.invalid_value (production_confirmed)",
                  "owner 65534 · recursive", "owner 65534 · group 65534"}));
}

TEST_F(Permissions, ATestAccountCannotChangeOwners) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    const auto& sshd = start_server("acct", {.test_account_password = "x-Pw-1"});
    const fs::path home = fs::canonical(sshd.dir() / "home" / "klvtest");
    const uid_t uid = lstat_of(home).st_uid;
    write(home / "mine", "");
    ASSERT_EQ(::chown((home / "mine").c_str(), uid, uid), 0);
    const auto probe = on("sftp_permissions_probe", "acct", {{"path", (home / "mine").string()}});
    ASSERT_TRUE(probe.ok) << probe.text;
    EXPECT_EQ(probe.value["root"], false);
    EXPECT_EQ(probe.value["shell"], true);
    const auto refused = on("sftp_permissions_apply", "acct",
                            {{"change", {{"path", (home / "mine").string()}, {"owner", "0"}}}});
    EXPECT_EQ(refused.message(),
              fmt::format("only root can change the owner or group of {}, and Kelvantrim does not "
                          "use sudo",
                          (home / "mine").string()));
    EXPECT_EQ(lstat_of(home / "mine").st_uid, uid);
}

}  // namespace
}  // namespace klv::test
