// disk_usage and disk_usage_cancel against loopback sshd servers: real trees measured by the real
// du, sort, head, timeout, nice and ionice, and fakes of du and timeout first on the session PATH.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "operations/hosts/remote_world.hpp"
#include "ssh/remote_stream.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DiskCommands : public RemoteWorld {
  protected:
    std::future<Answer> start(const std::string& name, json args) {
        auto sent = std::make_shared<Sent>();
        EXPECT_TRUE(gate(make_call(name, std::move(args), *sent))) << name;
        return std::async(std::launch::async, [sent, name] {
            auto outcome = sent->wait(170s);
            EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
            if (!outcome) return Answer{};
            return Answer{outcome->ok, json::parse(outcome->json), outcome->json};
        });
    }
    Answer scan(const std::string& path, bool largest = false, const std::string& run = "r1",
                const std::string& server = "s1") {
        return call(
            "disk_usage",
            {{"serverId", server}, {"path", path}, {"runId", run}, {"largestFiles", largest}});
    }
    static void fill(const fs::path& file, std::size_t bytes) {
        write_file(file, std::string(bytes, 'x'));
    }
    // A fake du that accepts the depth probe, prints two rows for the folder and then sleeps (as
    // itself, so that ending it closes its output).
    void sleeping_du(const fs::path& folder) {
        fakes.add("du", {.read_stdin = false,
                         .action = "case \"$*\" in *'-d 0'*) exit 0;; esac; printf '12\\t" +
                                   folder.string() + "/big\\n4\\t" + folder.string() +
                                   "/small\\n'; exec sleep 300"});
    }
};

TEST_F(DiskCommands, ChildrenOfARealTreeLargestFirst) {
    start_server("s1");
    TempDir tree;
    for (int i = 0; i < 55; ++i) {
        fs::create_directories(tree / ("d" + std::to_string(i)));
        fill(tree / ("d" + std::to_string(i)) / "f", static_cast<std::size_t>(i + 1) * 8192);
    }
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(5)));
    auto usage = scan(tree.path().string() + "///");
    ASSERT_TRUE(usage.ok) << usage.text.substr(0, 300);
    EXPECT_EQ(usage.value["path"], tree.path().string());
    const auto local = run_process({"/usr/bin/du", "-x", "-k", "-s", tree.path().string()});
    EXPECT_EQ(usage.value["total_kb"], std::stoull(local.out));
    const auto& entries = usage.value["entries"];
    ASSERT_EQ(entries.size(), 50u);
    EXPECT_EQ(entries[0]["path"], (tree / "d54").string());
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_GE(entries[i - 1]["size_kb"], entries[i]["size_kb"]);
    EXPECT_FALSE(usage.value["partial"].get<bool>());
    EXPECT_TRUE(usage.value["stopped"].is_null());
    EXPECT_EQ(usage.value["collected_at_ms"], 5);
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST_F(DiskCommands, BusyBoxDuMeasuresTheSame) {
    const std::string busybox = tools_only({"busybox"});
    std::filesystem::create_symlink(busybox + "/busybox", std::filesystem::path(busybox) / "du");
    start_server("s1", busybox + ":/usr/bin:/bin");
    TempDir tree;
    for (const char* d : {"a", "b"}) {
        fs::create_directories(tree / d);
        fill(tree / d / "f", d[0] == 'a' ? 40000 : 8000);
    }
    auto usage = scan(tree.path().string());
    ASSERT_TRUE(usage.ok) << usage.text;
    ASSERT_EQ(usage.value["entries"].size(), 2u);
    EXPECT_EQ(usage.value["entries"][0]["path"], (tree / "a").string());
    EXPECT_TRUE(usage.value["total_kb"].is_number());
    EXPECT_FALSE(usage.value["partial"].get<bool>());
}

