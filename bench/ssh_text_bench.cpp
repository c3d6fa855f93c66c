// Reading a remote search's output (target: 500 hits under 1 ms) and classifying a fetched file
// for the editor (target: 10 MiB at no less than 300 MB/s).

#include <benchmark/benchmark.h>

#include <string>

#include "ssh/remote_search.hpp"
#include "ssh/remote_text.hpp"

namespace {

namespace rs = klv::remote_search;

// The output of a search that listed `lines` entries, as the script prints it.
klv::ssh_manager::RemoteRun search_run(int lines) {
    klv::ssh_manager::RemoteRun run;
    run.stdout_text = "KLV_SEARCH\nd .\n";
    for (int i = 1; i < lines; ++i)
        run.stdout_text += (i % 10 == 0 ? "d ./var/log/app" : "f ./var/log/app/release-") +
                           std::to_string(i) + (i % 10 == 0 ? "\n" : ".log\n");
    run.exit_code = 0;
    run.success = true;
    return run;
}

void BM_SearchParse500Hits(benchmark::State& state) {
    const auto run = search_run(501);
    const rs::ParseHelpers helpers{
        .is_connection_failure = [](std::string_view) { return false; },
        .failure = [](const klv::ssh_manager::RemoteRun&,
                      std::string_view lead) { return klv::Error(std::string(lead)); },
    };
    for (auto _ : state) {
        auto result = rs::parse(run, "/srv/", std::nullopt, helpers);
        if (!result || result->hits.size() != 500 || !result->truncated)
            state.SkipWithError("unexpected parse");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SearchParse500Hits)->Unit(benchmark::kMicrosecond);

// 10 MiB of UTF-8 text: mostly ASCII lines with some two- and three-byte characters.
std::string text_file() {
    const std::string line = "2026-12-19T10:00:00Z INFO request served \xc3\xa4\xe2\x82\xac id=";
    std::string out;
    out.reserve(10 << 20);
    for (int i = 0; out.size() + line.size() + 12 < (10u << 20); ++i)
        out += line + std::to_string(i) + "\n";
    out.resize(10 << 20, 'x');
    return out;
}

void BM_Classify10MiB(benchmark::State& state) {
    const auto bytes = text_file();
    for (auto _ : state) {
        auto copy = bytes;  // classify takes the bytes over; the copy is part of a fetch anyway
        auto open = klv::remote_text::classify(std::move(copy), 16 << 20, 1700000000);
        if (!std::holds_alternative<klv::remote_text::OpenText>(open))
            state.SkipWithError("not text");
        benchmark::DoNotOptimize(open);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Classify10MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
