// Opening the database: a new file migrated through every upgrade step, an existing file at the
// current version (no step, only the checks, settings, modes and the key-path rewrite), and
// existing files of 10 to 150 MiB, whose quick check grows with them.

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

// An existing file of the given size in MiB (audit rows with two indexes, as a long-used
// workspace grows), opened as a start does: the quick check of its pages is the part that grows
// with it.
void BM_OpenLargeExisting(benchmark::State& state) {
    TempFolder tmp;
    {
        auto c = klv::database::open(tmp.path);
        if (!c) {
            state.SkipWithError(c.error().display().c_str());
            return;
        }
        const auto rows = state.range(0) * 4200;
        auto st = c->exec(
            "CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, action TEXT, detail TEXT, at TEXT);"
            "CREATE INDEX bench_rows_action ON bench_rows (action);"
            "CREATE INDEX bench_rows_at ON bench_rows (at);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows) +
            ") INSERT INTO bench_rows (action, detail, at) SELECT 'server.save', "
            "hex(randomblob(60)), strftime('%Y-%m-%dT%H:%M:%f', 'now', '-' || i || ' seconds') "
            "FROM n; PRAGMA wal_checkpoint(TRUNCATE);");
        if (!st) {
            state.SkipWithError(st.error().display().c_str());
            return;
        }
    }
    state.counters["MiB"] =
        static_cast<double>(fs::file_size(tmp.path / "kelvantrim.db")) / (1024.0 * 1024.0);
    for (auto _ : state) {
        auto c = klv::database::open(tmp.path);
        if (!c) {
            state.SkipWithError(c.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(c->handle());
    }
}
BENCHMARK(BM_OpenLargeExisting)->Arg(10)->Arg(50)->Arg(150)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