TEST_F(DiskCommands, LargestFiles) {
    start_server("s1");
    TempDir tree;
    fs::create_directories(tree / "sub");
    for (const char* name : {"a.img", "sub/b.img"}) {
        const auto made = run_process({"/usr/bin/fallocate", "-l", "101M", (tree / name).string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    fill(tree / "small", 4096);
    auto usage = scan(tree.path().string(), true);
    ASSERT_TRUE(usage.ok) << usage.text;
    EXPECT_TRUE(usage.value["total_kb"].is_null());
    std::vector<std::string> paths;
    for (const auto& e : usage.value["entries"]) {
        paths.push_back(e["path"]);
        EXPECT_GE(e["size_kb"], 101u * 1024);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths,
              (std::vector<std::string>{(tree / "a.img").string(), (tree / "sub/b.img").string()}));
}

TEST_F(DiskCommands, PathsAreCheckedBeforeAnyConnection) {
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"relative/dir", "path must be absolute"},
        {"", "path must be absolute"},
        {"/a/./b", "path must not contain empty, '.' or '..' segments"},
        {"/a/../b", "path must not contain empty, '.' or '..' segments"},
        {"/a//b", "path must not contain empty, '.' or '..' segments"},
        {"/a\nb", "path must be at most 4096 bytes, without line breaks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto refused = scan(c.path, false, "r1", "no-such-server");
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.field(), "path");
        EXPECT_EQ(refused.message(), c.message);
    }
    auto bad_id = scan("/srv", false, "bad id", "no-such-server");
    EXPECT_EQ(bad_id.field(), "runId");
}

TEST_F(DiskCommands, NotAFolderAndNoDepthOption) {
    fakes.add("du", {.exit_code = 1, .read_stdin = false});
    start_server("s1");
    start_server("s2", fakes.dir().string() + ":/usr/bin:/bin");
    TempDir tree;
    fill(tree / "file", 10);
    auto file = scan((tree / "file").string());
    ASSERT_FALSE(file.ok);
    EXPECT_EQ(file.code(), "remote.operation_failed");
    EXPECT_EQ(file.message(), (tree / "file").string() +
                                  " is not a folder on the server, or it can no longer be opened");
    auto depth = scan(tree.path().string(), false, "r2", "s2");
    ASSERT_FALSE(depth.ok);
    EXPECT_EQ(depth.message(),
              "du on this server supports neither -d nor --max-depth (a BusyBox build without "
              "them?), which the Disk Usage Analyzer needs");
}

TEST_F(DiskCommands, AnUnreadableSubfolderMakesTheScanPartial) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    start_server("s1", std::nullopt, {.test_account_password = "pw-disk"});
    TempDir tree;
    ::chmod(tree.path().c_str(), 0755);
    fs::create_directories(tree / "open");
    fs::create_directories(tree / "closed/inner");
    fill(tree / "open/f", 20000);
    ::chmod((tree / "open").c_str(), 0755);
    ::chmod((tree / "open/f").c_str(), 0644);
    ::chmod((tree / "closed").c_str(), 0700);
    auto usage = scan(tree.path().string());
    ASSERT_TRUE(usage.ok) << usage.text;
    EXPECT_TRUE(usage.value["partial"].get<bool>());
    EXPECT_TRUE(usage.value["stopped"].is_null());
    bool open_seen = false;
    for (const auto& e : usage.value["entries"])
        if (e["path"] == (tree / "open").string()) open_seen = true;
    EXPECT_TRUE(open_seen);
}

TEST_F(DiskCommands, TheServersTimeoutStopsTheScanWithItsRows) {
    TempDir tree;
    sleeping_du(tree.path());
    // A timeout that ends its command after half a second with status 124 (and answers the
    // probe `timeout 1 true` at once).
    fakes.add("timeout",
              {.read_stdin = false,
               .action = "shift; \"$@\" & c=$!; ( sleep 0.5; kill $c 2>/dev/null ) & k=$!; "
                         "wait $c; rc=$?; if kill -0 $k 2>/dev/null; then kill $k; exit $rc; fi; "
                         "exit 124"});
    start_server("s1", fakes.dir().string() + ":/usr/bin:/bin");
    auto usage = scan(tree.path().string());
    ASSERT_TRUE(usage.ok) << usage.text;
    EXPECT_EQ(usage.value["stopped"], "timed_out");
    EXPECT_FALSE(usage.value["partial"].get<bool>());
    ASSERT_EQ(usage.value["entries"].size(), 2u);
    EXPECT_EQ(usage.value["entries"][0]["path"], (tree / "big").string());
}

TEST_F(DiskCommands, CancelStopsARunningScan) {
    TempDir tree;
    sleeping_du(tree.path());
    start_server("s1", fakes.dir().string() + ":/usr/bin:/bin");
    auto unknown = call("disk_usage_cancel", {{"runId", "nobody"}});
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.text, "false");

    auto running = start("disk_usage", {{"serverId", "s1"},
                                        {"path", tree.path().string()},
                                        {"runId", "scan-1"},
                                        {"largestFiles", false}});
    ASSERT_TRUE(eventually([] { return remote_stream::RUNS().contains("scan-1"); }, 20s));
    // The rows reach this side before the cancel: wait until du is asleep on the server.
    ASSERT_TRUE(eventually([&] { return fakes.calls("du").size() >= 2; }, 20s));
    auto second = scan(tree.path().string(), false, "scan-1");
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.field(), "runId");
    EXPECT_EQ(second.message(), "a run with this id is already in progress");

    auto cancelled = call("disk_usage_cancel", {{"runId", "scan-1"}});
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.text, "true");
    auto usage = running.get();
    ASSERT_TRUE(usage.ok) << usage.text;
    EXPECT_EQ(usage.value["stopped"], "cancelled");
    EXPECT_FALSE(remote_stream::RUNS().contains("scan-1"));
    EXPECT_EQ(call("disk_usage_cancel", {{"runId", "scan-1"}}).text, "false");
}

}  // namespace
}  // namespace klv::test
