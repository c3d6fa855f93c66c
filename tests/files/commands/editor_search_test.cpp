// The remote text editor and the remote search through the real dispatcher and lock gate, over a
// real AppState, settings and audit log, against loopback sshds with and without an SFTP
// subsystem. Every byte the editor reads or writes goes through the real transfer queue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/ssh_world.hpp"
#include "base/utf8.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/commands/file_world.hpp"
#include "files/commands/search.hpp"
#include "files/commands/text_editor.hpp"
#include "ssh/remote_stream.hpp"
#include "ssh/remote_text.hpp"
#include "store/settings/settings_store.hpp"
#include "support/process.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

class EditorWorld : public TransferWorld {
  protected:
    // The servers' sessions keep their own HOME.
    EditorWorld() { session_home_here = false; }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_transfers(std::chrono::seconds(180))); }
    void serve_commands(std::chrono::seconds search_limit = commands::files::kSearchLimit) {
        dispatch::CommandTable table;
        commands::files::register_editor_commands(table);
        commands::files::register_search_commands(table, search_limit);
        serve(std::move(table));
    }

    void set_editor(std::uint32_t max_mib, bool keep_backup) {
        auto db = state->db.lock();
        auto settings = database::load_settings(*db);
        ASSERT_TRUE(settings);
        settings->editor_max_file_mib = max_mib;
        settings->editor_keep_backup = keep_backup;
        ASSERT_TRUE(database::save_settings(*db, *settings));
    }

    Answer open(const std::string& server, const fs::path& path) {
        return on("sftp_text_open", server, {{"path", path.string()}});
    }
    Answer save(const std::string& server, const fs::path& path, const std::string& content,
                const json& expected, bool overwrite = false) {
        return on("sftp_text_save", server,
                  {{"path", path.string()},
                   {"content", content},
                   {"expected", expected},
                   {"overwrite", overwrite}});
    }
    void put(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), mode);
    }
    // Entries of `action`, repeats merged into one entry counted as many.
    std::int64_t audit_count(const std::string& action) {
        std::int64_t n = 0;
        for (const auto& row : audit_rows(*state))
            if (row.action == action) n += row.count;
        return n;
    }
};

// ---- opening -----------------------------------------------------------------------------------

TEST_F(EditorWorld, OpenClassifiesAtTheLimitsOverSftpAndShell) {
    start_server("sftp");
    start_server("shell", {.sftp_subsystem = std::nullopt});
    serve_commands();
    set_editor(1, false);
    std::string zero_late(9000, 'a');
    zero_late[8192] = '\0';
    std::string zero_early = "abc";
    zero_early += '\0';
    put(remote / "limit.txt", std::string(kMiB, 'x'));
    put(remote / "over.txt", std::string(kMiB + 1, 'x'));
    put(remote / "empty.txt", "");
    put(remote / "late-zero.txt", zero_late);
    put(remote / "early-zero.bin", zero_early);
    put(remote / "latin1.txt", "caf\xe9\n");
    fs::create_symlink(remote / "empty.txt", remote / "link.txt");
    fs::create_directory(remote / "folder");

    struct Case {
        std::string name;
        std::string kind;
        std::uint64_t size = 0;
    };
    const std::vector<Case> cases = {
        {"limit.txt", "text", kMiB},     {"over.txt", "too_large", kMiB + 1},
        {"empty.txt", "text", 0},        {"late-zero.txt", "text", 9000},
        {"early-zero.bin", "binary", 0}, {"latin1.txt", "not_utf8", 0},
        {"link.txt", "text", 0},
    };
    for (const std::string server : {"sftp", "shell"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(server + " " + c.name);
            const auto answer = open(server, remote / c.name);
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.value["kind"], c.kind);
            if (c.kind == "text") {
                EXPECT_EQ(answer.value["version"]["size"], c.size);
                EXPECT_EQ(answer.value["content"].get<std::string>().size(), c.size);
                EXPECT_TRUE(answer.value["version"]["modified"].is_number());
            }
            if (c.kind == "too_large") {
                EXPECT_EQ(answer.text, fmt::format(R"({{"kind":"too_large","size":{},"limit":{}}})",
                                                   kMiB + 1, kMiB));
            }
        }
        const auto empty = open(server, remote / "empty.txt");
        EXPECT_EQ(empty.value["version"]["sha256"],
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        const auto folder = open(server, remote / "folder");
        EXPECT_EQ(folder.code(), "validation.invalid_value");
        EXPECT_EQ(folder.field(), "path");
        EXPECT_EQ(folder.message(),
                  (remote / "folder").string() + " is not a regular file, so it cannot be edited");
    }
    // Every open but the two refused for their size is audited; the binary and not-UTF-8 ones
    // as successful downloads.
    EXPECT_EQ(audit_count("file.download"), static_cast<std::int64_t>(2 * (cases.size() - 1 + 2)));
    const auto details = audit_column("detail", "file.download");
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(details[0], "sftp \u00b7 editor");
}

