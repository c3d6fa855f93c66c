// The idle SFTP sessions that transfer jobs hand on to the next job of the same server and master,
// against real loopback sshds and the real ssh: which job may take a session over (never across
// servers, masters or a master replaced because the server's settings changed), a failed job's
// session ending with it, a cancel of a job on a taken-over session ending that job alone, a dead
// master replaced before a job uses it even right after its check, and the ends of idle sessions
// (their idle limit, the server's deletion, the exit) leaving no ssh process behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files/access/transport_fixture.hpp"
#include "support/process.hpp"
#include "transfers/recording_subsystem.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Sshd;

std::string read_or_empty(const fs::path& path) {
    try {
        return test::read_file(path);
    } catch (...) {
        return {};
    }
}

// Whether `pid` is a process that has not been reaped (a zombie counts: it is still ours to reap).
bool exists(pid_t pid) {
    return fs::exists(fs::path("/proc") / std::to_string(pid));
}

// Whether `pid` runs (neither gone nor a zombie).
bool running(pid_t pid) {
    const std::string stat = read_or_empty(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// This process's children whose program is ssh (not the test's sshd), zombies included.
std::vector<pid_t> ssh_children() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_or_empty(entry.path() / "stat");
        // pid (comm) state ppid ...
        const auto close = stat.rfind(')');
        if (close == std::string::npos || !stat.substr(0, close + 1).ends_with(" (ssh)")) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == ::getpid()) out.push_back(std::stoi(name));
    }
    return out;
}

// The ssh processes serving as the master at `socket` (the started one and its background self).
std::set<pid_t> master_pids(const fs::path& socket) {
    std::set<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_or_empty(entry.path() / "cmdline");
        if (cmdline.find(socket.string()) == std::string::npos) continue;
        if (cmdline.find("[mux]") == std::string::npos &&
            cmdline.find("ControlMaster=yes") == std::string::npos)
            continue;
        pids.insert(std::stoi(name));
    }
    return pids;
}

class Pool : public test::TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        fs::permissions(control_.path(), fs::perms::owner_all, fs::perm_options::replace);
        manager_ = std::make_shared<TransferManager>(control_.path());
        manager_->set_self(manager_);
        manager_->set_master_check([this](const MasterProcess& m) {
            ++checks_;
            return TransferManager::master_answers_check(m);
        });
    }
    void TearDown() override {
        manager_->shutdown();
        manager_.reset();
        TransportTest::TearDown();
    }

    TransferJob run(const models::Server& server, TransferRequest request) {
        request.server_id = server.id;
        auto job = manager_->start(server, request);
        EXPECT_TRUE(job) << (job ? "" : job.error().display());
        if (!job) return {};
        (void)manager_->wait(job->id);
        std::lock_guard g(manager_->jobs_lock);
        return manager_->jobs.at(job->id);
    }
    // A 4 KiB upload of a fresh file into the server's folder; true when it completed.
    bool upload(const models::Server& server, const std::string& name) {
        test::write_file(local_.path() / name, std::string(4096, 'u'));
        const auto job =
            run(server, {"", TransferDirection::upload, (local_.path() / name).string(),
                         (remote_.path() / name).string(), false, false, std::nullopt});
        EXPECT_EQ(job.status, "completed") << job.error.value_or("") << log_text();
        return job.status == "completed" &&
               test::read_file(remote_.path() / name) == std::string(4096, 'u');
    }
    std::vector<pid_t> idle(const std::string& server_id) {
        return manager_->idle_sessions().idle_pids(server_id);
    }
    std::uint64_t generation(const std::string& server_id) {
        const auto master = manager_->master_of(server_id);
        return master ? master->generation : 0;
    }
    pid_t session_of(const std::string& job_id) {
        std::lock_guard g(manager_->workers_lock);
        const auto it = manager_->workers.find(job_id);
        return it == manager_->workers.end() ? 0 : it->second.session_pid;
    }

    test::TempDir control_;
    test::TempDir local_;
    test::TempDir remote_;
    std::shared_ptr<TransferManager> manager_;
    std::atomic<int> checks_{0};
};

