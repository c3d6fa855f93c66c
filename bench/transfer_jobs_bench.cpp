// Transfer jobs as the watcher sees them: one refresh with 200 finished jobs and three running
// SFTP workers on each of 20 servers (target: under 1 ms), and the "transfer-jobs" payload of 250
// jobs written (target: under 2 ms).
#include <benchmark/benchmark.h>

#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "models/record.hpp"
#include "transfers/transfer_manager.hpp"

namespace {

using namespace klv;

TransferJob job(int n, std::string server, std::string status) {
    TransferJob j;
    j.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
    j.server_id = std::move(server);
    j.direction = n % 2 ? "upload" : "download";
    j.source = "/home/deploy/releases/build-" + std::to_string(n) + "/artifact.tar.gz";
    j.destination = "/srv/incoming/";
    j.status = std::move(status);
    j.total_bytes = 1u << 30;
    j.transferred_bytes = 1u << 29;
    j.progress_percent = 50.0;
    j.started_at = time::store_now();
    if (j.status != "running") j.ended_at = time::store_now();
    j.transport = "sftp";
    return j;
}

// 200 finished jobs and 60 running ones, each with a worker whose thread waits to be released.
struct Busy {
    TransferManager manager;
    std::latch release{1};
    std::vector<std::shared_ptr<WorkerSlot>> slots;

    Busy() {
        manager.set_launch_job(
            [](TransferManager&, const QueuedTransfer&) -> Status { return {}; });
        int n = 0;
        for (int i = 0; i < 200; ++i, ++n) {
            auto j = job(n, "srv-" + std::to_string(i % 20), "completed");
            manager.jobs.emplace(j.id, j);
        }
        for (int s = 0; s < 20; ++s)
            for (int k = 0; k < 3; ++k, ++n) {
                auto j = job(n, "srv-" + std::to_string(s), "running");
                SftpWorker w;
                w.cancel = std::make_shared<std::atomic<bool>>(false);
                w.transferred = std::make_shared<std::atomic<std::uint64_t>>(1u << 28);
                w.total = std::make_shared<std::atomic<std::uint64_t>>(1u << 30);
                w.slot = std::make_shared<WorkerSlot>();
                w.thread = std::thread([this] { release.wait(); });
                slots.push_back(w.slot);
                manager.workers.emplace(j.id, std::move(w));
                manager.jobs.emplace(j.id, j);
            }
    }
    ~Busy() {
        release.count_down();
        std::lock_guard g(manager.workers_lock);
        for (auto& [id, w] : manager.workers)
            if (w.thread.joinable()) w.thread.join();
    }
};

void BM_RefreshWithSixtyRunningAndTwoHundredFinished(benchmark::State& state) {
    Busy busy;
    for (auto _ : state)
        busy.manager.refresh();
    state.counters["jobs"] = double(busy.manager.jobs.size());
}
BENCHMARK(BM_RefreshWithSixtyRunningAndTwoHundredFinished)->Unit(benchmark::kMicrosecond);

void BM_TransferJobsPayloadOf250Jobs(benchmark::State& state) {
    TransferManager manager;
    for (int n = 0; n < 250; ++n) {
        auto j = job(n, "srv-" + std::to_string(n % 20), n < 10 ? "running" : "completed");
        manager.jobs.emplace(j.id, j);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = records::write(manager.snapshot());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["payload_bytes"] = double(bytes);
}
BENCHMARK(BM_TransferJobsPayloadOf250Jobs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
