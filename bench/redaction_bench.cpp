// Redaction throughput over terminal-like text, and the cost of rebuilding the matcher after a
// registration. Targets: at 1,000 secrets at least 500 MB/s on one core for text without
// matches; a rebuild after one registration under 5 ms.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/redaction/redaction.hpp"

namespace {
using namespace klv;

std::string terminal_text(std::size_t size) {
    static const char* const lines[] = {
        "root@web01:~# tail -n 50 /var/log/nginx/access.log | grep -v healthcheck\r\n",
        "10.0.3.17 - - [01/Mar/2025:08:15:02 +0000] \"GET /api/v1/servers?page=2 HTTP/1.1\" 200 "
        "5123\r\n",
        "\x1b[01;34mdrwxr-xr-x\x1b[0m  2 deploy deploy 4096 Mar  1 08:14 releases\r\n",
        "Mem:  16318480  9123456  1234567   123456  5960456  6543210\r\n",
        "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\r\n",
    };
    std::string out;
    std::size_t i = 0;
    while (out.size() < size)
        out += lines[i++ % 5];
    out.resize(size);
    return out;
}

std::vector<std::string> secrets(int n) {
    std::mt19937 rng(42);
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string s;
        const int len = 12 + static_cast<int>(rng() % 28);
        for (int j = 0; j < len; ++j)
            s += alphabet[rng() % 64];
        out.push_back(s);
    }
    return out;
}

void BM_RedactTerminalText(benchmark::State& state) {
    redaction::testing::reset();
    redaction::register_secrets(secrets(static_cast<int>(state.range(0))));
    const std::string text = terminal_text(1 << 20);
    (void)redaction::redact_now("warm up the matcher");
    for (auto _ : state)
        benchmark::DoNotOptimize(redaction::redact_now(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactTerminalText)
    ->Arg(0)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_RedactTerminalTextWithMatches(benchmark::State& state) {
    redaction::testing::reset();
    auto s = secrets(1000);
    redaction::register_secrets(s);
    std::string text = terminal_text(1 << 20);
    for (std::size_t at = 0, k = 0; at + 64 < text.size(); at += 4096, ++k)
        text.replace(at, s[k % 1000].size(), s[k % 1000]);
    for (auto _ : state)
        benchmark::DoNotOptimize(redaction::redact_now(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactTerminalTextWithMatches)->Unit(benchmark::kMicrosecond);

void BM_RedactLogLine(benchmark::State& state) {
    redaction::testing::reset();
    redaction::register_secrets(secrets(1000));
    const std::string line = terminal_text(100);
    (void)redaction::redact_now("warm up");
    for (auto _ : state)
        benchmark::DoNotOptimize(redaction::redact_now(line));
}
BENCHMARK(BM_RedactLogLine);

void BM_RebuildAfterOneRegistration(benchmark::State& state) {
    redaction::testing::reset();
    redaction::register_secrets(secrets(static_cast<int>(state.range(0))));
    (void)redaction::matcher();
    int i = 0;
    for (auto _ : state) {
        redaction::register_secret("fresh-secret-" + std::to_string(i++));
        benchmark::DoNotOptimize(redaction::matcher());
    }
}
BENCHMARK(BM_RebuildAfterOneRegistration)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
