// The cron reader's previews beside croner (the cron library that the reader's tests hold it to):
// `preview_runs` of four expressions from a fixed instant in Europe/Berlin, which walks up to 5,000
// runs within 1,827 days for its frequency check before it shows five, and croner's `nextRuns` of
// the same count and span, timed inside node (cron_bench.mjs) without its start. "0 0 30 2 *"
// never runs, so both walk the whole span before they say so.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/local_time/local_time.hpp"
#include "runbooks/cron/cron.hpp"

namespace {

using klv::runbook_schedules::Instant;

const char* const kExpressions[] = {"*/5 * * * *", "0 9 * * 1-5", "0 0 L * 5#2", "0 0 30 2 *"};
constexpr auto kCount = klv::runbook_schedules::kFrequencyOccurrences;

Instant start() {
    return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{7} +
           std::chrono::minutes{30};
}

void BM_PreviewRuns(benchmark::State& state) {
    static const auto zone = klv::local_time::zone("Europe/Berlin");
    if (!zone) {
        state.SkipWithError("no Europe/Berlin zone");
        return;
    }
    const std::string text = kExpressions[state.range(0)];
    state.SetLabel(text);
    std::size_t found = 0;
    for (auto _ : state) {
        auto runs = klv::runbook_schedules::preview_runs(text, start(), *zone);
        // "never runs" is the answer for the expression that never does.
        found = runs ? runs->size() : 0;
        benchmark::DoNotOptimize(runs);
    }
    state.counters["runs"] = double(found);
}
BENCHMARK(BM_PreviewRuns)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// croner in node: the time per call of its own loop.
void BM_CronerNextRuns(benchmark::State& state) {
    const std::string text = kExpressions[state.range(0)];
    state.SetLabel(text);
    const int calls = 20;
    const std::string command = fmt::format("node '{}' '{}' '{}' {} {}", KLV_CRON_BENCH_SCRIPT,
                                            KLV_CRON_ORACLE_DIR, text, kCount, calls);
    double found = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        if (!pipe || std::fscanf(pipe, "%lf %lf", &seconds, &found) != 2) {
            if (pipe) ::pclose(pipe);
            state.SkipWithError(
                "croner did not answer (npm ci in tests/runbooks/cron/cron_oracle?)");
            break;
        }
        ::pclose(pipe);
        state.SetIterationTime(seconds);
    }
    state.counters["runs"] = found;
}
BENCHMARK(BM_CronerNextRuns)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