TEST_F(Pool, AJobTakesOverOnlyASessionOfItsOwnServerAndMaster) {
    Sshd first_sshd, second_sshd;
    trust(first_sshd);
    trust(second_sshd);
    auto first = profile(first_sshd, "first");
    const auto second = profile(second_sshd, "second");

    ASSERT_TRUE(upload(first, "a1"));
    const auto kept = idle("first");
    ASSERT_EQ(kept.size(), 1u);
    // The next job of the same server and master runs on that session and leaves it again; the
    // master passed no check for it.
    ASSERT_TRUE(upload(first, "a2"));
    EXPECT_EQ(idle("first"), kept);
    EXPECT_EQ(checks_.load(), 0);
    EXPECT_EQ(sign_ins(first_sshd), 1);

    // Another server's job opens its own session over its own master.
    ASSERT_TRUE(upload(second, "b1"));
    const auto other = idle("second");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other, kept);
    EXPECT_EQ(idle("first"), kept);

    // The first server's settings change: its master is replaced, and the session over the old
    // one ends instead of serving the job.
    const auto old_generation = generation("first");
    first.ssh_options.compression = true;
    ASSERT_TRUE(upload(first, "a3"));
    EXPECT_GT(generation("first"), old_generation);
    const auto renewed = idle("first");
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_NE(renewed, kept);
    EXPECT_FALSE(exists(kept.front()));
    EXPECT_EQ(sign_ins(first_sshd), 2);
    EXPECT_EQ(idle("second"), other);
}

TEST_F(Pool, AFailedJobsSessionEndsWithItAndIsNeverTakenOver) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    ASSERT_TRUE(upload(server, "warm"));
    const auto kept = idle(server.id);
    ASSERT_EQ(kept.size(), 1u);

    struct Case {
        std::string what;
        TransferRequest request;
    } cases[] = {
        {"an upload into a missing folder",
         {"", TransferDirection::upload, (local_.path() / "warm").string(),
          (remote_.path() / "missing" / "x").string(), false, false, std::nullopt}},
        {"a download of a missing file",
         {"", TransferDirection::download, (remote_.path() / "absent").string(),
          (local_.path() / "absent").string(), false, false, std::nullopt}},
    };
    std::vector<pid_t> ended = kept;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto job = run(server, c.request);
        EXPECT_EQ(job.status, "failed");
        EXPECT_TRUE(idle(server.id).empty());
        for (pid_t pid : ended)
            EXPECT_TRUE(test::eventually([&] { return !exists(pid); }, 10s)) << pid;
        // A good job afterwards opens a session of its own and keeps it.
        ASSERT_TRUE(upload(server, "again"));
        ended = idle(server.id);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_FALSE(std::count(kept.begin(), kept.end(), ended.front()));
    }
}

