// The transfer queue with a recording launch: slots per server, the order of waiting jobs, launch
// failures and cancels during a launch, pruning, the job list's order and JSON, the request
// reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/threads.hpp"
#include "files/access/sftp_manager.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

models::Server server(std::string id) {
    models::Server s;
    s.id = std::move(id);
    s.name = s.id;
    s.host = s.id + ".example";
    s.port = 22;
    s.username = "deploy";
    s.auth_type = "key";
    return s;
}

TransferRequest download(const std::string& server_id, std::string source = "/srv/file") {
    return {server_id,   TransferDirection::download, std::move(source), "/tmp/file", false, false,
            std::nullopt};
}

// Records every launch: the job, the thread it ran on; fails the ids it is told to.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> launched;
    std::vector<std::string> threads;
    std::set<std::string> failing_sources;
    bool cancel_first = false;

    TransferManager::LaunchJob launch() {
        // Everything under the lock, the record last: a test that saw the record may end while
        // this launch thread is still returning, and nothing here is touched after it.
        return [this](TransferManager& m, const QueuedTransfer& q) -> Status {
            std::lock_guard g(lock);
            if (cancel_first) m.note_launch_cancel(q.id);
            Status result;
            if (failing_sources.contains(q.request.source))
                result = fail("cannot reach the server with secret-launch-word");
            threads.push_back(threads::current_name().value_or(""));
            launched.push_back(q.id);
            return result;
        };
    }
    std::size_t count() {
        std::lock_guard g(lock);
        return launched.size();
    }
};

class Queue : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        sftp_manager::testing::reset_transports();
        manager = std::make_shared<TransferManager>();
        manager->set_self(manager);
        manager->set_launch_job(recorder.launch());
    }
    void TearDown() override {
        // Launch threads hold the manager while they run; they touch the recorder, so the test
        // ends only once every one of them has let go.
        EXPECT_TRUE(test::eventually([&] { return manager.use_count() == 1; }, 5s));
        sftp_manager::testing::reset_transports();
        redaction::testing::reset();
    }
    std::string status_of(const std::string& id) {
        std::lock_guard g(manager->jobs_lock);
        return manager->jobs.at(id).status;
    }
    void finish(const std::string& id) {
        std::lock_guard g(manager->jobs_lock);
        manager->jobs.at(id).status = "completed";
    }
    std::vector<std::string> queued_ids() {
        std::lock_guard g(manager->queue_lock);
        std::vector<std::string> ids;
        for (const auto& q : manager->queue)
            ids.push_back(q.id);
        return ids;
    }

    Recorder recorder;
    std::shared_ptr<TransferManager> manager;
};

TEST_F(Queue, ThreeSlotsPerServerInOrderWithoutHoldingOthersBack) {
    const auto a = server("a"), b = server("b");
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        auto job = manager->start(a, download("a"));
        ASSERT_TRUE(job) << job.error().display();
        ids.push_back(job->id);
        EXPECT_EQ(job->status, i < 3 ? "running" : "queued");
    }
    EXPECT_EQ(recorder.count(), 3u);  // on the caller's thread
    auto other = manager->start(b, download("b"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, "running");
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{ids[3], ids[4]}));

    manager->dispatch();  // nothing ended: nothing moves
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{ids[3], ids[4]}));

    finish(ids[1]);
    manager->dispatch();
    EXPECT_EQ(status_of(ids[3]), "running");
    EXPECT_EQ(status_of(ids[4]), "queued");
    ASSERT_TRUE(test::eventually([&] { return recorder.count() == 5; }, 5s));
    std::lock_guard g(recorder.lock);
    EXPECT_EQ(recorder.launched.back(), ids[3]);
    EXPECT_EQ(recorder.threads.back(), "klv-transfer-launch");
    EXPECT_EQ(recorder.threads.front(), threads::current_name().value_or(""));
}

TEST_F(Queue, ANewJobNeverOvertakesWaitingOnes) {
    const auto a = server("a");
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(manager->start(a, download("a"))->id);
    finish(ids[0]);  // a slot is free, but a job already waits
    auto late = manager->start(a, download("a"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, "queued");
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{ids[3], late->id}));
}

TEST_F(Queue, AFullServerKeepsItsPlaceWhileAnotherStarts) {
    const auto a = server("a"), b = server("b");
    std::vector<std::string> as, bs;
    for (int i = 0; i < 3; ++i) {
        as.push_back(manager->start(a, download("a"))->id);
        bs.push_back(manager->start(b, download("b"))->id);
    }
    const auto a4 = manager->start(a, download("a"))->id;
    const auto a5 = manager->start(a, download("a"))->id;
    const auto b4 = manager->start(b, download("b"))->id;
    finish(bs[0]);
    manager->dispatch();
    EXPECT_EQ(status_of(b4), "running");
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{a4, a5}));
}

