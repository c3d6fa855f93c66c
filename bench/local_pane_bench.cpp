// The local pane over 100,000 entries beside the tools an operator would use instead:
// local_list of a folder of 100,000 files beside `ls -lAn --time-style=+%s` of it (targets: at
// most 1.0x), and local_delete's removal of a tree of 100,000 files in 100 folders beside
// `rm -rf` of an identical tree (at most 1.0x).
//
// Each iteration times ours and the peer one after the other, in alternating order, so the two
// take turns on the same disk cache; run with --benchmark_repetitions=5 or more and compare the
// medians of the counters (milliseconds; `ratio` is ours over the peer's). `ls` and `rm` are
// started through `sh -c`, whose start (about a millisecond) counts against them. KLV_BENCH_DIR
// chooses the folder of the files (a tmpfs takes the disk out of the figure).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/local/local_pane.hpp"
#include "support/process.hpp"

namespace {

using namespace klv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100'000;

fs::path bench_base() {
    const char* dir = std::getenv("KLV_BENCH_DIR");
    return (dir ? fs::path(dir) : fs::temp_directory_path()) /
           ("klv-local-pane-bench-" + std::to_string(::getpid()));
}

void make_files(const fs::path& dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i)
        std::ofstream(dir / ("file-" + std::to_string(i) + ".txt")) << i;
}

// 100 folders of 1,000 files each.
void make_tree(const fs::path& root) {
    for (int d = 0; d < 100; ++d)
        make_files(root / ("folder-" + std::to_string(d)), kEntries / 100);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_shell(const std::string& script, const fs::path& arg) {
    const auto start = Clock::now();
    const auto r =
        test::run_process({"/bin/sh", "-c", script, "sh", arg.string()}, {.timeout_seconds = 600});
    const double s = seconds_since(start);
    if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", script.c_str(), r.err.c_str());
    return s;
}

void report(benchmark::State& state, double ours, double peer, const char* peer_name) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours * 1000 / n;
    state.counters[peer_name] = peer * 1000 / n;
    state.counters["ratio"] = ours / peer;
}

void BM_LocalList100k(benchmark::State& state) {
    const fs::path base = bench_base();
    const fs::path folder = base / "listed";
    make_files(folder, kEntries);
    double ours = 0, peer = 0;
    bool ours_first = true;
    for (auto _ : state) {
        auto time_ours = [&] {
            const auto start = Clock::now();
            auto listing = local_files::list(folder.string());
            ours += seconds_since(start);
            if (!listing || listing->entries.size() != kEntries)
                state.SkipWithError("the listing failed");
            benchmark::DoNotOptimize(listing);
        };
        auto time_peer = [&] {
            peer += run_shell("ls -lAn --time-style=+%s \"$1\" > /dev/null", folder);
        };
        if (ours_first) {
            time_ours();
            time_peer();
        } else {
            time_peer();
            time_ours();
        }
        ours_first = !ours_first;
    }
    report(state, ours, peer, "ls_ms");
    fs::remove_all(base);
}
BENCHMARK(BM_LocalList100k)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_LocalDelete100k(benchmark::State& state) {
    const fs::path base = bench_base();
    double ours = 0, peer = 0;
    bool ours_first = true;
    for (auto _ : state) {
        state.PauseTiming();
        make_tree(base / "ours");
        make_tree(base / "peer");
        ::sync();
        state.ResumeTiming();
        auto time_ours = [&] {
            const auto start = Clock::now();
            auto removed = local_files::remove_tree(base / "ours");
            ours += seconds_since(start);
            if (!removed) state.SkipWithError("the removal failed");
        };
        auto time_peer = [&] { peer += run_shell("rm -rf \"$1\"", base / "peer"); };
        if (ours_first) {
            time_ours();
            time_peer();
        } else {
            time_peer();
            time_ours();
        }
        ours_first = !ours_first;
    }
    report(state, ours, peer, "rm_ms");
    fs::remove_all(base);
}
BENCHMARK(BM_LocalDelete100k)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
