// The local pane's five commands through the real dispatcher and lock gate, over a real AppState
// and audit log, on a private home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/ssh_world.hpp"
#include "files/local/file_event.hpp"
#include "files/local/local_pane.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LocalPane : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(60)));
        dispatch::CommandTable table;
        commands::files::register_local_commands(table);
        serve(std::move(table));
        home = fs::canonical(home_.path());
    }
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The entries of a listing by name.
    static std::map<std::string, json> by_name(const json& listing) {
        std::map<std::string, json> out;
        for (const auto& e : listing["entries"])
            out[e["name"].get<std::string>()] = e;
        return out;
    }

    fs::path home;
    ScopedEnv env_home_unset;
};

TEST_F(LocalPane, ListingChoosesTheFolder) {
    write(home / "docs" / "a.txt", "a");
    fs::create_symlink(home / "docs", home / "to-docs");
    write(home / "plain.txt", "p");
    struct Case {
        json args;
        std::string path;  // listed folder, or empty for a refusal
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::object(), home.string(), ""},
        {{{"path", nullptr}}, home.string(), ""},
        {{{"path", ""}}, home.string(), ""},
        {{{"path", "   "}}, home.string(), ""},
        {{{"path", " /tmp"}}, "", "the folder path must be absolute"},
        {{{"path", "docs"}}, "", "the folder path must be absolute"},
        {{{"path", std::string("/tmp\0x", 6)}}, "", "the folder path must be absolute"},
        // A link to a folder lists the folder under its canonical path.
        {{{"path", (home / "to-docs").string()}}, (home / "docs").string(), ""},
        {{{"path", (home / "docs" / ".." / "docs" / ".").string()}}, (home / "docs").string(), ""},
        {{{"path", (home / "plain.txt").string()}}, "", "the path is not a folder"},
        {{{"path", (home / "absent").string()}},
         "",
         "cannot open the folder: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto answer = call("local_list", c.args);
        if (c.path.empty()) {
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.field(), "path");
            EXPECT_EQ(answer.message(), c.message);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.value["path"], c.path);
        std::vector<std::string> ancestors;
        for (fs::path p = c.path; p != p.parent_path(); p = p.parent_path())
            ancestors.insert(ancestors.begin(), p.string());
        ancestors.insert(ancestors.begin(), "/");
        EXPECT_EQ(answer.value["ancestors"], json(ancestors));
    }
    const auto root = call("local_list", {{"path", "/"}});
    ASSERT_TRUE(root.ok);
    EXPECT_EQ(root.value["path"], "/");
    EXPECT_EQ(root.value["ancestors"], json::array({"/"}));

    env_home_unset.set("HOME", std::nullopt);
    const auto no_home = call("local_list");
    EXPECT_EQ(no_home.message(), "the home folder is not known");
}

TEST_F(LocalPane, EntriesDescribeThemselvesNotTheirTargets) {
    const fs::path dir = home / "kinds";
    write(dir / "file.bin", "12345");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link-dir");
    fs::create_symlink(dir / "file.bin", dir / "link-file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    write(dir / ".env", "X=1");
    write(dir / std::string("bad-\xff-name"), "x");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::last_write_time(dir / "file.bin",
                        fs::file_time_type::clock::from_sys(
                            std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000))));

    const auto answer = call("local_list", {{"path", dir.string()}});
    ASSERT_TRUE(answer.ok) << answer.text;
    auto entries = by_name(answer.value);
    EXPECT_EQ(entries.size(), 7u) << "the name that is not UTF-8 is left out";
    struct Want {
        std::string name;
        bool is_dir;
        std::uint64_t size;
        char type;
        std::optional<bool> link_target_dir;
        bool hidden;
    };
    const std::vector<Want> wants = {
        {"file.bin", false, 5, '-', std::nullopt, false},
        {"sub", true, 0, 'd', std::nullopt, false},
        {"link-dir", false, 0, 'l', true, false},
        {"link-file", false, 0, 'l', false, false},
        {"dangling", false, 0, 'l', false, false},
        {".env", false, 3, '-', std::nullopt, true},
        {"pipe", false, 0, 'p', std::nullopt, false},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(entries.contains(w.name));
        const json& e = entries[w.name];
        EXPECT_EQ(e["is_dir"], w.is_dir);
        EXPECT_EQ(e["size"], w.size);
        EXPECT_EQ(e["permissions"].get<std::string>().size(), 10u);
        EXPECT_EQ(e["permissions"].get<std::string>()[0], w.type);
        EXPECT_EQ(e.contains("link_target_dir"), w.link_target_dir.has_value());
        if (w.link_target_dir) {
            EXPECT_EQ(e["link_target_dir"], *w.link_target_dir);
        }
        EXPECT_EQ(e["hidden"], w.hidden);
    }
    EXPECT_EQ(entries["link-dir"]["permissions"], "lrwxrwxrwx");
    EXPECT_EQ(entries["file.bin"]["modified"], 1'700'000'000);
    // The keys in their order, as the page reads them.
    EXPECT_NE(answer.text.find("{\"name\":\"link-dir\",\"is_dir\":false,\"size\":0,"
                               "\"permissions\":\"lrwxrwxrwx\",\"modified\":"),
              std::string::npos);
    EXPECT_NE(answer.text.find(",\"link_target_dir\":true,\"hidden\":false}"), std::string::npos);
    EXPECT_EQ(answer.text.find("{\"path\":"), 0u);
}