TEST_F(Queue, LaunchFailures) {
    redaction::register_secret("secret-launch-word");
    const auto a = server("a");
    recorder.failing_sources = {"/srv/fails"};
    // The first job of a free server: the caller gets the error and no job is left.
    auto first = manager->start(a, download("a", "/srv/fails"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "cannot reach the server with secret-launch-word");
    EXPECT_TRUE(manager->snapshot().empty());

    // A claimed job failing on its launch thread: failed, redacted, with the kept-file note.
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(manager->start(a, download("a"))->id);
    auto with_part = download("a", "/srv/fails");
    with_part.part = Resume{"id0", "/tmp/.file.klv-part-id0", 9 << 20, 5};
    const auto waiting = manager->start(a, with_part)->id;
    const auto plain = manager->start(a, download("a", "/srv/fails"))->id;
    finish(ids[0]);
    finish(ids[1]);
    manager->dispatch();
    ASSERT_TRUE(test::eventually(
        [&] { return status_of(waiting) == "failed" && status_of(plain) == "failed"; }, 5s));
    std::lock_guard g(manager->jobs_lock);
    const auto& failed = manager->jobs.at(waiting);
    EXPECT_EQ(failed.error,
              "cannot reach the server with •••••• (the partial file "
              "/tmp/.file.klv-part-id0 was kept, so Retry continues from it)");
    EXPECT_TRUE(failed.ended_at);
    EXPECT_EQ(failed.part, with_part.part);
    EXPECT_EQ(manager->jobs.at(plain).error, "cannot reach the server with ••••••");
}

TEST_F(Queue, ACancelDuringTheLaunchEndsCancelled) {
    const auto a = server("a");
    recorder.cancel_first = true;
    recorder.failing_sources = {"/srv/fails"};
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(manager->start(a, download("a"))->id);
    auto with_part = download("a", "/srv/fails");
    with_part.part = Resume{"id0", "/tmp/part", 9 << 20, 5};
    const auto kept = manager->start(a, with_part)->id;
    const auto bare = manager->start(a, download("a", "/srv/fails"))->id;
    finish(ids[0]);
    finish(ids[1]);
    manager->dispatch();
    ASSERT_TRUE(test::eventually(
        [&] { return status_of(kept) == "cancelled" && status_of(bare) == "cancelled"; }, 5s));
    std::lock_guard g(manager->jobs_lock);
    EXPECT_EQ(manager->jobs.at(kept).error,
              "the partial file /tmp/part was kept, so Retry continues from it");
    EXPECT_EQ(manager->jobs.at(bare).error, std::nullopt);
    std::lock_guard c(manager->launch_cancels_lock);
    EXPECT_FALSE(manager->launch_cancels.contains(kept));
}

TEST_F(Queue, Refusals) {
    auto shell_only = server("legacy");
    sftp_manager::remember(shell_only, "k", true, std::string("no sftp"));
    struct Case {
        models::Server server;
        TransferRequest request;
        std::string error;
    };
    auto verify = download("a");
    verify.recursive = verify.verify = true;
    auto blank = download("a", " \t ");
    auto blank_dest = download("a");
    blank_dest.destination = "";
    auto recursive_home = download("a", "~alice/docs");
    recursive_home.recursive = true;
    auto upload_home = TransferRequest{
        "a", TransferDirection::upload, "/tmp/f", "~b+d/x", false, false, std::nullopt};
    const std::vector<Case> cases = {
        {server("a"), download("b"), "transfer server_id does not match selected server"},
        {server("a"), blank, "transfer source and destination are required"},
        {server("a"), blank_dest, "transfer source and destination are required"},
        {server("a"), verify,
         "the SHA-256 check is for single files; turn off Recursive or the check"},
        {server("a"), recursive_home,
         "the remote folder ~alice/docs starts with ~alice, which the server resolves and scp "
         "names the local copy after; use an absolute path"},
        {server("a"), upload_home,
         "the remote path ~b+d/x starts with a ~ that is not a home directory; use an absolute "
         "path"},
        {shell_only, download("legacy", "/srv/a file"),
         "this server has no SFTP subsystem, and the legacy scp protocol would pass this remote "
         "path, which contains spaces or shell characters, to the remote shell. Rename it on the "
         "server or enable its SFTP subsystem to transfer it: /srv/a file"},
    };
    for (const auto& c : cases) {
        auto got = manager->start(c.server, c.request);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().display(), c.error);
    }
    EXPECT_TRUE(manager->snapshot().empty());
    EXPECT_EQ(recorder.count(), 0u);
    // The same path is fine for a server with SFTP.
    EXPECT_TRUE(manager->start(server("a"), download("a", "/srv/a file")));
}