TEST_F(EditorWorld, ACancelledDownloadFailsTheOpen) {
    start_server("sftp");
    serve_commands();
    set_editor(64, false);
    put(remote / "big.txt", std::string(60 * kMiB, 'y'));
    auto pending = std::async(std::launch::async, [&] { return open("sftp", remote / "big.txt"); });
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& job : transfers->snapshot())
                if (job.source == (remote / "big.txt").string()) id = job.id;
            return !id.empty();
        },
        20s));
    transfers->cancel(id);
    const auto answer = pending.get();
    EXPECT_EQ(answer.code(), "remote.operation_failed");
    EXPECT_EQ(answer.message(), "the transfer was cancelled");
}

// ---- saving ------------------------------------------------------------------------------------

TEST_F(EditorWorld, SaveWritesTheTextAndRefusesAChangedFile) {
    start_server("sftp");
    serve_commands();
    set_editor(5, true);
    const fs::path file = remote / "app.conf";
    put(file, "a=1\r\nb=2\r\n", 0640);
    const auto opened = open("sftp", file);
    ASSERT_TRUE(opened.ok) << opened.text;
    const json version = opened.value["version"];

    // Changed behind the editor by size, by time and by content: nothing is written, no backup,
    // nothing audited.
    struct Change {
        std::string name;
        std::function<void()> apply;
    };
    const std::vector<Change> changes = {
        {"size", [&] { put(file, "a=1\r\nb=22\r\n", 0640); }},
        {"time",
         [&] {
             put(file, "a=1\r\nb=2\r\n", 0640);
             fs::last_write_time(file, fs::last_write_time(file) + 10s);
         }},
        {"content",
         [&] {
             const auto when = fs::last_write_time(file);
             put(file, "a=1\r\nb=3\r\n", 0640);
             fs::last_write_time(file, when);
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        put(file, "a=1\r\nb=2\r\n", 0640);
        fs::last_write_time(file, fs::file_time_type::clock::now() - 100s);
        const auto fresh = open("sftp", file);
        ASSERT_TRUE(fresh.ok);
        change.apply();
        const std::string held = read_file(file);
        const auto saved = save("sftp", file, "edited", fresh.value["version"]);
        ASSERT_TRUE(saved.ok) << saved.text;
        EXPECT_EQ(saved.text, R"({"kind":"conflict"})");
        EXPECT_EQ(read_file(file), held);
        EXPECT_FALSE(fs::exists(remote / "app.conf.klv-bak"));
    }
    EXPECT_EQ(audit_count("file.upload"), 0);

    // A null time compares size and hash only; the saved stamp counts bytes, not characters.
    put(file, "a=1\r\nb=2\r\n", 0640);
    json untimed = open("sftp", file).value["version"];
    fs::last_write_time(file, fs::last_write_time(file) + 30s);
    untimed["modified"] = nullptr;
    const std::string text = "a=1\r\nb=\u00e9\r\n";
    const auto saved = save("sftp", file, text, untimed);
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value["kind"], "saved");
    EXPECT_EQ(saved.value["version"]["size"], text.size());
    EXPECT_EQ(saved.value["version"]["sha256"], remote_text::sha256_hex(text));
    EXPECT_TRUE(saved.value["version"]["modified"].is_number());
    EXPECT_EQ(read_file(file), text);
    // The backup holds the previous bytes with the file's mode.
    EXPECT_EQ(read_file(remote / "app.conf.klv-bak"), "a=1\r\nb=2\r\n");
    EXPECT_EQ(fs::status(remote / "app.conf.klv-bak").permissions(), fs::perms(0640));
    // Overwrite writes over a change without looking.
    put(file, "someone else", 0640);
    const auto forced = save("sftp", file, "mine", saved.value["version"], true);
    ASSERT_TRUE(forced.ok) << forced.text;
    EXPECT_EQ(read_file(file), "mine");
    EXPECT_EQ(read_file(remote / "app.conf.klv-bak"), "someone else");
    EXPECT_EQ(audit_count("file.upload"), 2);
    const auto details = audit_column("detail", "file.upload");
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(details[0], fmt::format("sftp \u00b7 editor \u00b7 {} bytes", text.size()));
}

// A link planted at the backup's name is removed as a link, never written through, over SFTP
// and over shell commands alike; a folder there stops the save before the file is touched.
TEST_F(EditorWorld, TheBackupNeverGoesThroughWhatIsAtItsName) {
    start_server("sftp");
    start_server("shell", {.sftp_subsystem = std::nullopt});
    serve_commands();
    set_editor(5, true);
    for (const std::string server : {"sftp", "shell"}) {
        SCOPED_TRACE(server);
        const fs::path dir = remote / server;
        const fs::path file = dir / "motd";
        const fs::path outside = remote / (server + "-precious");
        put(file, "old\n", 0600);
        put(outside, "precious\n", 0644);
        fs::create_symlink(outside, dir / "motd.klv-bak");
        const auto opened = open(server, file);
        ASSERT_TRUE(opened.ok) << opened.text;
        const auto saved = save(server, file, "new\n", opened.value["version"]);
        ASSERT_TRUE(saved.ok) << saved.text;
        EXPECT_EQ(saved.value["kind"], "saved");
        EXPECT_EQ(read_file(outside), "precious\n");
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "motd.klv-bak")));
        EXPECT_EQ(read_file(dir / "motd.klv-bak"), "old\n");
        EXPECT_EQ(fs::status(dir / "motd.klv-bak").permissions(), fs::perms(0600));
        EXPECT_EQ(read_file(file), "new\n");

        fs::remove(dir / "motd.klv-bak");
        fs::create_directory(dir / "motd.klv-bak");
        const auto again = open(server, file);
        const auto refused = save(server, file, "newer\n", again.value["version"]);
        EXPECT_EQ(refused.code(), "remote.operation_failed") << refused.text;
        EXPECT_EQ(read_file(file), "new\n");
    }
}