TEST_F(LocalPane, CreateFolder) {
    fs::create_directories(home / ".ssh");
    write(home / "file", "f");
    struct Case {
        fs::path path;
        std::string message;  // empty: created
    };
    const std::vector<Case> cases = {
        {home / "new", ""},
        {home / "new", "something with that name already exists"},
        {home / "absent" / "new", "the destination's parent folder does not exist"},
        {home / "file", "the destination exists and is not a folder"},
        {home / ".ssh" / "keys",
         "this folder is or contains a location that is not allowed for transfers"},
        {"relative", "folder path must be absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto answer = call("local_create_folder", {{"path", c.path.string()}});
        if (c.message.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_TRUE(answer.value.is_null());
            EXPECT_TRUE(fs::is_directory(c.path));
        } else {
            EXPECT_EQ(answer.field(), "path");
            EXPECT_EQ(answer.message(), c.message);
        }
    }
    EXPECT_FALSE(fs::exists(home / ".ssh" / "keys"));
    EXPECT_EQ(audit_column("detail", "file.create").front(), "local \u00b7 folder");
    EXPECT_EQ(audit_column("outcome", "file.create").front(), "ok");
    EXPECT_EQ(audit_column("target", "file.create").size(), cases.size());
    EXPECT_EQ(audit_column("server_id", "file.create").front(), "<null>");
}

TEST_F(LocalPane, DeleteStopsAtTheFirstRefusal) {
    write(home / "a", "a");
    write(home / "b", "b");
    write(home / "target", "t");
    fs::create_symlink(home / "target", home / "link");
    const auto answer =
        call("local_delete",
             {{"paths", {(home / "a").string(), (home / "link").string(), (home / "b").string()}}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.field(), "paths");
    EXPECT_EQ(answer.message(),
              (home / "link").string() + ": a symbolic link is not deleted from here");
    EXPECT_FALSE(fs::exists(home / "a"));
    EXPECT_TRUE(fs::is_symlink(home / "link"));
    EXPECT_TRUE(fs::exists(home / "target"));
    EXPECT_TRUE(fs::exists(home / "b"));
    EXPECT_EQ(audit_column("target", "file.delete"),
              (std::vector<std::string>{(home / "a").string(), (home / "link").string()}));
    EXPECT_EQ(audit_column("outcome", "file.delete").front(), "ok");
    EXPECT_NE(audit_column("outcome", "file.delete").back(), "ok");

    const auto none = call("local_delete", {{"paths", json::array()}});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(audit_column("target", "file.delete").size(), 2u);
}

TEST_F(LocalPane, DeletingATreeNeverFollowsItsLinks) {
    // Outside the tree: a folder and a file that links inside it point to.
    write(home / "outside" / "keep.txt", "keep");
    const fs::path tree = home / "tree";
    write(tree / "one.txt", "1");
    write(tree / "deep" / "er" / "two.txt", "2");
    fs::create_directory(tree / "empty");
    fs::create_directory_symlink(home / "outside", tree / "deep" / "to-outside");
    fs::create_symlink(home / "outside" / "keep.txt", tree / "to-file");
    ASSERT_EQ(::mkfifo((tree / "deep" / "pipe").c_str(), 0600), 0);
    const auto answer = call("local_delete", {{"paths", {tree.string()}}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(read_file(home / "outside" / "keep.txt"), "keep");
}

TEST_F(LocalPane, DeleteRefusals) {
    write(home / ".ssh" / "id", "k");
    write(home / ".bashrc", "x");
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {(home / "absent").string(), "cannot read the item: No such file or directory"},
        {(home / ".ssh").string(),
         "this folder is or contains a location that is not allowed for transfers"},
        {(home / ".ssh" / "id").string(), "this location is not allowed for imports or exports"},
        {(home / ".bashrc").string(), "this location is not allowed for imports or exports"},
        // The home folder itself holds the protected folders.
        {home.string(), "this folder is or contains a location that is not allowed for transfers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = call("local_delete", {{"paths", {c.path}}});
        EXPECT_EQ(answer.field(), "paths");
        EXPECT_EQ(answer.message(), c.path + ": " + c.reason);
    }
    EXPECT_TRUE(fs::exists(home / ".ssh" / "id"));
    EXPECT_TRUE(fs::exists(home / ".bashrc"));
}

TEST_F(LocalPane, DownloadConflicts) {
    const fs::path dir = home / "downloads";
    write(dir / "report.pdf", "r");
    fs::create_directory(dir / "photos");
    write(home / "elsewhere.txt", "e");
    fs::create_symlink(home / "elsewhere.txt", dir / "link.txt");
    struct Case {
        std::string directory;
        json names;
        json conflicts;  // null for a refusal
        std::string field;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir.string(),
         {"report.pdf", "new.txt", "photos", "report.pdf"},
         {"report.pdf", "photos", "report.pdf"},
         "",
         ""},
        {"relative", json::array(), json::array(), "", ""},
        {dir.string(), {".."}, nullptr, "names", "\"..\" is not a plain file name"},
        {dir.string(), {"a/b"}, nullptr, "names", "\"a/b\" is not a plain file name"},
        {dir.string(), {"a\\b"}, nullptr, "names", "\"a\\\\b\" is not a plain file name"},
        {dir.string(), {""}, nullptr, "names", "\"\" is not a plain file name"},
        {dir.string(),
         {"link.txt"},
         nullptr,
         "local_path",
         "refusing to write through a symbolic link"},
        {"relative", {"x"}, nullptr, "local_path", "file path must be absolute"},
        {(home / ".ssh").string(),
         {"x"},
         nullptr,
         "local_path",
         "this location is not allowed for imports or exports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory + " " + c.names.dump());
        const auto answer =
            call("local_download_conflicts", {{"directory", c.directory}, {"names", c.names}});
        if (!c.conflicts.is_null()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.value, c.conflicts);
        } else {
            EXPECT_EQ(answer.field(), c.field);
            EXPECT_EQ(answer.message(), c.message);
        }
    }
    json many = json::array();
    for (int i = 0; i < 10'000; ++i)
        many.push_back("f" + std::to_string(i));
    const auto at_limit =
        call("local_download_conflicts", {{"directory", dir.string()}, {"names", many}});
    ASSERT_TRUE(at_limit.ok) << at_limit.text;
    EXPECT_EQ(at_limit.value, json::array());
    many.push_back("..");  // refused before any name is looked at
    const auto over =
        call("local_download_conflicts", {{"directory", dir.string()}, {"names", many}});
    EXPECT_EQ(over.field(), "names");
    EXPECT_EQ(over.message(), "at most 10000 files can be checked at once");
}

TEST_F(LocalPane, SaveTextFile) {
    redaction::register_secret("zq7-local-export-secret");
    const fs::path txt = home / "report.TXT";
    auto saved = call("save_text_file",
                      {{"path", txt.string()}, {"content", "token=zq7-local-export-secret\n"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    const std::string written = read_file(txt);
    EXPECT_EQ(written.find("zq7-local-export-secret"), std::string::npos);
    EXPECT_TRUE(written.starts_with("token=")) << written;
    EXPECT_EQ(fs::status(txt).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    const auto csv =
        call("save_text_file", {{"path", (home / "report.csv").string()}, {"content", "x"}});
    EXPECT_EQ(csv.field(), "path");
    EXPECT_EQ(csv.message(),
              "file must use one of these extensions: .txt, .log, .json, .md, .html");

    const std::string limit(local_files::kMaxTextExport, 'a');
    const auto at_limit =
        call("save_text_file", {{"path", (home / "big.log").string()}, {"content", limit}});
    ASSERT_TRUE(at_limit.ok) << at_limit.text;
    EXPECT_EQ(fs::file_size(home / "big.log"), limit.size());
    const auto over =
        call("save_text_file", {{"path", (home / "big2.log").string()}, {"content", limit + "a"}});
    EXPECT_EQ(over.field(), "content");
    EXPECT_EQ(over.message(), "text exports are limited to 16 MiB");
    EXPECT_FALSE(fs::exists(home / "big2.log"));

    fs::create_symlink(home / "big.log", home / "through.log");
    const auto through =
        call("save_text_file", {{"path", (home / "through.log").string()}, {"content", "x"}});
    EXPECT_EQ(through.message(), "refusing to write through a symbolic link");
    EXPECT_EQ(fs::file_size(home / "big.log"), limit.size());

    // The policy is asked first: an oversized export it forbids is a denial.
    apply_policy({{"data.diagnostic_export", false}});
    const auto denied =
        call("save_text_file", {{"path", (home / "big3.log").string()}, {"content", limit + "a"}});
    EXPECT_EQ(denied.code(), "policy.denied");
    EXPECT_EQ(audit_column("outcome", "local_file.save"),
              (std::vector<std::string>{"ok", "failed", "ok", "failed", "failed", "denied"}));
}

TEST_F(LocalPane, EveryCommandIsRefusedWhileLocked) {
    const std::vector<std::pair<std::string, json>> calls = {
        {"local_list", json::object()},
        {"local_create_folder", {{"path", (home / "x").string()}}},
        {"local_delete", {{"paths", {(home / "keep").string()}}}},
        {"local_download_conflicts", {{"directory", home.string()}, {"names", {"x"}}}},
        {"save_text_file", {{"path", (home / "x.txt").string()}, {"content", "x"}}},
    };
    write(home / "keep", "k");
    set_locked(*state, true);
    for (const bool direct : {false, true}) {
        for (const auto& [name, args] : calls) {
            SCOPED_TRACE(name);
            const auto answer = call(name, args, direct);
            EXPECT_EQ(answer.code(), "app.locked");
        }
    }
    EXPECT_TRUE(fs::exists(home / "keep"));
    EXPECT_FALSE(fs::exists(home / "x"));
    EXPECT_FALSE(fs::exists(home / "x.txt"));
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST(FileEvent, TheLocalSideJoinsTheDetail) {
    using audit_log::AuditAction;
    const auto upload = commands::files::file_event(AuditAction::kFileUpload, "srv-1", "/srv/a.txt",
                                                    "sftp", "/home/ann/a.txt");
    EXPECT_EQ(upload.server_id, "srv-1");
    EXPECT_EQ(upload.target, "/srv/a.txt");
    EXPECT_EQ(upload.detail, "sftp \u00b7 local /home/ann/a.txt");
    const auto rename = commands::files::file_event(AuditAction::kFileRename, "srv-1",
                                                    "/srv/a \u2192 /srv/b", "sftp");
    EXPECT_EQ(rename.detail, "sftp");
    EXPECT_EQ(rename.target, "/srv/a \u2192 /srv/b");
    const auto local =
        commands::files::file_event(AuditAction::kFileDelete, std::nullopt, "/home/ann/x", "local");
    EXPECT_FALSE(local.server_id.has_value());
    EXPECT_EQ(local.detail, "local");
}

}  // namespace
}  // namespace klv::test
