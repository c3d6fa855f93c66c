// The recipe run's collector against a bare read of the same output:
// - The input is a disk recipe's output whose big_dirs probe is padded to 512 KiB of standard
//   output in 80-byte lines (a server that prints far more than usual; the runner's cap), fed in
//   three chunkings: one line per chunk, 16 lines per chunk, and 64 KiB pieces.
// - Bare: the same bytes in the same chunks through the stream's line splitter alone, which every
//   streamed run pays anyway. Full: the splitter, then Collector::push per chunk, then finish.
//   Each iteration runs both, interleaved; the counters are the medians of their thread CPU
//   times and their ratio (target: full at most 2.0 times bare, in every chunking), and the
//   collector's peak heap over the input (target: at most 3).
// - BM_WholeReadingPerChunk: reading the whole output so far at every chunk, once in each
//   chunking, to show what the collector saves.
// - BM_Listening: the listener reader over a generated `ss -ltnp` output of 30,000 listening
//   sockets with their processes, beside `awk '$1=="LISTEN" {print $4}'` over the same bytes (a
//   file, output to /dev/null), taking turns; the medians of both (wall time; awk's includes its
//   start), their ratio (target: at most 1.0) and the reader's peak heap over the input
//   (target: at most 3).
#include <benchmark/benchmark.h>
#include <time.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "live_heap.hpp"
#include "operations/diagnostics/collector.hpp"
#include "operations/diagnostics/port.hpp"
#include "ssh/remote_stream.hpp"