TEST_F(Pool, ACancelOfAJobOnATakenOverSessionEndsThatJobAlone) {
    test::RecordingSubsystem subsystem;
    subsystem.arm("slow");
    Sshd sshd({.sftp_subsystem = subsystem.path()});
    trust(sshd);
    const auto server = profile(sshd);
    ASSERT_TRUE(upload(server, "warm"));
    const auto kept = idle(server.id);
    ASSERT_EQ(kept.size(), 1u);

    constexpr std::size_t kSize = 24 << 20;
    test::write_file(local_.path() / "big.bin", std::string(kSize, 'b'));
    std::vector<std::string> ids;
    for (const char* name : {"one.bin", "two.bin"}) {
        auto job = manager_->start(
            server, {server.id, TransferDirection::upload, (local_.path() / "big.bin").string(),
                     (remote_.path() / name).string(), false, false, std::nullopt});
        ASSERT_TRUE(job) << job.error().display();
        ids.push_back(job->id);
    }
    ASSERT_TRUE(test::eventually([&] { return session_of(ids[0]) && session_of(ids[1]); }, 30s));
    const auto on_kept = session_of(ids[0]) == kept.front() ? ids[0] : ids[1];
    const auto other = on_kept == ids[0] ? ids[1] : ids[0];
    ASSERT_EQ(session_of(on_kept), kept.front());
    const pid_t other_session = session_of(other);
    EXPECT_NE(other_session, kept.front());

    manager_->cancel(on_kept);
    EXPECT_EQ(manager_->wait(on_kept).error().display(), "the transfer was cancelled");
    EXPECT_TRUE(test::eventually([&] { return !exists(kept.front()); }, 10s));
    // The other job goes on over the same master to its end, and its session waits for the next.
    EXPECT_TRUE(manager_->wait(other)) << log_text();
    const auto other_name = other == ids[0] ? "one.bin" : "two.bin";
    EXPECT_EQ(fs::file_size(remote_.path() / other_name), kSize);
    EXPECT_EQ(idle(server.id), std::vector<pid_t>{other_session});
    EXPECT_EQ(sign_ins(sshd), 1);
}

TEST_F(Pool, AMasterThatDiedRightAfterItsCheckIsReplacedBeforeTheNextJobUsesIt) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    ASSERT_TRUE(upload(server, "first"));
    const auto kept = idle(server.id);
    ASSERT_EQ(kept.size(), 1u);
    // A check now, so that the next job finds a master that passed one a moment ago.
    const auto socket = manager_->master_or_direct_with(server, false);
    ASSERT_TRUE(socket);
    const auto old_generation = generation(server.id);
    const auto masters = master_pids(*socket);
    ASSERT_FALSE(masters.empty());
    for (pid_t pid : masters)
        ::kill(pid, SIGKILL);
    // The idle session's ssh ends with its master.
    ASSERT_TRUE(test::eventually([&] { return !running(kept.front()); }, 10s));

    ASSERT_TRUE(upload(server, "second"));
    EXPECT_GT(generation(server.id), old_generation);
    EXPECT_EQ(sign_ins(sshd), 2);
    const auto now = master_pids(*socket);
    EXPECT_FALSE(now.empty());
    for (pid_t pid : now)
        EXPECT_FALSE(masters.contains(pid));
}

TEST_F(Pool, IdleSessionsEndAtTheirLimitAtTheServersDeletionAndAtExitLeavingNoSsh) {
    Sshd first_sshd, second_sshd;
    trust(first_sshd);
    trust(second_sshd);
    const auto first = profile(first_sshd, "first");
    const auto second = profile(second_sshd, "second");

    // The idle limit.
    manager_->idle_sessions().set_idle_limit(300ms);
    ASSERT_TRUE(upload(first, "limit"));
    const auto timed = idle("first");
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_TRUE(test::eventually([&] { return idle("first").empty(); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return !exists(timed.front()); }, 10s));
    manager_->idle_sessions().set_idle_limit(transfer_manager::kSessionIdleLimit);

    // The server's deletion ends its sessions and no other server's.
    ASSERT_TRUE(upload(first, "a"));
    ASSERT_TRUE(upload(second, "b"));
    const auto deleted = idle("first");
    const auto kept = idle("second");
    ASSERT_EQ(deleted.size(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    manager_->forget_server("first");
    EXPECT_TRUE(idle("first").empty());
    EXPECT_FALSE(exists(deleted.front()));
    EXPECT_EQ(idle("second"), kept);

    // The exit ends the rest, and with the masters no ssh of ours is left.
    manager_->shutdown();
    EXPECT_EQ(manager_->idle_sessions().idle_count(), 0u);
    EXPECT_FALSE(exists(kept.front()));
    EXPECT_EQ(ssh_children(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace klv
