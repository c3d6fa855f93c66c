// Audit log throughput: events appended through the writer thread, and verification of a chain
// of one million rows.

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "audit_log/chain.hpp"
#include "audit_log/store.hpp"
#include "audit_log/writer.hpp"
#include "store/database.hpp"

namespace {

using namespace klv;

std::filesystem::path temp_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "klv-audit-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

std::int64_t published_seq() {
    auto head = audit_log::chain::published_head();
    if (!head) return 0;
    std::int64_t seq = 0;
    std::from_chars(head->data(), head->data() + head->find(':'), seq);
    return seq;
}

// 100,000 distinct events through emit() and the "audit-log" thread, until all are stored.
void BM_WriterAppend100k(benchmark::State& state) {
    static auto dir = temp_folder();
    static auto db = std::move(database::open(dir).value());
    static std::mutex mutex;
    audit_log::writer::start([] {
        return std::optional(audit_log::writer::Database{&mutex, &db});
    });
    constexpr std::int64_t kEvents = 100000;
    std::int64_t next = 0;
    for (auto _ : state) {
        const std::int64_t base = published_seq();
        std::int64_t emitted = 0;
        while (emitted < kEvents) {
            // Keep the queue below its capacity instead of letting events be dropped.
            if (emitted - (published_seq() - base) >= 4000) {
                std::this_thread::yield();
                continue;
            }
            audit_log::writer::emit(audit_log::AuditEvent(audit_log::AuditAction::kFileUpload)
                                        .with_target("/srv/file-" + std::to_string(next++)));
            ++emitted;
        }
        while (published_seq() - base < kEvents)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.counters["events_per_s"] = benchmark::Counter(
        static_cast<double>(kEvents) * state.iterations(), benchmark::Counter::kIsRate);
    // Every event is stored, so the writer waits for the next one and no longer uses the file.
    std::lock_guard lock(mutex);
    db.close();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriterAppend100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The writer's storing step alone: 100,000 sanitised entries in transactions of 64.
void BM_StoreBatches100k(benchmark::State& state) {
    auto dir = temp_folder();
    auto db = std::move(database::open(dir).value());
    (void)audit_log::store::ensure_merge_index(db);
    std::int64_t next = 0;
    for (auto _ : state) {
        for (int b = 0; b < 100000 / 64 + 1; ++b) {
            audit_log::writer::Batch batch;
            for (int i = 0; i < 64; ++i)
                batch.entries.push_back(
                    audit_log::sanitize(audit_log::AuditEvent(audit_log::AuditAction::kFileUpload)
                                            .with_target("/srv/file-" + std::to_string(next++))));
            batch.retention_due = b % 4 == 0;
            if (!audit_log::writer::insert_sanitized(db, batch))
                state.SkipWithError("store failed");
        }
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>((100000 / 64 + 1) * 64) * state.iterations(),
                           benchmark::Counter::kIsRate);
    db.close();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreBatches100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Cleaning alone: 10,000 events turned into entries.
void BM_Sanitize10k(benchmark::State& state) {
    std::int64_t next = 0;
    for (auto _ : state)
        for (int i = 0; i < 10000; ++i)
            benchmark::DoNotOptimize(
                audit_log::sanitize(audit_log::AuditEvent(audit_log::AuditAction::kFileUpload)
                                        .with_target("/srv/file-" + std::to_string(next++))));
}
BENCHMARK(BM_Sanitize10k)->Unit(benchmark::kMillisecond);

// Verification walk over 1,000,000 chained rows.
void BM_Verify1M(benchmark::State& state) {
    auto dir = temp_folder();
    auto db = std::move(database::open(dir).value());
    constexpr std::int64_t kRows = 1000000;
    (void)db.exec("BEGIN");
    auto ins = db.prepare(
                     "INSERT INTO audit_log (id, occurred_at, action, outcome, server_id, target, "
                     "detail, count, seq, prev_hash, content_hash, hash) VALUES (?1, ?2, "
                     "'file.upload', 'ok', 'srv-1', ?3, 'detail text', 1, ?4, ?5, ?6, ?7)")
                   .value();
    std::string prev(audit_log::chain::kZeroHash);
    for (std::int64_t i = 1; i <= kRows; ++i) {
        std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        std::string target = "/srv/file-" + std::to_string(i);
        std::string when = "2026-01-01T00:00:00.000Z";
        std::string content =
            audit_log::chain::content_hash("srv-1", target, std::string("detail text")).value();
        std::string hash =
            audit_log::chain::row_hash(i, id, when, "file.upload", "ok", content, prev).value();
        (void)ins.reset();
        (void)ins.bind(1, id);
        (void)ins.bind(2, when);
        (void)ins.bind(3, target);
        (void)ins.bind(4, i);
        (void)ins.bind(5, prev);
        (void)ins.bind(6, content);
        (void)ins.bind(7, hash);
        (void)ins.run();
        prev = std::move(hash);
    }
    auto up = db.prepare("UPDATE audit_chain_state SET head_seq = ?1, head_hash = ?2").value();
    (void)up.bind(1, kRows);
    (void)up.bind(2, prev);
    (void)up.run();
    (void)db.exec("COMMIT");
    // As SQLite's automatic checkpoints would have done over a log grown row by row.
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (auto _ : state) {
        auto report = audit_log::chain::verify(db);
        if (!report || !report->intact || report->checked != kRows)
            state.SkipWithError("not intact");
        benchmark::DoNotOptimize(report);
    }
    db.close();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Verify1M)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