TEST_F(EditorWorld, TheBackupModeComesFromAParsableStatMode) {
    using commands::files::backup_mode;
    struct Case {
        std::string mode;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{{"0644", "0644"},
                                           {"+0640", "0640"},
                                           {"4755", "0755"},
                                           {"7", "0007"},
                                           {"", std::nullopt},
                                           {"+", std::nullopt},
                                           {"0648", std::nullopt},
                                           {"-644", std::nullopt},
                                           {"77777777777", std::nullopt}}) {
        EXPECT_EQ(backup_mode(c.mode), c.want) << c.mode;
    }
}

TEST_F(EditorWorld, TheSaveCapIsExactAndItsRefusalAudited) {
    start_server("sftp");
    serve_commands();
    set_editor(5, false);
    const fs::path file = remote / "big.log";
    put(file, "x");
    const json any = {{"size", 1}, {"modified", nullptr}, {"sha256", "0"}};
    const std::string cap(commands::files::kEditorSaveCap, 'z');
    const auto saved = save("sftp", file, cap, any, true);
    ASSERT_TRUE(saved.ok) << saved.text.substr(0, 300);
    EXPECT_EQ(fs::file_size(file), commands::files::kEditorSaveCap);
    const auto refused = save("sftp", file, cap + "z", any, true);
    EXPECT_EQ(refused.code(), "validation.invalid_value");
    EXPECT_EQ(refused.field(), "content");
    EXPECT_EQ(refused.message(), "the editor saves files of up to 64 MiB");
    EXPECT_EQ(audit_column("outcome", "file.upload"), (std::vector<std::string>{"ok", "failed"}));
}

// ---- searching ---------------------------------------------------------------------------------

