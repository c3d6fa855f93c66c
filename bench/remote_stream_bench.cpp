// Streamed runs and the run registry:
// - BM_CompleteLineLatency: a remote script on a loopback sshd prints its CLOCK_REALTIME in
//   nanoseconds as a line every 20 ms; the time from printing to the sink (same machine, same
//   clock), as the 50th and 95th percentile over all lines (target: p95 within 60 ms).
// - BM_PartialLineLatency: the same for a text without a line feed followed by silence: it goes
//   out at the partial-line flush (target: 250 to 310 ms).
// - BM_SplitAndMask: 512 KiB of short lines in 64 KiB reads through one stream's splitter with
//   1,000 registered secrets, as bytes per second of our own processing (target: 20 MB/s).
// - BM_Registry / BM_RegistryContended: register, cancel and unregister of one run id, per
//   operation (target: under 1 µs each without contention); the contended form on 64 threads.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/capture.hpp"
#include "ssh/remote_guard.hpp"
#include "ssh/remote_stream.hpp"
#include "store/redaction/redaction.hpp"
#include "support/sshd.hpp"

namespace {

using namespace klv;

test::Sshd& sshd() {
    static auto* server = new test::Sshd();
    return *server;
}

std::int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Streams `command` on the loopback server as a guarded command-mode run; each piece's arrival
// time minus the number it starts with, in ms.
std::vector<double> delays_of(const std::string& command) {
    auto args = sshd().ssh_args();
    args.insert(args.end(), {"-o", "BatchMode=yes", "-T", sshd().destination()});
    auto guarded = ssh_manager::remote_guard::wrap(ssh_manager::RunMode::command, command);
    args.push_back(guarded.remote_command);
    std::vector<double> delays;
    auto child = ssh_manager::spawn_piped(args);
    if (!child) return delays;
    remote_stream::StreamOptions options;
    options.limit = std::chrono::seconds(60);
    (void)remote_stream::detail::stream_child(
        std::move(*child), guarded.input, nullptr, options, nullptr,
        [&](remote_stream::Stream, std::string_view text) {
            const auto now = realtime_ns();
            std::size_t at = 0;
            while (at < text.size()) {
                const auto lf = text.find('\n', at);
                const auto line =
                    text.substr(at, lf == std::string_view::npos ? text.npos : lf - at);
                if (!line.empty())
                    delays.push_back(double(now - std::stoll(std::string(line))) / 1e6);
                if (lf == std::string_view::npos) break;
                at = lf + 1;
            }
        });
    return delays;
}

void BM_CompleteLineLatency(benchmark::State& state) {
    std::vector<double> all;
    for (auto _ : state) {
        auto d = delays_of("i=0; while [ $i -lt 50 ]; do date +%s%N; sleep 0.02; i=$((i+1)); done");
        all.insert(all.end(), d.begin(), d.end());
    }
    state.counters["lines"] = double(all.size());
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p95_ms"] = percentile(all, 0.95);
}
BENCHMARK(BM_CompleteLineLatency)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_PartialLineLatency(benchmark::State& state) {
    std::vector<double> all;
    for (auto _ : state) {
        auto d = delays_of("printf %s \"$(date +%s%N)\"; sleep 0.6");
        all.insert(all.end(), d.begin(), d.end());
    }
    state.counters["min_ms"] = percentile(all, 0);
    state.counters["max_ms"] = percentile(all, 1);
}
BENCHMARK(BM_PartialLineLatency)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_SplitAndMask(benchmark::State& state) {
    redaction::testing::reset();
    std::vector<std::string> secrets;
    for (int i = 0; i < 1000; ++i)
        secrets.push_back("s3cr3t-value-" + std::to_string(i * 7919));
    redaction::register_secrets(secrets);
    std::string stream;
    for (int i = 0; stream.size() < remote_stream::kStreamCap; ++i)
        stream += "2026-12-19T10:00:00Z worker[" + std::to_string(i) + "]: job done in 12 ms\n";
    stream.resize(remote_stream::kStreamCap);
    // One secret in the stream, so that masking does real work once.
    stream.replace(1000, secrets[500].size(), secrets[500]);
    constexpr std::size_t kRead = 64 * 1024;
    std::size_t out = 0;
    bool masked = false;
    for (auto _ : state) {
        remote_stream::detail::LineSplitter splitter(remote_stream::kStreamCap + 1);
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            const auto lines = splitter.feed(std::string_view(stream).substr(at, kRead));
            masked = masked || lines.find(redaction::kMask) != std::string::npos;
            out += lines.size();
        }
        out += splitter.flush(true).size();
    }
    benchmark::DoNotOptimize(out);
    state.counters["masked"] = masked ? 1 : 0;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.size()));
    redaction::testing::reset();
}
BENCHMARK(BM_SplitAndMask)->Unit(benchmark::kMillisecond);

remote_stream::RunRegistry& shared_registry() {
    static auto* registry = new remote_stream::RunRegistry();
    return *registry;
}

void BM_Registry(benchmark::State& state) {
    auto& runs = shared_registry();
    const std::string id = "bench-run-" + std::to_string(state.thread_index());
    // A registry that holds other runs too, as at busy times.
    if (state.thread_index() == 0)
        for (int i = 0; i < 100; ++i)
            (void)runs.register_run("other-" + std::to_string(i));
    for (auto _ : state) {
        auto flag = runs.register_run(id);
        benchmark::DoNotOptimize(flag);
        benchmark::DoNotOptimize(runs.cancel(id));
        runs.unregister(id);
    }
    state.counters["per_op"] = benchmark::Counter(
        double(state.iterations()) * 3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Registry);
BENCHMARK(BM_Registry)->Threads(64)->Name("BM_RegistryContended");

}  // namespace

BENCHMARK_MAIN();
