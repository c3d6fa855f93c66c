// The restart back-off table with 10,000 records: the due test and recording a failure, each a
// lookup under one mutex (target: under 1 microsecond).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "tunnels/retries.hpp"

namespace {

using klv::tunnel_manager::TunnelRetries;

constexpr int kRecords = 10000;

std::vector<std::string> ids() {
    std::vector<std::string> out;
    out.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i)
        out.push_back("3f2c9a4e-7b1d-4c5e-9a8f-" + std::to_string(100000000000 + i));
    return out;
}

void filled(TunnelRetries& table, const std::vector<std::string>& all) {
    const auto now = klv::clock::system().now();
    for (const auto& id : all)
        table.record_failure(id, "connection refused", now);
}

void BM_DueTest(benchmark::State& state) {
    TunnelRetries table;
    const auto all = ids();
    filled(table, all);
    const auto now = klv::clock::system().now();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.is_due(all[i], now));
        i = (i + 7919) % kRecords;
    }
}
BENCHMARK(BM_DueTest);

void BM_RecordFailure(benchmark::State& state) {
    TunnelRetries table;
    const auto all = ids();
    filled(table, all);
    const auto now = klv::clock::system().now();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.record_failure(all[i], "connection refused", now));
        i = (i + 7919) % kRecords;
    }
}
BENCHMARK(BM_RecordFailure);

}  // namespace

BENCHMARK_MAIN();
