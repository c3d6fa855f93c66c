// The compare and sync commands through the real dispatcher, lock gate and audit log, against a
// loopback sshd with the real GNU tools (and other tool ways on the server's PATH), a real
// transfer manager and private local and server folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/ssh_world.hpp"
#include "base/clock.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/sync/commands.hpp"
#include "models/record.hpp"
#include "ssh/remote_stream.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "transfers/commands/transfer_commands.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

void set_mtime(const fs::path& path, std::int64_t seconds, long nanos = 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void put(const fs::path& path, const std::string& text, std::int64_t mtime) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
    set_mtime(path, mtime);
}

// Statuses by path.
std::map<std::string, std::string> statuses(const json& comparison) {
    std::map<std::string, std::string> out;
    for (const auto& e : comparison["entries"])
        out[e["path"]] = e["status"];
    return out;
}

class FolderSync : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(120)));
        sftp_manager::testing::reset_transports();
        transfers = std::make_shared<TransferManager>(control_.path());
        transfers->set_self(transfers);
        transfers->set_clock(clock);
        registry.manage(transfers);
        dispatch::CommandTable table;
        commands::files::register_sync_commands(table, clock);
        serve(std::move(table));
        local = fs::canonical(local_dir_.path());
        remote = fs::canonical(remote_dir_.path());
    }
    void TearDown() override {
        if (transfers) transfers->shutdown();
        EXPECT_TRUE(
            eventually([] { return !commands::transfers::testing::watcher_running(); }, 10s));
        sftp_manager::testing::reset_transports();
        SshCommandWorld::TearDown();
    }
    const Sshd& server(SshdOptions options = {}) {
        options.extra_config.push_back("SetEnv HOME=" + session_home_.path().string());
        sshd_ = std::make_unique<Sshd>(std::move(options));
        trust({sshd_.get()});
        add_server("s1", *sshd_);
        return *sshd_;
    }
    json compare_request(json extra = json::object()) {
        json request = {{"local", local.string()}, {"remote", remote.string()}};
        request.update(extra);
        return request;
    }
    Answer compare(json request, const std::string& run_id = "cmp-1") {
        return call("sftp_sync_compare",
                    {{"serverId", "s1"}, {"runId", run_id}, {"request", std::move(request)}});
    }
    Answer run(json plan, const std::string& run_id = "run-1") {
        return call("sftp_sync_run",
                    {{"serverId", "s1"}, {"runId", run_id}, {"request", std::move(plan)}});
    }
    json plan(const std::string& direction, json items, bool mirror = false) {
        return {{"local", local.string()},
                {"remote", remote.string()},
                {"direction", direction},
                {"mirror", mirror},
                {"items", std::move(items)}};
    }

    std::shared_ptr<TransferManager> transfers;
    clock::testing::SteppingClock clock;
    fs::path local, remote;
    TempDir session_home_;

  private:
    TempDir control_, local_dir_, remote_dir_;
    std::unique_ptr<Sshd> sshd_;
};