TEST(TransferRecords, RequestReaderAndJobJson) {
    const std::vector<std::pair<std::string, std::string>> reads = {
        {R"({"server_id":"s","direction":"upload","source":"a","destination":"b",)"
         R"("recursive":false,"verify":true,"extra":[1]})",
         ""},
        {R"({"server_id":"s","direction":"upload","source":"a","destination":"b",)"
         R"("recursive":false})",
         "missing field `verify`"},
        {R"({"server_id":"s","direction":"upload","source":"a","source":"c","destination":"b",)"
         R"("recursive":false,"verify":true})",
         "duplicate field `source`"},
        {R"({"server_id":"s","direction":"sideways","source":"a","destination":"b",)"
         R"("recursive":false,"verify":true})",
         "unknown variant `sideways`"},
    };
    for (const auto& [text, error] : reads) {
        auto r = records::read<TransferRequest>(std::string_view(text));
        if (error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->direction, TransferDirection::upload);
            EXPECT_TRUE(r->verify);
            EXPECT_FALSE(r->part);
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_TRUE(r.error().message().starts_with(error)) << r.error().message();
        }
    }

    TransferJob job{"0f0e",
                    "srv",
                    "download",
                    "/r",
                    "/l",
                    true,
                    "running",
                    200,
                    50,
                    12.5,
                    "2026-01-01T00:00:00.123+00:00",
                    std::nullopt,
                    std::nullopt,
                    "sftp",
                    false,
                    std::nullopt,
                    Resume{"x", "/p", 1, 2}};
    EXPECT_EQ(records::write(job),
              R"({"id":"0f0e","server_id":"srv","direction":"download","source":"/r",)"
              R"("destination":"/l","recursive":true,"status":"running","total_bytes":200,)"
              R"("transferred_bytes":50,"progress_percent":12.5,)"
              R"("started_at":"2026-01-01T00:00:00.123+00:00","ended_at":null,"error":null,)"
              R"("transport":"sftp","verify":false,"sha256":null})");
    job.progress_percent = std::nan("");
    job.total_bytes = std::nullopt;
    EXPECT_NE(records::write(job).find(R"("total_bytes":null,"transferred_bytes":50,)"
                                       R"("progress_percent":null,)"),
              std::string::npos);
    job.progress_percent = 100.0;
    EXPECT_NE(records::write(job).find(R"("progress_percent":100,)"), std::string::npos)
        << records::write(job);
}

TEST(TransferRecords, SnapshotNewestFirstAcrossFractionLengths) {
    TransferManager m;
    const std::vector<std::string> times = {
        "2026-01-01T00:00:00.123+00:00", "2026-01-01T00:00:01+00:00", "2026-01-01T00:00:00+00:00",
        "2026-01-01T00:00:00.123456+00:00", "2026-01-01T00:00:00.999999999+00:00"};
    for (std::size_t i = 0; i < times.size(); ++i) {
        TransferJob j;
        j.id = std::to_string(i);
        j.started_at = times[i];
        j.status = "completed";
        m.jobs[j.id] = j;
    }
    std::vector<std::string> order;
    for (const auto& j : m.snapshot())
        order.push_back(j.started_at);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "2026-01-01T00:00:01+00:00", "2026-01-01T00:00:00.999999999+00:00",
                         "2026-01-01T00:00:00.123456+00:00", "2026-01-01T00:00:00.123+00:00",
                         "2026-01-01T00:00:00+00:00"}));
}

