// Opening the database: a new file migrated through every upgrade step, and an existing file at
// the current version (no step, only the settings, modes and the key-path rewrite).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/database.hpp"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "klv-db-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_MigrateNewFile(benchmark::State& state) {
    TempFolder tmp;
    int n = 0;
    for (auto _ : state) {
        fs::path dir = tmp.path / std::to_string(n++);
        auto c = klv::database::open(dir);
        if (!c) {
            state.SkipWithError(c.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(c->handle());
        state.PauseTiming();
        c->close();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MigrateNewFile)->Unit(benchmark::kMillisecond);

void BM_OpenExisting(benchmark::State& state) {
    TempFolder tmp;
    if (auto c = klv::database::open(tmp.path); !c) {
        state.SkipWithError(c.error().display().c_str());
        return;
    }
    for (auto _ : state) {
        auto c = klv::database::open(tmp.path);
        if (!c) {
            state.SkipWithError(c.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(c->handle());
    }
}
BENCHMARK(BM_OpenExisting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