namespace {

using namespace klv;

constexpr std::size_t kCap = 512 * 1024;
// The run's token, which every fence carries.
const std::string kToken = "5f3c0d9e8b7a69584736251403f2e1d0";

std::string fenced(const std::string& id, const std::string& output, int code) {
    return kToken + "@@CHECK " + id + "@@\n" + output + "\n" + kToken + "@@DONE " + id + " " +
           std::to_string(code) + "@@\n";
}

// A recorded disk recipe's output, padded to the runner's cap.
const std::string& input() {
    static const std::string text = [] {
        const std::string df =
            "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
            "/dev/vda 264212084 60788080 39549108 61% /\n"
            "klvdisk 8192 7944 248 97% /srv\n";
        std::string out = fenced("disk_space", df, 0) + fenced("disk_inodes", df, 0);
        std::string big = "## /srv\n7948\t/srv";
        std::size_t n = 0;
        std::string tail =
            fenced("journal_size", "Archived and active journals take up 0B in the file system.",
                   0) +
            fenced("deleted_open", "## uid 1000", 0) +
            fenced("docker_df", "docker: command not found", 127);
        while (out.size() + big.size() + 40 + tail.size() + 81 < kCap) {
            std::string line =
                std::to_string(1000 + n % 7000) + "\t/srv/filler/d" + std::to_string(n);
            line.resize(79, 'x');
            big += "\n" + line;
            ++n;
        }
        out += fenced("big_dirs", big, 0) + tail;
        return out;
    }();
    return text;
}

std::vector<std::string> chunks_of(int kind) {
    const std::string& text = input();
    std::vector<std::string> chunks;
    if (kind == 2) {
        for (std::size_t i = 0; i < text.size(); i += 64 * 1024)
            chunks.push_back(text.substr(i, 64 * 1024));
        return chunks;
    }
    const std::size_t per = kind == 0 ? 1 : 16;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        for (std::size_t l = 0; l < per && end < text.size(); ++l) {
            const auto nl = text.find('\n', end);
            end = nl == std::string::npos ? text.size() : nl + 1;
        }
        chunks.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return chunks;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

diagnostic_recipes::Plan plan() {
    return *diagnostic_recipes::Plan::make("disk_full", std::nullopt);
}

std::size_t bare(const std::vector<std::string>& chunks) {
    remote_stream::detail::LineSplitter splitter(kCap);
    std::size_t bytes = 0;
    for (const auto& c : chunks)
        bytes += splitter.feed(c).size();
    bytes += splitter.flush(true).size();
    return bytes;
}

std::size_t full(const std::vector<std::string>& chunks) {
    remote_stream::detail::LineSplitter splitter(kCap);
    diagnostic_recipes::Collector collector(plan(), kToken);
    std::size_t evidence = 0;
    std::int64_t t = 0;
    for (const auto& c : chunks) {
        const std::string lines = splitter.feed(c);
        if (!lines.empty()) evidence += collector.push(lines, ++t).size();
    }
    const std::string rest = splitter.flush(true);
    if (!rest.empty()) evidence += collector.push(rest, ++t).size();
    return evidence + collector.finish(++t).evidence.size();
}

void BM_Collector(benchmark::State& state) {
    const auto chunks = chunks_of(int(state.range(0)));
    std::vector<double> bare_ms, full_ms;
    double peak = 0;
    for (auto _ : state) {
        double t0 = thread_cpu_ms();
        benchmark::DoNotOptimize(bare(chunks));
        double t1 = thread_cpu_ms();
        bench::PeakWatch watch;
        benchmark::DoNotOptimize(full(chunks));
        double t2 = thread_cpu_ms();
        peak = std::max(peak, double(watch.growth()));
        bare_ms.push_back(t1 - t0);
        full_ms.push_back(t2 - t1);
    }
    state.counters["chunks"] = double(chunks.size());
    state.counters["bare_ms"] = median(bare_ms);
    state.counters["full_ms"] = median(full_ms);
    state.counters["ratio"] = median(full_ms) / std::max(1e-9, median(bare_ms));
    state.counters["heap_over_input"] = peak / double(input().size());
}
BENCHMARK(BM_Collector)->Arg(0)->Arg(1)->Arg(2)->Iterations(9)->Unit(benchmark::kMillisecond);

// Reading the whole pending output at every chunk.
void BM_WholeReadingPerChunk(benchmark::State& state) {
    const auto chunks = chunks_of(int(state.range(0)));
    for (auto _ : state) {
        remote_stream::detail::LineSplitter splitter(kCap);
        diagnostic_recipes::Collector collector(plan(), kToken);
        std::string pending;
        std::int64_t t = 0;
        for (const auto& c : chunks) {
            pending += splitter.feed(c);
            ++t;
            for (const auto& o :
                 diagnostics_probe::parse(pending, diagnostics_probe::Fences::trimmed, kToken))
                if (o.exit_code) benchmark::DoNotOptimize(collector.record(o, t));
        }
        benchmark::DoNotOptimize(collector.finish(t + 1));
    }
    state.counters["chunks"] = double(chunks.size());
}
BENCHMARK(BM_WholeReadingPerChunk)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 30,000 listening sockets as `ss -ltnp` prints them, of both families, each with its process.
const std::string& listeners_text() {
    static const std::string text = [] {
        std::string out = "State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n";
        for (int i = 0; i < 30000; ++i) {
            const int port = 1024 + i % 60000;
            const std::string local = i % 2 ? "[::]:" + std::to_string(port)
                                            : "10.0." + std::to_string(i % 250) + "." +
                                                  std::to_string(i % 200) + ":" +
                                                  std::to_string(port);
            out += "LISTEN 0      4096   " + local + "      0.0.0.0:*    users:((\"worker-" +
                   std::to_string(i % 97) + "\",pid=" + std::to_string(1000 + i) +
                   ",fd=" + std::to_string(3 + i % 50) + "))\n";
        }
        return out;
    }();
    return text;
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// awk over the file, its output to /dev/null; the wall time from spawn to exit.
double awk_ms(const std::string& file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string prog = "$1==\"LISTEN\" {print $4}";
    char awk[] = "awk";
    std::vector<char*> argv = {awk, prog.data(), nullptr};
    const double t0 = wall_ms();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "awk", &fa, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double t1 = wall_ms();
    posix_spawn_file_actions_destroy(&fa);
    return t1 - t0;
}

void BM_Listening(benchmark::State& state) {
    const std::string& text = listeners_text();
    char path[] = "/tmp/klv-bench-ss-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path, std::ios::binary) << text;
    std::vector<double> ours, awk;
    double peak = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        bench::PeakWatch watch;
        const double t0 = wall_ms();
        const auto listeners = diagnostic_recipes::listening(text);
        const double t1 = wall_ms();
        peak = std::max(peak, double(watch.growth()));
        found = listeners.size();
        benchmark::DoNotOptimize(listeners.data());
        ours.push_back(t1 - t0);
        awk.push_back(awk_ms(path));
    }
    std::remove(path);
    state.counters["listeners"] = double(found);
    state.counters["ours_ms"] = median(ours);
    state.counters["awk_ms"] = median(awk);
    state.counters["ratio"] = median(ours) / std::max(1e-9, median(awk));
    state.counters["heap_over_input"] = peak / double(text.size());
}
BENCHMARK(BM_Listening)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