// One prepared tree listed on this computer and over each tool way of the server gives the same
// listing: links not followed, names with a line feed or invalid UTF-8 left out, excludes applied
// at every depth, fractional times rounded down, times before 1970 kept.
TEST_F(FolderSync, BothListingsOfOneTreeAreEqualOnEveryToolWay) {
    const fs::path tree = remote;
    put(tree / "a.txt", "hello", 1700000000);
    set_mtime(tree / "a.txt", 1700000000, 999999999);
    put(tree / "sub/deep/ff", "12345678", -86400);
    put(tree / "sub/x.tmp", "x", 1);
    put(tree / "cache.tmp/in", "x", 1);
    put(tree / "q", "one byte name", 5);
    put(tree / "with blank/it's", "", 7);
    put(tree / "new\nline", "x", 1);
    put(tree / "bad\xFFname/below", "x", 1);
    fs::create_directory_symlink(tree / "sub", tree / "link");
    set_mtime(tree / "link", 12345);
    const std::vector<std::string> excludes = {"*.tmp", "?"};
    std::atomic<bool> never{false};
    auto ours = folder_sync::walk_local(tree, excludes, never);
    ASSERT_TRUE(ours) << ours.error();
    std::vector<std::string> paths;
    for (const auto& [p, s] : *ours)
        paths.push_back(p);
    ASSERT_EQ(paths, (std::vector<std::string>{"a.txt", "link", "sub", "sub/deep", "sub/deep/ff",
                                               "with blank", "with blank/it's"}));

    // BusyBox's find has no -printf here, so its way is the stat one; shasum stands alone.
    TempDir busybox;
    for (const char* tool : {"find", "stat"})
        fs::create_symlink("/usr/bin/busybox", busybox.path() / tool);
    // A stat that knows only BSD's -f, over GNU stat, beside a find without -printf (BusyBox's
    // would run its own stat applet).
    TempDir bsd;
    write_file(bsd.path() / "find",
               "#!/bin/sh\n"
               "for a in \"$@\"; do [ \"$a\" = -printf ] && exit 1; done\n"
               "exec /usr/bin/find \"$@\"\n");
    fs::permissions(bsd.path() / "find", fs::perms::owner_all);
    write_file(bsd.path() / "stat",
               "#!/bin/sh\n"
               "[ \"$1\" = -f ] || { echo 'stat: illegal option' >&2; exit 1; }\n"
               "f=$(printf '%s' \"$2\" | sed 's/%Sp/%A/; s/%z/%s/; s/%m/%Y/; s/%N/%n/'); shift 2\n"
               "exec /usr/bin/stat -c \"$f\" \"$@\"\n");
    fs::permissions(bsd.path() / "stat", fs::perms::owner_all);
    struct Way {
        const char* name;
        std::vector<std::string> config;
    } ways[] = {
        {"GNU find -printf", {}},
        {"BusyBox find and stat -c", {"SetEnv PATH=" + busybox.path().string() + ":/usr/bin:/bin"}},
        {"BusyBox find and BSD stat -f",
         {"SetEnv PATH=" + bsd.path().string() + ":/usr/bin:/bin"}}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        server({.extra_config = way.config});
        auto loaded = connect_server::connect_server(*state, "s1", {"protocols.sftp"},
                                                     connect_server::GrantCapability::files);
        ASSERT_TRUE(loaded);
        auto theirs = folder_sync::list_remote(*transfers, *loaded, tree.string(), excludes,
                                               std::make_shared<std::atomic<bool>>(false));
        ASSERT_TRUE(theirs) << theirs.error().message();
        EXPECT_EQ(*theirs, *ours);
        EXPECT_EQ(theirs->at("a.txt").mtime, 1700000000);
        EXPECT_EQ(theirs->at("sub/deep/ff").mtime, -86400);
        transfers->forget_server("s1");
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("DELETE FROM servers"));
    }
}