class SearchWorld : public EditorWorld {
  protected:
    Answer search(const std::string& server, const std::string& run_id, const fs::path& path,
                  const std::string& name, const std::string& content = "") {
        return on("sftp_search", server,
                  {{"runId", run_id},
                   {"request", {{"path", path.string()}, {"name", name}, {"content", content}}}});
    }
    static std::vector<std::string> hit_paths(const Answer& answer) {
        std::vector<std::string> out;
        for (const auto& hit : answer.value["hits"])
            out.push_back(hit["path"].get<std::string>() + (hit["is_dir"] ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(SearchWorld, NamesAndContentFindWhatTheyShould) {
    start_server("sftp", {.sftp_subsystem = std::nullopt});
    serve_commands();
    set_editor(1, false);
    const fs::path t = remote / "tree";
    put(t / "Q3-Report.PDF", "pdf");
    put(t / "logs/a.log", "ERROR disk full\n");
    put(t / "logs/a.log.1", "error again\n");
    put(t / "logs/b.txt", "nothing\n");
    put(t / "back\\slash", "");
    put(t / "backslash", "");
    fs::create_directory(t / "reports");
    put(t / "huge.txt", std::string(kMiB, 'e') + "error");
    put(t / "line\nfeed-report", "error");
    const std::string root = t.string();
    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> hits;
    };
    for (const auto& c : std::vector<Case>{
             {"report", "", {root + "/Q3-Report.PDF", root + "/reports/"}},
             {"*.log", "", {root + "/logs/a.log"}},
             {"k\\s", "", {root + "/back\\slash"}},
             {"", "error", {root + "/logs/a.log", root + "/logs/a.log.1"}},
             {"*.log", "ERROR", {root + "/logs/a.log"}},
         }) {
        SCOPED_TRACE(c.name + " / " + c.content);
        const auto answer = search("sftp", "run-1", t, c.name, c.content);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(hit_paths(answer), c.hits);
        EXPECT_EQ(answer.value["truncated"], false);
        EXPECT_TRUE(answer.value["stopped"].is_null());
    }
    // A content search gives each file's first matching line; a name search none.
    {
        const auto answer = search("sftp", "run-1", t, "", "error");
        ASSERT_TRUE(answer.ok) << answer.text;
        std::map<std::string, nlohmann::json> lines;
        for (const auto& hit : answer.value["hits"])
            lines[hit["path"].get<std::string>()] = hit["line"];
        EXPECT_EQ(lines[root + "/logs/a.log"], "ERROR disk full");
        EXPECT_EQ(lines[root + "/logs/a.log.1"], "error again");
        const auto named = search("sftp", "run-1", t, "*.log", "");
        ASSERT_TRUE(named.ok) << named.text;
        for (const auto& hit : named.value["hits"])
            EXPECT_TRUE(hit["line"].is_null()) << hit;
    }
    // The searched folder itself is listed under its own path, a trailing "/" left off.
    const auto self = search("sftp", "run-1", (t / "reports").string() + "/", "*");
    EXPECT_EQ(hit_paths(self), std::vector<std::string>{root + "/reports/"});
    EXPECT_TRUE(audit_rows(*state).empty()) << "a search is audited only when denied";
    EXPECT_FALSE(remote_stream::RUNS().contains("run-1"));
}

TEST_F(SearchWorld, FiveHundredHitsAtMost) {
    start_server("sftp");
    serve_commands();
    for (int i = 0; i < 600; ++i)
        put(remote / "many" / fmt::format("m{:03}.txt", i), "");
    for (int i = 0; i < 499; ++i)
        put(remote / "exact" / fmt::format("m{:03}.txt", i), "");
    const auto many = search("sftp", "r", remote / "many", "*.txt");
    ASSERT_TRUE(many.ok) << many.text;
    EXPECT_EQ(many.value["hits"].size(), 500u);
    EXPECT_EQ(many.value["truncated"], true);
    // The folder counts as one of the 500.
    const auto exact = search("sftp", "r", remote / "exact", "m");
    ASSERT_TRUE(exact.ok);
    EXPECT_EQ(exact.value["hits"].size(), 499u);
    EXPECT_EQ(exact.value["truncated"], false);
    const auto exact_all = search("sftp", "r", remote / "exact", "*");
    EXPECT_EQ(exact_all.value["hits"].size(), 500u);
    EXPECT_EQ(exact_all.value["truncated"], false);
}

TEST_F(SearchWorld, RefusalsBeforeTheServer) {
    start_server("sftp");
    serve_commands();
    struct Case {
        std::string run_id;
        std::string path;
        std::string name;
        std::string content;
        std::string field;
        std::string message;
    };
    const std::string folder = remote.string();
    for (const auto& c : std::vector<Case>{
             {"r", folder, " ", "\t", "request", "enter a name or a text to search for"},
             {"r", folder, std::string(257, 'n'), "", "request",
              "the name is too long (at most 256 characters)"},
             {"r", folder, std::string(256, 'n'), std::string(257, 't'), "request",
              "the text is too long (at most 256 characters)"},
             {"r", folder, "", "a\nb", "request", "the text must be on one line"},
             {"r", folder, "a\rb", "", "request", "the name must be on one line"},
             {"bad id", folder, "x", "", "runId",
              "run id must be 1-64 letters, digits, '-' or '_'"},
             {"r", "relative", "x", "", "path", "\"relative\" is not an absolute path"},
         }) {
        SCOPED_TRACE(c.message);
        const auto answer = search("sftp", c.run_id, c.path, c.name, c.content);
        EXPECT_EQ(answer.code(), "validation.invalid_value") << answer.text;
        EXPECT_EQ(answer.field(), c.field);
        EXPECT_EQ(answer.message(), c.message);
    }
    // 256 characters of two bytes each are within the limit.
    std::string wide;
    for (int i = 0; i < 256; ++i)
        wide += "\u00e9";
    EXPECT_TRUE(search("sftp", "r", remote, wide).ok);
    EXPECT_FALSE(transfers->master_of("nowhere").has_value());
}

TEST_F(SearchWorld, AnAccountWithoutAShellIsToldSo) {
    start_server("forced", {.extra_config = {"ForceCommand /bin/true"}});
    serve_commands();
    const auto answer = search("forced", "r", remote, "x");
    EXPECT_EQ(answer.code(), "remote.operation_failed");
    EXPECT_EQ(answer.message(), "searching needs a shell on the server, and this account has none");
    const auto missing = search("forced", "r", remote / "absent", "x");
    EXPECT_EQ(missing.message(), answer.message());
}

TEST_F(SearchWorld, AFolderThatCannotBeEnteredIsNamed) {
    start_server("sftp");
    serve_commands();
    const auto answer = search("sftp", "r", remote / "absent", "x");
    EXPECT_EQ(answer.code(), "remote.operation_failed");
    EXPECT_TRUE(
        answer.message().starts_with("cannot search " + (remote / "absent").string() + ": "))
        << answer.message();
}

// A `find` first on the server's PATH that lists, then waits: the search is stopped while it
// runs, by a cancel and by its limit, and gives back what was listed.
class StoppedSearch : public SearchWorld {
  protected:
    void SetUp() override {
        SearchWorld::SetUp();
        fs::create_directories(bin_.path());
        listed_ = bin_.path() / "listed";
        write_file(bin_.path() / "find",
                   fmt::format("#!/bin/sh\n/usr/bin/find \"$@\"\necho $$ > {0}.pid\n"
                               "mv {0}.pid {0}\nexec sleep 600\n",
                               listed_.string()),
                   0755);
        start_server("slow", {.sftp_subsystem = std::nullopt,
                              .extra_config = {"SetEnv PATH=" + bin_.path().string() +
                                               ":/usr/sbin:/usr/bin:/sbin:/bin"}});
        for (int i = 0; i < 3; ++i)
            put(remote / "t" / fmt::format("hit{}", i), "");
    }
    // The waiting `find` outlives the stopped ssh (the server's own `timeout` would end it): the
    // test ends it by its id.
    void TearDown() override {
        if (fs::exists(listed_)) {
            const std::string pid(utf8::trim(read_file(listed_)));
            if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        }
        SearchWorld::TearDown();
    }
    TempDir bin_;
    fs::path listed_;
};

TEST_F(StoppedSearch, CancelGivesTheHitsSoFar) {
    serve_commands();
    auto pending = std::async(std::launch::async,
                              [&] { return search("slow", "stop-me", remote / "t", "hit"); });
    ASSERT_TRUE(eventually([&] { return fs::exists(listed_); }, 30s));
    // The id is taken: a second search under it is refused before any connection.
    const auto second = search("slow", "stop-me", remote, "x");
    EXPECT_EQ(second.code(), "validation.invalid_value");
    EXPECT_EQ(second.field(), "runId");
    EXPECT_EQ(second.message(), "a run with this id is already in progress");
    const auto cancelled = call("sftp_search_cancel", {{"runId", "stop-me"}});
    EXPECT_EQ(cancelled.text, "true");
    const auto answer = pending.get();
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value["stopped"], "cancelled");
    // Whatever had arrived when the run was stopped: some of the listed entries, nothing else.
    EXPECT_LE(answer.value["hits"].size(), 3u);
    for (const auto& hit : answer.value["hits"])
        EXPECT_TRUE(hit["path"].get<std::string>().starts_with((remote / "t" / "hit").string()));
    EXPECT_EQ(call("sftp_search_cancel", {{"runId", "stop-me"}}).text, "false");
    EXPECT_EQ(call("sftp_search_cancel", {{"runId", "no way"}}).field(), "runId");
}

TEST_F(StoppedSearch, TheLimitStopsItAsTimedOut) {
    serve_commands(std::chrono::seconds(3));
    const auto answer = search("slow", "late", remote / "t", "hit");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value["stopped"], "timed_out");
    EXPECT_LE(answer.value["hits"].size(), 3u);
    EXPECT_FALSE(remote_stream::RUNS().contains("late"));
}

}  // namespace
}  // namespace klv::test
