// The SFTP pane's reading commands through the real dispatcher and lock gate against loopback
// sshds: one with an SFTP subsystem, one whose SFTP server starts in "/", and one without SFTP,
// whose files are reached through shell commands over the same master connections.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/ssh_world.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/commands/commands.hpp"
#include "files/commands/file_world.hpp"
#include "support/process.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SftpReading : public TransferWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_transfers(std::chrono::seconds(120)));
        dispatch::CommandTable table;
        commands::files::register_commands(table);
        serve(std::move(table));
    }
    void write(const fs::path& path, const std::string& text, fs::perms perms) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        fs::permissions(path, perms);
    }
};

TEST_F(SftpReading, LockedCommandsReachNothingAndAuditNothing) {
    sftp_server();
    set_locked(*state, true);
    for (const char* command : {"sftp_list", "sftp_transport"}) {
        const auto answer = on(command, "sftp", {{"path", remote.string()}});
        EXPECT_EQ(answer.code(), "app.locked") << command;
    }
    // The body's own test holds when the gate is passed by.
    EXPECT_EQ(on("sftp_list", "sftp", {{"path", remote.string()}}).code(), "app.locked");
    EXPECT_EQ(call("sftp_list", {{"serverId", "sftp"}, {"path", "/"}}, true).code(), "app.locked");
    EXPECT_EQ(call("sftp_home", {{"serverId", "sftp"}}, true).code(), "app.locked");
    EXPECT_FALSE(sftp_manager::transport_info("sftp").has_value()) << "no session was opened";
    EXPECT_FALSE(transfers->master_of("sftp").has_value()) << "no master was started";
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST_F(SftpReading, OnlyADenialIsAudited) {
    sftp_server();
    ASSERT_TRUE(on("sftp_list", "sftp", {{"path", remote.string()}}).ok);
    EXPECT_TRUE(audit_rows(*state).empty()) << "a successful read is not audited";
    apply_policy({{"protocols.sftp", false}});
    const auto denied = on("sftp_list", "sftp", {{"path", remote.string()}});
    EXPECT_EQ(denied.code(), "policy.denied");
    const auto details = audit_column("detail", "policy.denied");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_TRUE(details[0].starts_with("sftp_list")) << details[0];
    EXPECT_EQ(audit_column("target", "policy.denied"), std::vector<std::string>{remote.string()});
}

TEST_F(SftpReading, TheTransportNoteFollowsTheLastSession) {
    sftp_server();
    shell_server();
    EXPECT_EQ(on("sftp_transport", "sftp").text, R"({"transport":null,"reason":null})");
    ASSERT_TRUE(on("sftp_list", "sftp", {{"path", remote.string()}}).ok);
    EXPECT_EQ(on("sftp_transport", "sftp").text, R"({"transport":"sftp","reason":null})");
    ASSERT_TRUE(on("sftp_list", "shell", {{"path", remote.string()}}).ok);
    const auto shell = on("sftp_transport", "shell");
    EXPECT_EQ(shell.value["transport"], "shell");
    ASSERT_TRUE(shell.value["reason"].is_string()) << shell.text;
    EXPECT_FALSE(shell.value["reason"].get<std::string>().empty());
    EXPECT_EQ(shell.text.find("{\"transport\":\"shell\",\"reason\":"), 0u);
}

TEST_F(SftpReading, ListingAndStatAgreeOverSftpAndShell) {
    sftp_server();
    shell_server();
    write(remote / "notes.txt", "hello", fs::perms(0644));
    fs::create_directory(remote / "sub");
    fs::create_directory_symlink(remote / "sub", remote / "to-sub");
    fs::create_symlink(remote / "notes.txt", remote / "to-notes");
    for (const std::string server : {"sftp", "shell"}) {
        SCOPED_TRACE(server);
        const auto list = on("sftp_list", server, {{"path", remote.string()}});
        ASSERT_TRUE(list.ok) << list.text;
        EXPECT_EQ(list.value["left_out"], 0) << "the folder's own . and .. are no entries";
        const auto& entries = list.value["entries"];
        std::vector<std::string> names;
        for (const auto& e : entries)
            names.push_back(e["name"]);
        // Folders first, then by name.
        EXPECT_EQ(names, (std::vector<std::string>{"sub", "notes.txt", "to-notes", "to-sub"}));
        EXPECT_EQ(entries[1]["size"], 5);
        EXPECT_EQ(entries[1]["permissions"], "-rw-r--r--");
        EXPECT_EQ(entries[3]["link_target_dir"], true);
        EXPECT_EQ(entries[2]["link_target_dir"], false);
        EXPECT_FALSE(entries[1].contains("link_target_dir"));

        struct Case {
            std::string name;
            std::string kind;
            std::string mode;
        };
        for (const auto& c : std::vector<Case>{
                 {"notes.txt", "file", "0644"}, {"sub", "dir", ""}, {"to-notes", "symlink", ""}}) {
            SCOPED_TRACE(c.name);
            const std::string path = (remote / c.name).string();
            const auto st = on("sftp_stat", server, {{"path", path}});
            ASSERT_TRUE(st.ok) << st.text;
            EXPECT_EQ(st.value["path"], path);
            EXPECT_EQ(st.value["kind"], c.kind);
            if (!c.mode.empty()) {
                EXPECT_EQ(st.value["mode"], c.mode);
            }
            EXPECT_EQ(st.value["uid"], ::getuid());
        }
        const auto missing = on("sftp_list", server, {{"path", (remote / "absent").string()}});
        EXPECT_EQ(missing.code(), "remote.operation_failed");
        EXPECT_TRUE(missing.value["retryable"].get<bool>());
    }
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST_F(SftpReading, NamesNoPathCanHoldAreLeftOutAndCounted) {
    // A server whose folders hold "a/b", a second "..", an empty name and one real file.
    start_server("hostile",
                 {.sftp_subsystem = fmt::format("/usr/bin/python3 {}", KLV_HOSTILE_SFTP_SERVER)});
    const auto list = on("sftp_list", "hostile", {{"path", "/hostile"}});
    ASSERT_TRUE(list.ok) << list.text;
    EXPECT_EQ(on("sftp_transport", "hostile").value["transport"], "sftp");
    std::vector<std::string> names;
    for (const auto& e : list.value["entries"])
        names.push_back(e["name"]);
    EXPECT_EQ(names, std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(list.value["left_out"], 3);
}

TEST_F(SftpReading, HomeFolderOverSftpAndShell) {
    sftp_server();
    shell_server();
    start_server("rooted", {.sftp_subsystem = "/usr/lib/openssh/sftp-server -d /"});
    const std::string account_home = ::getpwuid(::getuid())->pw_dir;
    struct Case {
        std::string server;
        std::string home;
    };
    for (const auto& c : std::vector<Case>{{"sftp", fs::canonical(account_home).string()},
                                           {"rooted", "/"},
                                           {"shell", session_home_.path().string()}}) {
        const auto home = on("sftp_home", c.server);
        ASSERT_TRUE(home.ok) << c.server << ": " << home.text;
        EXPECT_EQ(home.value, c.home) << c.server;
    }
    EXPECT_EQ(on("sftp_transport", "shell").value["transport"], "shell");
}

TEST_F(SftpReading, TheHomeScriptUnderARealShell) {
    TempDir cwd;
    const std::string script(commands::files::home_script());
    struct Case {
        std::optional<std::string> home;
        std::string want;
    };
    const std::string folder = fs::canonical(cwd.path()).string();
    for (const auto& c : std::vector<Case>{
             {"/home/ana/", "/home/ana"}, {"", folder}, {std::nullopt, folder}, {"/", "/"}}) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        ProcessOptions options;
        options.env["HOME"] = c.home;
        options.stdin_data = script;
        const auto run =
            run_process({"/bin/sh", "-c", "cd \"$1\" && exec sh -s", "sh", folder}, options);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(sftp_manager::parse_home(run.out), c.want) << run.out;
    }
}

TEST_F(SftpReading, PathEntriesForCompletion) {
    sftp_server();
    shell_server();
    const fs::path mixed = remote / "mixed";
    fs::create_directories(mixed / "src");
    fs::create_directories(mixed / "a");
    fs::create_directories(remote / "elsewhere");
    fs::create_directory_symlink(remote / "elsewhere", mixed / "lib");
    write(mixed / "a-b", "", fs::perms(0644));
    write(mixed / ".hidden", "", fs::perms(0644));
    write(mixed / "bad\x01name", "", fs::perms(0644));
    for (const int n : {500, 501}) {
        const fs::path dir = remote / ("n" + std::to_string(n));
        fs::create_directories(dir);
        for (int i = 0; i < n; ++i)
            std::ofstream(dir / fmt::format("f{:04}", i));
    }
    const std::string long_path = "/" + std::string(4095, 'a');
    struct Case {
        std::string server;
        std::string path;
        bool hidden;
        json names;  // null: check only the count
        std::size_t count;
        bool truncated;
        std::string refusal;  // "validation" or "remote"
    };
    const std::vector<Case> cases = {
        {"sftp", mixed.string(), false, {"a-b", "a/", "lib/", "src/"}, 4, false, ""},
        {"sftp", mixed.string(), true, {".hidden", "a-b", "a/", "lib/", "src/"}, 5, false, ""},
        {"shell", mixed.string(), false, {"a-b", "a/", "lib/", "src/"}, 4, false, ""},
        {"sftp", (remote / "n500").string(), false, nullptr, 500, false, ""},
        {"sftp", (remote / "n501").string(), false, nullptr, 500, true, ""},
        {"sftp", "relative/path", false, nullptr, 0, false, "validation"},
        {"sftp", "", false, nullptr, 0, false, "validation"},
        {"sftp", "/tmp/\x7f", false, nullptr, 0, false, "validation"},
        {"sftp", long_path + "a", false, nullptr, 0, false, "validation"},
        // 4096 bytes is accepted, and reaches the server (which has no such folder).
        {"sftp", long_path, false, nullptr, 0, false, "remote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " " + c.path.substr(0, 60) + (c.hidden ? " +hidden" : ""));
        const auto answer =
            on("terminal_path_entries", c.server, {{"path", c.path}, {"includeHidden", c.hidden}});
        if (c.refusal == "validation") {
            EXPECT_EQ(answer.code(), "validation.invalid_value");
            EXPECT_EQ(answer.field(), "path");
            EXPECT_EQ(answer.message(), "an absolute folder path is required");
            continue;
        }
        if (c.refusal == "remote") {
            EXPECT_EQ(answer.code(), "remote.operation_failed");
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.text;
        if (!c.names.is_null()) {
            EXPECT_EQ(answer.value["names"], c.names);
        }
        EXPECT_EQ(answer.value["names"].size(), c.count);
        EXPECT_EQ(answer.value["truncated"], c.truncated);
    }
}

}  // namespace
}  // namespace klv::test