TEST_F(FolderSync, CompareGivesEveryStatusAndItsRefusals) {
    server();
    put(local / "same.txt", "same", 1000);
    put(remote / "same.txt", "same", 1001);
    put(local / "only_local.txt", "x", 1000);
    put(remote / "only_remote/inside.txt", "x", 1000);
    put(local / "newer_local.txt", "new", 5000);
    put(remote / "newer_local.txt", "old", 1000);
    put(local / "newer_remote.txt", "old", 1000);
    put(remote / "newer_remote.txt", "new", 5000);
    put(local / "differ.txt", "short", 1000);
    put(remote / "differ.txt", "longer", 1000);
    put(local / "clash", "a file", 1000);
    put(remote / "clash/x", "a folder", 1000);
    put(local / "real/f", "x", 1000);
    fs::create_directory_symlink(local / "real", local / "linked");
    put(remote / "linked/f", "x", 1000);
    put(remote / "<img src=x onerror=alert(1)>", "x", 1000);

    auto a = compare(compare_request());
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["local"], local.string());
    EXPECT_EQ(a.value["remote"], remote.string());
    EXPECT_EQ(statuses(a.value),
              (std::map<std::string, std::string>{{"<img src=x onerror=alert(1)>", "only_remote"},
                                                  {"clash", "type_clash"},
                                                  {"clash/x", "type_clash"},
                                                  {"differ.txt", "differ"},
                                                  {"linked", "link"},
                                                  {"linked/f", "link"},
                                                  {"newer_local.txt", "newer_local"},
                                                  {"newer_remote.txt", "newer_remote"},
                                                  {"only_local.txt", "only_local"},
                                                  {"only_remote", "only_remote"},
                                                  {"only_remote/inside.txt", "only_remote"},
                                                  {"real", "only_local"},
                                                  {"real/f", "only_local"},
                                                  {"same.txt", "same"}}));
    EXPECT_EQ(a.value["entries"][0]["remote"],
              (json{{"kind", "file"}, {"size", 1}, {"mtime", 1000}}));

    // With contents: equal digests a day apart are the same, other digests of equal size differ.
    put(local / "day.txt", "equal", 1000);
    put(remote / "day.txt", "equal", 1000 + 86400);
    put(local / "tie.txt", "aaaa", 1000);
    put(remote / "tie.txt", "bbbb", 1001);
    auto c = compare(compare_request({{"checksum", true}}));
    ASSERT_TRUE(c.ok) << c.text;
    EXPECT_EQ(statuses(c.value)["day.txt"], "same");
    EXPECT_EQ(statuses(c.value)["tie.txt"], "differ");
    EXPECT_EQ(statuses(c.value)["newer_local.txt"], "newer_local");  // other sizes: no digest

    struct Refusal {
        const char* name;
        json request;
        std::string run_id, field, message;
    } refusals[] = {
        {"run id", compare_request(), std::string(65, 'r'), "runId",
         "run id must be 1-64 letters, digits, '-' or '_'"},
        {"relative server folder", compare_request({{"remote", "srv/data"}}), "r", "request",
         "\"srv/data\" is not an absolute path"},
        {"exclude with a slash", compare_request({{"excludes", {"a/b"}}}), "r", "request",
         "the exclude \"a/b\" must be a name, with * and ? as wildcards (no /, [ ] or \\)"},
        {"65 excludes", compare_request({{"excludes", std::vector<std::string>(65, "x")}}), "r",
         "request", "at most 64 excludes"},
        {"missing server folder", compare_request({{"remote", (remote / "none").string()}}), "r",
         "", ""},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto refused = compare(r.request, r.run_id);
        ASSERT_FALSE(refused.ok) << refused.text;
        if (r.field.empty()) {
            EXPECT_EQ(refused.code(), "remote.operation_failed");
            EXPECT_EQ(refused.message(), "cannot list " + (remote / "none").string() +
                                             ": there is no such folder on the server, or this "
                                             "account cannot open it");
        } else {
            EXPECT_EQ(refused.field(), r.field);
            EXPECT_EQ(refused.message(), r.message);
        }
    }
    auto missing = call("sftp_sync_compare",
                        {{"serverId", "s1"}, {"runId", "r"}, {"request", {{"local", "/x"}}}});
    EXPECT_NE(missing.text.find("missing field `remote`"), std::string::npos) << missing.text;

    // An id already held by another run.
    auto held = remote_stream::hold("busy");
    ASSERT_TRUE(held);
    auto busy = compare(compare_request(), "busy");
    EXPECT_EQ(busy.field(), "runId");
    EXPECT_EQ(busy.message(), "a run with this id is already in progress");
    EXPECT_TRUE(call("sftp_sync_cancel", {{"runId", "busy"}}).value.get<bool>());
    EXPECT_TRUE(held->flag()->load());
    held.reset();
    EXPECT_FALSE(call("sftp_sync_cancel", {{"runId", "busy"}}).value.get<bool>());
    EXPECT_EQ(call("sftp_sync_cancel", {{"runId", std::string(65, 'x')}}).field(), "runId");
    EXPECT_TRUE(compare(compare_request(), "busy").ok) << "the id is free again";

    // Reading is audited only when refused by the policy.
    EXPECT_TRUE(audit_column("detail", "policy.denied").empty());
    apply_policy({{"protocols.sftp", false}});
    auto denied = compare(compare_request());
    EXPECT_EQ(denied.code(), "policy.denied") << denied.text;
    const auto details = audit_column("detail", "policy.denied");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_TRUE(details[0].starts_with("sftp_sync_compare · ")) << details[0];
}

