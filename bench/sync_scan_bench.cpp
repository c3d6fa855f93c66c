// The scan of local changes over one seeded database of 10,000 synced rows (sync_seed.hpp),
// beside the sqlite3 program running the same statements: the scan's own statements are
// captured with sqlite3_trace_v2 during a warm-up run of each case and replayed as one script
// in one transaction on a copy of the file in the same state. Three cases: the first scan
// (creating every mapping), a steady scan (nothing changed; it holds the database lock, so its
// time is reported on its own, target under 60 ms) and a scan after 1 % of the rows were
// edited. Target: the scan at most 1.0x the program in every case. The peak heap of the steady
// scan is reported beside 2x the text of its row pairs plus 1 MiB.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "live_heap.hpp"
#include "support/process.hpp"
#include "sync/local/scan.hpp"
#include "sync_seed.hpp"

namespace {

namespace fs = std::filesystem;
using klv::bench::must;
using klv::bench::SyncSeed;

SyncSeed& seed() {
    static SyncSeed s;
    return s;
}

enum class Case { First, Steady, Edited };

int& rounds() {
    static int n = 0;
    return n;
}

// Brings the database to the state before the case's scan. Rounds count across every case and
// repetition, so that an edit always gives the rows a stamp their mappings have not recorded,
// whichever case ran before (the benchmarks may run interleaved).
void prepare(SyncSeed& s, Case c, int round) {
    switch (c) {
        case Case::First:
            must(s.db.exec("DELETE FROM sync_items").has_value(), "empty");
            break;
        case Case::Steady:
            break;
        case Case::Edited:
            must(s.db.exec(
                         fmt::format("UPDATE servers SET updated_at = "
                                     "'2026-02-01T{:02}:{:02}:{:02}.5+00:00' WHERE rowid % 100 = 0",
                                     round / 3600 % 24, round / 60 % 60, round % 60))
                     .has_value(),
                 "edit");
            must(s.db.exec("UPDATE sync_items SET dirty = 0").has_value(), "clean");
            break;
    }
}

// After a first scan the steady state: every mapping clean and recorded, in a compacted and
// checkpointed file like the copy the program replays on (repeated first scans otherwise leave
// the mapping table spread over freed pages, and the compaction would sit in the write-ahead log).
void settle(SyncSeed& s) {
    auto n = klv::sync_local::scan(s.db, s.keys_dir());
    must(n.has_value(), "scan");
    // As after a push: every mapping clean, with the update text its item went out with.
    must(s.db.exec("UPDATE sync_items SET dirty = 0, revision = MAX(revision, 1), "
                   "local_updated_at = CASE local_table WHEN 'jump_hosts' THEN (SELECT updated_at "
                   "FROM jump_hosts WHERE server_id = local_id) WHEN 'server_route_hops' THEN "
                   "(SELECT MAX(updated_at) FROM server_route_hops WHERE server_id = local_id) "
                   "ELSE local_updated_at END")
             .has_value(),
         "settle");
    must(s.db.exec("VACUUM").has_value(), "compact");
    must(s.db.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
}

int trace(unsigned, void* out, void* p, void* x) {
    // A trigger's statements are reported as a comment naming it; the replay runs them itself.
    const char* text = static_cast<const char*>(x);
    if (text && text[0] == '-' && text[1] == '-') return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    char* sql = sqlite3_expanded_sql(stmt);
    if (sql) {
        static_cast<std::string*>(out)->append(sql).append(";\n");
        sqlite3_free(sql);
    }
    return 0;
}

// The script of the statements of one scan in the current state.
std::string capture(SyncSeed& s) {
    std::string script = "BEGIN;\n";
    sqlite3_trace_v2(s.db.handle(), SQLITE_TRACE_STMT, trace, &script);
    auto n = klv::sync_local::scan(s.db, s.keys_dir());
    sqlite3_trace_v2(s.db.handle(), 0, nullptr, nullptr);
    must(n.has_value(), "capture");
    return script + "COMMIT;\n";
}

void run_scan(benchmark::State& state, Case c) {
    auto& s = seed();
    if (c != Case::First) settle(s);
    std::uint64_t changes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare(s, c, ++rounds());
        state.ResumeTiming();
        auto n = klv::sync_local::scan(s.db, s.keys_dir());
        if (!n) state.SkipWithError(n.error().display().c_str());
        changes = n.value_or(0);
    }
    state.counters["changes"] = static_cast<double>(changes);
}

void run_sqlite3(benchmark::State& state, Case c) {
    auto& s = seed();
    if (c != Case::First) settle(s);
    const fs::path copy = s.dir.path() / "copy.db";
    for (auto _ : state) {
        state.PauseTiming();
        prepare(s, c, ++rounds());
        fs::remove(copy);
        must(s.db.exec("VACUUM INTO '" + copy.string() + "'").has_value(), "copy");
        const fs::path script = s.dir.path() / "script.sql";
        {
            std::ofstream out(script, std::ios::binary);
            out << capture(s);
        }
        state.ResumeTiming();
        // The program's answers to the lookups go to /dev/null, as the scan keeps none either.
        auto r =
            klv::test::run_process({"/bin/sh", "-c", "/usr/bin/sqlite3 \"$0\" < \"$1\" > /dev/null",
                                    copy.string(), script.string()});
        if (r.exit_code != 0) state.SkipWithError(r.err.c_str());
    }
}

void BM_ScanFirst(benchmark::State& state) {
    run_scan(state, Case::First);
}
void BM_Sqlite3First(benchmark::State& state) {
    run_sqlite3(state, Case::First);
}
void BM_ScanSteady(benchmark::State& state) {
    run_scan(state, Case::Steady);
}
void BM_Sqlite3Steady(benchmark::State& state) {
    run_sqlite3(state, Case::Steady);
}
void BM_ScanEdited(benchmark::State& state) {
    run_scan(state, Case::Edited);
}
void BM_Sqlite3Edited(benchmark::State& state) {
    run_sqlite3(state, Case::Edited);
}

// The steady scan's peak heap beside the text of the row pairs it reads.
void BM_ScanSteadyHeap(benchmark::State& state) {
    auto& s = seed();
    settle(s);
    long long peak = 0;
    for (auto _ : state) {
        klv::bench::PeakWatch watch;
        auto n = klv::sync_local::scan(s.db, s.keys_dir());
        if (!n) state.SkipWithError(n.error().display().c_str());
        peak = std::max(peak, watch.growth());
    }
    auto text = s.db.query_int64(
        "SELECT (SELECT SUM(length(id) + length(updated_at)) FROM identities) + (SELECT "
        "SUM(length(id) + length(updated_at)) FROM servers) + (SELECT SUM(length(server_id)) FROM "
        "(SELECT DISTINCT server_id FROM credentials)) + (SELECT SUM(length(server_id) + "
        "length(updated_at)) FROM jump_hosts) + (SELECT SUM(length(server_id) + 32) FROM (SELECT "
        "DISTINCT server_id FROM server_route_hops)) + (SELECT SUM(length(id) + "
        "length(updated_at)) FROM command_snippets) + (SELECT SUM(length(id) + length(updated_at)) "
        "FROM runbooks)");
    state.counters["peak_heap"] = static_cast<double>(peak);
    state.counters["pairs_text"] = static_cast<double>(text.value_or(0));
    state.counters["target"] = static_cast<double>(2 * text.value_or(0) + (1 << 20));
}

BENCHMARK(BM_ScanFirst)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sqlite3First)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanSteady)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Steady)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanEdited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Edited)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanSteadyHeap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