TEST(TransferRecords, MarkCancelledPruningAndHelpers) {
    for (const char* status : {"queued", "completed", "failed"}) {
        TransferJob j;
        j.status = status;
        const auto before = j;
        TransferManager::mark_cancelled(j);
        EXPECT_EQ(j, before) << status;
    }
    TransferJob running;
    running.status = "running";
    running.recursive = true;
    running.destination = "/srv/in";
    TransferManager::mark_cancelled(running);
    EXPECT_EQ(running.status, "cancelled");
    EXPECT_TRUE(running.ended_at);
    EXPECT_EQ(running.error, "files already copied to /srv/in were left in place");

    std::map<std::string, TransferJob> table;
    for (int i = 0; i < 201; ++i) {
        TransferJob j;
        j.id = fmt::format("{:03}", i);
        j.status = "completed";
        j.started_at = "2026-01-01T00:00:00+00:00";
        j.ended_at = fmt::format("2026-01-01T01:{:02}:{:02}+00:00", i / 60, i % 60);
        table[j.id] = j;
    }
    TransferJob kept = table["000"];
    kept.id = "kept";
    kept.ended_at = "2000-01-01T00:00:00+00:00";
    kept.part = Resume{"k", "/p", 1, 1};
    table["kept"] = kept;
    TransferJob active = kept;
    active.id = "active";
    active.part = std::nullopt;
    active.status = "queued";
    table["active"] = active;
    TransferManager::prune_finished(table);
    EXPECT_EQ(table.size(), 202u);
    EXPECT_FALSE(table.contains("000"));
    EXPECT_TRUE(table.contains("001") && table.contains("kept") && table.contains("active"));

    test::TempDir dir;
    test::write_file(dir / "f", "12345");
    std::filesystem::create_symlink(dir / "f", dir / "link");
    EXPECT_EQ(TransferManager::local_file_size(dir / "f"), 5u);
    EXPECT_EQ(TransferManager::local_file_size(dir / "link"), 5u);
    EXPECT_EQ(TransferManager::local_file_size(dir.path()), std::nullopt);
    EXPECT_EQ(TransferManager::local_file_size(dir / "missing"), std::nullopt);
    EXPECT_EQ(TransferManager::local_file_size("/dev/null"), std::nullopt);

    const auto task_count = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& t :
             std::filesystem::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    const std::size_t baseline = task_count();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto reader = ssh_manager::collect_reader(fds[0]);
    ASSERT_TRUE(reader);
    TransferProcess process;
    process.stderr_reader.emplace(std::move(*reader));
    EXPECT_EQ(TransferManager::take_finished_stderr(process), "");
    EXPECT_EQ(TransferManager::take_finished_stderr(process), "");
    ::close(fds[1]);

    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    ASSERT_EQ(::write(done[1], "scp: oops\n", 10), 10);
    ::close(done[1]);
    auto finished = ssh_manager::collect_reader(done[0]);
    ASSERT_TRUE(finished);
    TransferProcess ended;
    ended.stderr_reader.emplace(std::move(*finished));
    // Both readers have finished once this process is back to its threads before them.
    ASSERT_TRUE(test::eventually([&] { return task_count() == baseline; }, 5s));
    EXPECT_EQ(TransferManager::take_finished_stderr(ended), "scp: oops\n");
}

// Shutdown cancels what is queued or running with one end time, stops a real scp-like child and
// deletes its local staging part, tells a worker to stop, deletes a download's kept part but not
// an upload's, and deletes the control folder; a second shutdown changes nothing.
TEST(TransferShutdown, CancelsEverythingOnceAndDeletesTheFolder) {
    test::TempDir dir;
    const auto control = dir / "klv-control";
    std::filesystem::create_directory(control);
    test::write_file(control / "m0.sock", "");
    test::write_file(dir / "download.part", "kept");
    test::write_file(dir / "staging.part", "staging");
    test::write_file(dir / "upload.part", "on the server");
    TransferManager m(control);
    m.set_launch_job([](TransferManager&, const QueuedTransfer&) -> Status { return {}; });
    const auto a = server("a");
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(m.start(a, download("a"))->id);  // three running, one queued
    auto queued_with_part = download("a");
    queued_with_part.part = Resume{"q", (dir / "download.part").string(), 9 << 20, 1};
    const auto queued = m.start(a, queued_with_part)->id;
    {
        std::lock_guard g(m.jobs_lock);
        m.jobs.at(ids[0]).part = Resume{"u", (dir / "upload.part").string(), 9 << 20, 1};
        m.jobs.at(ids[0]).direction = "upload";
    }
    auto child = process_group::spawn({"/bin/sleep", "60"});
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    {
        std::lock_guard g(m.processes_lock);
        auto& p = m.processes[ids[1]];
        p.child.emplace(std::move(*child));
        p.staging = Staging{Staging::Local{dir / "staging.part", dir / "staging"}};
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard g(m.workers_lock);
        m.workers[ids[2]].cancel = cancel;
    }

    m.shutdown();
    std::set<std::string> ends;
    for (const auto& job : m.snapshot()) {
        EXPECT_EQ(job.status, "cancelled") << job.id;
        ASSERT_TRUE(job.ended_at);
        ends.insert(*job.ended_at);
        EXPECT_FALSE(job.part);
    }
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_TRUE(cancel->load());
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process left
    EXPECT_FALSE(std::filesystem::exists(dir / "download.part"));
    EXPECT_FALSE(std::filesystem::exists(dir / "staging.part"));
    EXPECT_TRUE(std::filesystem::exists(dir / "upload.part"));
    EXPECT_FALSE(std::filesystem::exists(control));
    {
        std::lock_guard g(m.launch_cancels_lock);
        EXPECT_EQ(m.launch_cancels, std::set<std::string>{ids[0]});  // still being launched
    }
    EXPECT_TRUE(m.queue.empty());
    (void)queued;

    const auto before = m.snapshot();
    m.shutdown();
    EXPECT_EQ(m.snapshot(), before);
}

}  // namespace
}  // namespace klv