// A server with shasum alone hashes with it; one with neither tool cannot compare contents.
TEST_F(FolderSync, ContentsOverShasumAloneAndWithNeitherTool) {
    TempDir only_shasum, neither;
    for (const char* tool : {"find", "head", "stat", "setsid", "ps", "sleep", "sed"}) {
        fs::create_symlink(fs::path("/usr/bin") / tool, only_shasum.path() / tool);
        fs::create_symlink(fs::path("/usr/bin") / tool, neither.path() / tool);
    }
    fs::create_symlink("/usr/bin/shasum", only_shasum.path() / "shasum");
    put(local / "a", "equal", 1000);
    put(remote / "a", "equal", 90000);
    put(local / "b", "xxxx", 1000);
    put(remote / "b", "yyyy", 1000);
    server({.extra_config = {"SetEnv PATH=" + only_shasum.path().string()}});
    auto hashed = compare(compare_request({{"checksum", true}}));
    ASSERT_TRUE(hashed.ok) << hashed.text;
    EXPECT_EQ(statuses(hashed.value),
              (std::map<std::string, std::string>{{"a", "same"}, {"b", "differ"}}));

    transfers->forget_server("s1");
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("DELETE FROM servers"));
    }
    server({.extra_config = {"SetEnv PATH=" + neither.path().string()}});
    auto refused = compare(compare_request({{"checksum", true}}));
    EXPECT_EQ(refused.message(), "comparing contents needs sha256sum or shasum on the server")
        << refused.text;
    // Without contents the same server compares by time and size.
    EXPECT_TRUE(compare(compare_request()).ok);
}

