// The transfer queue with 1,000 queued jobs over 50 servers (every server's three slots busy):
// start of one more job, a dispatch that claims nothing, and the newest-first snapshot
// (target: each under 1 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "transfers/transfer_manager.hpp"

namespace {

using namespace klv;

models::Server server(int i) {
    models::Server s;
    s.id = "srv-" + std::to_string(i);
    s.name = s.id;
    s.host = s.id + ".example";
    s.port = 22;
    s.username = "deploy";
    s.auth_type = "key";
    return s;
}

TransferRequest request(const models::Server& s) {
    return {s.id,
            TransferDirection::download,
            "/srv/data/file.bin",
            "/tmp/file.bin",
            false,
            false,
            std::nullopt};
}

std::shared_ptr<TransferManager> full_manager() {
    auto m = std::make_shared<TransferManager>();
    m->set_self(m);
    m->set_launch_job([](TransferManager&, const QueuedTransfer&) -> Status { return {}; });
    for (int round = 0; round < 23; ++round)
        for (int s = 0; s < 50; ++s)
            (void)m->start(server(s), request(server(s)));
    return m;  // 150 running, 1,000 queued
}

void BM_StartBehindAFullQueue(benchmark::State& state) {
    auto m = full_manager();
    const auto s = server(7);
    for (auto _ : state) {
        auto job = m->start(s, request(s));
        benchmark::DoNotOptimize(job);
    }
    state.counters["queued"] = double(m->queue.size());
}
BENCHMARK(BM_StartBehindAFullQueue)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_DispatchWithEverySlotBusy(benchmark::State& state) {
    auto m = full_manager();
    for (auto _ : state)
        m->dispatch();
    state.counters["queued"] = double(m->queue.size());
}
BENCHMARK(BM_DispatchWithEverySlotBusy)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
    auto m = full_manager();
    for (auto _ : state) {
        auto jobs = m->snapshot();
        benchmark::DoNotOptimize(jobs);
    }
    state.counters["jobs"] = double(m->snapshot().size());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