// 5,001 files of equal size: one listing script and two hashing scripts of 5,000 and 1, each
// one session on the server.
TEST_F(FolderSync, HashingGoesInScriptsOfFiveThousand) {
    const Sshd& s = server();
    for (int i = 0; i < 5001; ++i) {
        const auto name = fmt::format("f{:04}", i);
        write_file(local / name, "same");
        write_file(remote / name, i == 5000 ? "diff" : "same");
    }
    const auto sessions = [&] {
        const auto log = s.log();
        std::size_t n = 0;
        for (std::size_t at = 0;
             (at = log.find("Starting session: command", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const auto before = sessions();
    auto c = compare(compare_request({{"checksum", true}, {"hour_shift", true}}));
    ASSERT_TRUE(c.ok) << c.text;
    const auto st = statuses(c.value);
    EXPECT_EQ(st.at("f0000"), "same");
    EXPECT_EQ(st.at("f5000"), "differ");
    EXPECT_EQ(sessions() - before, 3u);
}

TEST_F(FolderSync, AnUnreachableServerIsNotAudited) {
    const Sshd& s = server();
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(fmt::format("UPDATE servers SET port = {}", free_port())));
    }
    (void)s;
    auto refused = compare(compare_request());
    EXPECT_EQ(refused.code(), "remote.operation_failed") << refused.text;
    EXPECT_TRUE(audit_column("detail", "policy.denied").empty());
}

// A two-way run over every status, then a mirror run that deletes: each audited, and a new
// comparison finds everything the same.
TEST_F(FolderSync, RunCopiesBothWaysDeletesAndCompareAgainIsAllSame) {
    server();
    put(local / "up/new.txt", "from here", 2000);
    put(local / "up/deeper/more.txt", "more", 2100);
    put(remote / "down/there.txt", "from there", 3000);
    put(local / "changed.txt", "old", 1000);
    put(remote / "changed.txt", "new!", 4000);
    put(local / "differ.txt", "mine", 1000);
    put(remote / "differ.txt", "theirs", 1000);
    fs::create_directories(local / "empty local");

    auto a = compare(compare_request());
    ASSERT_TRUE(a.ok) << a.text;
    json items = json::array();
    for (const auto& e : a.value["entries"]) {
        const std::string status = e["status"];
        const bool dir = (e["local"].is_object() ? e["local"] : e["remote"])["kind"] == "dir";
        if (status == "only_local" || status == "newer_local")
            items.push_back({{"path", e["path"]}, {"is_dir", dir}, {"action", "upload"}});
        if (status == "only_remote" || status == "newer_remote")
            items.push_back({{"path", e["path"]},
                             {"is_dir", dir},
                             {"action", "download"},
                             {"mtime", e["remote"]["mtime"]}});
        if (e["path"] == "differ.txt")
            items.push_back({{"path", "differ.txt"}, {"is_dir", false}, {"action", "upload"}});
    }
    auto done = run(plan("both", items));
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(done.value["copied"], 5) << done.text;
    EXPECT_EQ(done.value["failed_count"], 0) << done.text;
    EXPECT_EQ(done.value["times_not_kept"], 0) << done.text;
    EXPECT_EQ(read_file(remote / "up/deeper/more.txt"), "more");
    EXPECT_EQ(read_file(local / "down/there.txt"), "from there");
    EXPECT_EQ(read_file(remote / "differ.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(remote / "empty local"));
    struct stat st {};
    ASSERT_EQ(::stat((local / "changed.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 4000) << "the download carries the server's time";
    ASSERT_EQ(::stat((remote / "up/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000) << "the upload carries the local time";
    auto again = compare(compare_request());
    ASSERT_TRUE(again.ok) << again.text;
    for (const auto& [path, status] : statuses(again.value))
        EXPECT_EQ(status, "same") << path;

    // Mirror upload: server-only files and an emptied folder go, a non-empty folder is kept.
    put(remote / "extra/gone.txt", "x", 1);
    put(remote / "kept/stays.txt", "x", 1);
    auto mirrored =
        run(plan("upload",
                 {{{"path", "extra/gone.txt"}, {"is_dir", false}, {"action", "delete_remote"}},
                  {{"path", "extra"}, {"is_dir", true}, {"action", "delete_remote"}},
                  {{"path", "kept"}, {"is_dir", true}, {"action", "delete_remote"}}},
                 true),
            "run-2");
    ASSERT_TRUE(mirrored.ok) << mirrored.text;
    EXPECT_EQ(mirrored.value["deleted"], 2);
    EXPECT_EQ(mirrored.value["kept_count"], 1);
    EXPECT_EQ(mirrored.value["kept"], json::array({"kept"}));
    EXPECT_FALSE(fs::exists(remote / "extra"));
    EXPECT_TRUE(fs::exists(remote / "kept/stays.txt"));

    const auto outcomes = audit_column("outcome", "transfer.start");
    const auto details = audit_column("detail", "transfer.start");
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(outcomes[0], "ok");
    EXPECT_EQ(details[0], "sync · two-way · 6 up · 3 down · 0 delete") << details[0];
    EXPECT_EQ(outcomes[1], "failed");
    EXPECT_EQ(details[1],
              "sync · upload mirror · 0 up · 0 down · 3 delete · 0 copied, 0 failed, 1 kept");
    const auto targets = audit_column("target", "file.delete");
    const auto deletion_outcomes = audit_column("outcome", "file.delete");
    EXPECT_EQ(targets,
              (std::vector<std::string>{(remote / "extra/gone.txt").string(),
                                        (remote / "extra").string(), (remote / "kept").string()}));
    EXPECT_EQ(deletion_outcomes, (std::vector<std::string>{"ok", "ok", "failed"}));
}

// A server folder swapped for a link after the comparison: the mirror deletion, the upload into
// it and its folders leave the link's target alone, each counted failed with the link named, and
// the run is audited as failed; what stays inside the folder is still done.
TEST_F(FolderSync, AFolderSwappedForALinkLeadsNoStepOutsideTheFolder) {
    server();
    TempDir elsewhere;
    const fs::path other = fs::canonical(elsewhere.path());
    put(remote / "sub/keep.txt", "server copy", 1000);
    put(remote / "sub/deep/old.txt", "old", 1000);
    put(remote / "gone.txt", "x", 1000);
    put(other / "keep.txt", "must stay", 1000);
    put(other / "deep/old.txt", "must stay too", 1000);
    put(local / "sub/new.txt", "new", 2000);
    put(local / "sub/made/more.txt", "more", 2000);
    put(local / "top.txt", "top", 2000);
    auto compared = compare(compare_request());
    ASSERT_TRUE(compared.ok) << compared.text;

    fs::remove_all(remote / "sub");
    fs::create_directory_symlink(other, remote / "sub");
    const json items = {
        {{"path", "sub/keep.txt"}, {"is_dir", false}, {"action", "delete_remote"}},
        {{"path", "sub/deep/old.txt"}, {"is_dir", false}, {"action", "delete_remote"}},
        {{"path", "sub/deep"}, {"is_dir", true}, {"action", "delete_remote"}},
        {{"path", "gone.txt"}, {"is_dir", false}, {"action", "delete_remote"}},
    };
    auto deleted = run(plan("upload", items, true));
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(deleted.value["deleted"], 1) << deleted.text;
    EXPECT_EQ(deleted.value["failed_count"], 3) << deleted.text;
    const std::string reason = "left alone: sub is a symbolic link on the server now";
    EXPECT_EQ(deleted.value["failed"],
              json::array({"sub/deep/old.txt: " + reason, "sub/keep.txt: " + reason,
                           "sub/deep: " + reason}))
        << deleted.text;
    EXPECT_EQ(read_file(other / "keep.txt"), "must stay");
    EXPECT_EQ(read_file(other / "deep/old.txt"), "must stay too");
    EXPECT_FALSE(fs::exists(remote / "gone.txt"));
    EXPECT_EQ(audit_column("outcome", "file.delete"),
              (std::vector<std::string>{"failed", "failed", "ok", "failed"}));
    EXPECT_EQ(audit_column("outcome", "transfer.start"), std::vector<std::string>{"failed"});

    const json uploads = {
        {{"path", "sub/new.txt"}, {"is_dir", false}, {"action", "upload"}},
        {{"path", "sub/made"}, {"is_dir", true}, {"action", "upload"}},
        {{"path", "sub/made/more.txt"}, {"is_dir", false}, {"action", "upload"}},
        {{"path", "top.txt"}, {"is_dir", false}, {"action", "upload"}},
    };
    auto uploaded = run(plan("upload", uploads), "run-up");
    ASSERT_TRUE(uploaded.ok) << uploaded.text;
    EXPECT_EQ(uploaded.value["copied"], 1) << uploaded.text;
    EXPECT_EQ(uploaded.value["failed"],
              json::array({"sub/new.txt: " + reason, "sub/made/more.txt: " + reason}))
        << uploaded.text;
    EXPECT_EQ(read_file(remote / "top.txt"), "top");
    EXPECT_FALSE(fs::exists(other / "new.txt"));
    EXPECT_FALSE(fs::exists(other / "made"));
}

// The names in a folder, to see that nothing new appeared beside a victim.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A server folder swapped for a link after the run made its folders and before its copies
// start: no copy writes into the link's target, and each is counted failed with the link named,
// never also as copied.
// Over SFTP and, on a server without it, over scp.
class FolderSyncWays : public FolderSync, public ::testing::WithParamInterface<bool> {
  protected:
    const Sshd& way_server() {
        SshdOptions options;
        if (!GetParam()) options.sftp_subsystem = std::nullopt;
        return server(std::move(options));
    }
};
INSTANTIATE_TEST_SUITE_P(Ways, FolderSyncWays, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "sftp" : "scp"; });

TEST_P(FolderSyncWays, AFolderSwappedForALinkBeforeTheCopiesIsNotWrittenThrough) {
    way_server();
    TempDir elsewhere;
    const fs::path other = fs::canonical(elsewhere.path());
    put(other / "x.txt", "victim", 1000);
    put(remote / "sub/x.txt", "server copy", 1000);
    put(local / "sub/x.txt", "local text", 2000);
    put(local / "sub/y.txt", "new here", 2000);
    put(local / "top.txt", "top", 2000);
    // Every launch waits for the one swap, made by the first.
    std::once_flag swap;
    std::atomic<bool> swapped{false};
    transfers->set_launch_job([&](TransferManager& m, const QueuedTransfer& q) {
        std::call_once(swap, [&] {
            fs::rename(remote / "sub", remote / "sub.real");
            fs::create_directory_symlink(other, remote / "sub");
            swapped = true;
        });
        return m.launch(q);
    });
    const json items = {
        {{"path", "sub/x.txt"}, {"is_dir", false}, {"action", "upload"}},
        {{"path", "sub/y.txt"}, {"is_dir", false}, {"action", "upload"}},
        {{"path", "top.txt"}, {"is_dir", false}, {"action", "upload"}},
    };
    auto done = run(plan("upload", items));
    ASSERT_TRUE(done.ok) << done.text;
    ASSERT_TRUE(swapped.load());
    const std::string reason = "left alone: sub is a symbolic link on the server now";
    EXPECT_EQ(done.value["copied"], 1) << done.text;
    EXPECT_EQ(done.value["failed_count"], 2) << done.text;
    auto failed = done.value["failed"].get<std::vector<std::string>>();
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"sub/x.txt: " + reason, "sub/y.txt: " + reason}))
        << done.text;
    EXPECT_EQ(read_file(other / "x.txt"), "victim");
    EXPECT_EQ(names_in(other), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(names_in(remote / "sub.real"), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(read_file(remote / "sub.real/x.txt"), "server copy");
    EXPECT_EQ(read_file(remote / "top.txt"), "top");
}

// A server file replaced by a link to a file outside: the upload over it, alone or in a mirror
// run, leaves the link and its target as they are, counts the path failed with the link named,
// and (mirror) skips the deletions.
TEST_P(FolderSyncWays, AFileReplacedByALinkIsNotWrittenThrough) {
    way_server();
    TempDir elsewhere;
    const fs::path other = fs::canonical(elsewhere.path());
    put(local / "sub/x.txt", "local text", 2000);
    for (const bool mirror : {false, true}) {
        SCOPED_TRACE(mirror ? "mirror" : "plain");
        fs::remove_all(remote / "sub");
        fs::remove_all(other);
        put(other / "x.txt", "victim", 1000);
        put(remote / "sub/old.txt", "old", 1000);
        fs::create_symlink(other / "x.txt", remote / "sub/x.txt");
        json items = {{{"path", "sub/x.txt"}, {"is_dir", false}, {"action", "upload"}}};
        if (mirror)
            items.push_back(
                {{"path", "sub/old.txt"}, {"is_dir", false}, {"action", "delete_remote"}});
        auto done = run(plan("upload", items, mirror), mirror ? "run-m" : "run-p");
        ASSERT_TRUE(done.ok) << done.text;
        EXPECT_EQ(done.value["copied"], 0) << done.text;
        EXPECT_EQ(done.value["failed_count"], 1) << done.text;
        EXPECT_EQ(done.value["failed"],
                  json::array({"sub/x.txt: left alone: sub/x.txt is a symbolic link on the "
                               "server now"}))
            << done.text;
        EXPECT_EQ(read_file(other / "x.txt"), "victim");
        EXPECT_EQ(names_in(other), std::vector<std::string>{"x.txt"});
        EXPECT_TRUE(fs::is_symlink(remote / "sub/x.txt"));
        EXPECT_EQ(names_in(remote / "sub"), (std::vector<std::string>{"old.txt", "x.txt"}));
        EXPECT_EQ(done.value["deletions_skipped"], mirror) << done.text;
    }
}

// Workers that run until their job is cancelled, so that a run's jobs stay in flight.
struct EndlessWorkers {
    std::atomic<int> launched{0};
    TransferManager::LaunchJob launch() {
        return [this](TransferManager& m, const QueuedTransfer& q) -> klv::Status {
            SftpWorker w;
            w.cancel = std::make_shared<std::atomic<bool>>(false);
            w.transferred = std::make_shared<std::atomic<std::uint64_t>>(0);
            w.total = std::make_shared<std::atomic<std::uint64_t>>(kTotalUnknown);
            w.slot = std::make_shared<WorkerSlot>();
            w.thread = std::thread([cancel = w.cancel, slot = w.slot, wake = m.wake()] {
                while (!cancel->load())
                    std::this_thread::sleep_for(1ms);
                {
                    std::lock_guard g(slot->lock);
                    slot->result = SftpJobError{"transfer cancelled by operator", {}, {}, false};
                }
                slot->done.store(true);
                wake->notify();
            });
            // As the real launch does: a cancel that came while the job was being launched.
            std::lock_guard wg(m.workers_lock);
            {
                std::lock_guard cg(m.launch_cancels_lock);
                if (m.launch_cancels.erase(q.id) > 0) w.cancel->store(true);
            }
            m.workers.insert_or_assign(q.id, std::move(w));
            ++launched;
            return {};
        };
    }
};

std::size_t active_jobs(TransferManager& m) {
    std::size_t n = 0;
    for (const auto& job : m.snapshot())
        n += TransferManager::is_active(job.status) ? 1 : 0;
    return n;
}

// 40 uploads: 32 in flight and no more, then a cancel: the 32 end cancelled, the other 8 never
// start, the planned deletion is skipped, and the run is audited as failed with what it did.
TEST_F(FolderSync, ACancelledRunStopsItsJobsAndSkipsItsDeletions) {
    server();
    EndlessWorkers workers;
    transfers->set_launch_job(workers.launch());
    json items = json::array();
    for (int i = 0; i < 40; ++i) {
        const auto name = fmt::format("f{:02}", i);
        put(local / name, "x", 1000);
        items.push_back({{"path", name}, {"is_dir", false}, {"action", "upload"}});
    }
    put(remote / "gone", "x", 1);
    items.push_back({{"path", "gone"}, {"is_dir", false}, {"action", "delete_remote"}});
    Answer outcome;
    std::thread running([&] { outcome = run(plan("upload", items, true), "run-c"); });
    ASSERT_TRUE(eventually([&] { return active_jobs(*transfers) == 32; }, 60s));
    // More passes of the run go by; it starts nothing beyond 32.
    const auto seen = transfers->snapshot().size();
    for (int i = 0; i < 20; ++i)
        clock.sleep_for(500ms);
    EXPECT_EQ(transfers->snapshot().size(), seen);
    EXPECT_EQ(active_jobs(*transfers), 32u);
    EXPECT_TRUE(call("sftp_sync_cancel", {{"runId", "run-c"}}).value.get<bool>());
    running.join();
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.value["cancelled"], true);
    EXPECT_EQ(outcome.value["copied"], 0);
    EXPECT_EQ(outcome.value["failed_count"], 32);
    EXPECT_EQ(outcome.value["not_started"], 8);
    EXPECT_EQ(outcome.value["deletions_skipped"], true);
    EXPECT_EQ(outcome.value["deleted"], 0);
    EXPECT_TRUE(fs::exists(remote / "gone"));
    EXPECT_EQ(active_jobs(*transfers), 0u);
    EXPECT_EQ(audit_column("outcome", "transfer.start"), std::vector<std::string>{"failed"});
    EXPECT_EQ(
        audit_column("detail", "transfer.start"),
        std::vector<std::string>{"sync · upload mirror · 40 up · 0 down · 1 delete · 0 "
                                 "copied, 32 failed, 0 kept · cancelled · deletions skipped"});
    EXPECT_TRUE(audit_column("target", "file.delete").empty());
}

TEST_F(FolderSync, MirrorRefusesTheHomeFolderAndProductionNeedsConfirming) {
    server();
    const json del = {{"path", "x"}, {"is_dir", false}, {"action", "delete_remote"}};
    // The server's probe sees that a link to the home folder is the home folder.
    fs::create_directory_symlink(session_home_.path(), remote / "home-link");
    auto p = plan("upload", {del}, true);
    p["remote"] = (remote / "home-link").string();
    auto refused = run(p);
    EXPECT_EQ(refused.code(), "remote.operation_failed") << refused.text;
    EXPECT_EQ(refused.message(),
              fmt::format("Mirror does not delete on the server in {}: it is /, the account's home "
                          "folder or a folder that holds it",
                          (remote / "home-link").string()));
    for (const auto& folder :
         {std::string("/"), fs::path(session_home_.path()).parent_path().string()}) {
        p["remote"] = folder;
        EXPECT_FALSE(run(p).ok) << folder;
    }
    put(session_home_.path() / "site/x", "x", 1);
    p["remote"] = (session_home_.path() / "site").string();
    auto inside = run(p, "run-in");
    ASSERT_TRUE(inside.ok) << inside.text;
    EXPECT_EQ(inside.value["deleted"], 1);

    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET environment = ' Production '"));
    }
    put(session_home_.path() / "site/x", "x", 1);
    auto unconfirmed = run(p, "run-p");
    EXPECT_EQ(unconfirmed.field(), "production_confirmed");
    EXPECT_EQ(unconfirmed.message(), "this is a production server: confirm the deletions first");
    EXPECT_TRUE(fs::exists(session_home_.path() / "site/x"));
    p["production_confirmed"] = true;
    EXPECT_TRUE(run(p, "run-p").ok);
    EXPECT_FALSE(fs::exists(session_home_.path() / "site/x"));
}

}  // namespace
}  // namespace klv::test
