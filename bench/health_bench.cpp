// Health samples and forecasts on one database holding a server's 20,160 samples (seven days at
// 30 s) with 16 mounts each, and 50 enabled rules (49 on three consecutive samples, one disk
// forecast rule):
// - record_health (store, hourly trim, every rule judged, the forecast once) beside the sqlite3
//   program running the same statements on a copy, and its peak heap;
// - the history list of 20,160 samples as JSON beside `sqlite3 -json` of the same SELECT, and its
//   peak heap;
// - the disk forecasts beside sqlite3 running the bucket statement;
// - reading and building a heavy probe's output with 500 mounts and 200 interfaces.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "live_heap.hpp"
#include "models/record.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/alerts/health_samples.hpp"
#include "operations/health/collector/capacity_forecast.hpp"
#include "operations/health/collector/health_probe.hpp"
#include "operations/health/collector/health_snapshot.hpp"
#include "store/database.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = klv::health_collector;
using Clock = std::chrono::system_clock;

std::string stored(Clock::time_point t) {
    return klv::time::format_rfc3339(t, klv::time::Fraction::kAuto, klv::time::Offset::kPlusZero);
}

std::string disks_json(int i) {
    std::string out = "{";
    for (int m = 0; m < 16; ++m)
        out += fmt::format("{}\"/m{:02}\":{:.2f}", m ? "," : "", m, 20 + m + i * 1e-4);
    return out + "}";
}

hc::HealthSnapshot snapshot() {
    hc::HealthSnapshot s;
    s.rates_available = true;
    s.cpu_percent = 42;
    s.os_name = "Debian GNU/Linux 12";
    for (int m = 0; m < 16; ++m)
        s.disks.push_back(hc::DiskInfo{.filesystem = "/dev/sda",
                                       .used_kb = 20u + m,
                                       .avail_kb = 80u - m,
                                       .mount = fmt::format("/m{:02}", m)});
    return s;
}

struct World {
    fs::path dir;
    klv::database::Connection db;
    Clock::time_point now = Clock::now();

    World() {
        std::string pattern = (fs::temp_directory_path() / "klv-health-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        auto c = klv::database::open(dir);
        if (!c) throw std::runtime_error(c.error().display());
        db = std::move(*c);
        run("INSERT INTO servers (id, name, host, username, created_at, updated_at) VALUES "
            "('s1', 's1', 'h', 'ops', 'x', 'x')");
        run("BEGIN");
        for (int i = 0; i < 20160; ++i)
            run(fmt::format(
                "INSERT INTO health_history (server_id,sampled_at,cpu_percent,mem_percent,"
                "swap_percent,load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services,"
                "os_name,disks_json) VALUES ('s1','{}',{},10,0,1,0,0,35,0,'Debian','{}')",
                stored(now - std::chrono::seconds(30 * (20160 - i))), i % 100, disks_json(i)));
        for (int r = 0; r < 50; ++r)
            run(fmt::format(
                "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
                "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
                "('r{}', NULL, '{}', '{}', {}, {}, 300, 1, 'c', 'u{:02}')",
                r, r == 0 ? "disk_full_days" : "cpu_percent", r == 0 ? "within" : "gt",
                r == 0 ? 14 : 99, r == 0 ? 1 : 3, r));
        run("COMMIT");
    }
    void run(const std::string& sql) {
        if (auto r = db.exec(sql); !r) throw std::runtime_error(r.error().display());
    }
    fs::path copy() {
        const fs::path path = dir / "copy.db";
        fs::remove(path);
        run("VACUUM INTO '" + path.string() + "'");
        return path;
    }
};

World& world() {
    static World w;
    return w;
}

// One clock for every repetition, so that each recording is 30 s after the one before.
klv::clock::testing::ManualClock& bench_clock() {
    static klv::clock::testing::ManualClock clock(world().now);
    return clock;
}

void record(benchmark::State& state, bool forecast_rule) {
    auto& w = world();
    auto& clock = bench_clock();
    w.run(
        fmt::format("UPDATE alert_rules SET enabled = {} WHERE id = 'r0'", forecast_rule ? 1 : 0));
    const auto s = snapshot();
    long long peak = 0;
    std::size_t raised = 0;
    for (auto _ : state) {
        clock.advance(std::chrono::seconds(30));
        klv::bench::PeakWatch watch;
        auto r = klv::operations::alerts::record_health(w.db, "s1", s, 90, clock);
        peak = std::max(peak, watch.growth());
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        raised += r->size();
    }
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
    state.counters["raised"] = double(raised);
    state.counters["stored"] =
        double(w.db.query_int64("SELECT COUNT(*) FROM health_history").value_or(-1));
}
void BM_RecordHealth(benchmark::State& state) {
    record(state, true);
}
BENCHMARK(BM_RecordHealth)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// The same without the disk forecast rule: storing, trimming and the 49 value rules.
void BM_RecordHealthNoForecastRule(benchmark::State& state) {
    record(state, false);
}
BENCHMARK(BM_RecordHealthNoForecastRule)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The statements of one recording, through the sqlite3 program on a copy.
void BM_RecordHealthSqlite3(benchmark::State& state) {
    auto& w = world();
    const fs::path copy = w.copy();
    const std::string at = stored(Clock::now() + std::chrono::hours(100));
    const std::string week = stored(Clock::now() - std::chrono::hours(24 * 7));
    const std::string sql = fmt::format(
        "SELECT sampled_at FROM health_history WHERE server_id='s1' ORDER BY sampled_at DESC "
        "LIMIT 1;"
        "INSERT INTO health_history (server_id,sampled_at,cpu_percent,mem_percent,swap_percent,"
        "load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services,os_name,disks_json) VALUES "
        "('s1','{0}',42,10,0,1,0,0,35,0,'Debian','{2}');"
        "SELECT * FROM alert_rules ORDER BY updated_at DESC;"
        "SELECT server_id,sampled_at,cpu_percent,mem_percent,swap_percent,load1,net_rx_rate,"
        "net_tx_rate,max_disk_percent,failed_services FROM health_history WHERE server_id='s1' "
        "ORDER BY sampled_at DESC, id DESC LIMIT 20;"
        "SELECT disks_json FROM health_history WHERE server_id='s1' AND disks_json IS NOT NULL "
        "ORDER BY sampled_at DESC, id DESC LIMIT 1;"
        "SELECT mount, AVG(x), AVG(percent), MIN(x), MAX(x) FROM (SELECT d.key AS mount, d.value "
        "AS percent, julianday(h.sampled_at) - julianday('{0}') AS x, "
        "CAST(julianday(h.sampled_at) * 24 AS INTEGER) AS hour FROM health_history h, "
        "json_each(h.disks_json) d WHERE h.server_id = 's1' AND h.sampled_at >= '{1}' AND "
        "h.disks_json IS NOT NULL AND json_type(d.value) IN ('integer','real')) GROUP BY mount, "
        "hour ORDER BY mount, hour;",
        at, week, disks_json(0));
    const fs::path file = w.dir / "record.sql";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        std::fputs(sql.c_str(), out);
        std::fclose(out);
    }
    const std::string command =
        fmt::format("sqlite3 '{}' < '{}' > /dev/null", copy.string(), file.string());
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
}
BENCHMARK(BM_RecordHealthSqlite3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_HistoryList(benchmark::State& state) {
    auto& w = world();
    long long peak = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        klv::bench::PeakWatch watch;
        auto r = klv::operations::alerts::health_history(w.db, "s1", 20160);
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        const std::string json = klv::records::write(*r);
        bytes = json.size();
        peak = std::max(peak, watch.growth());
    }
    state.counters["peak_heap_MiB"] = double(peak) / (1024 * 1024);
    state.counters["reply_KiB"] = double(bytes) / 1024;
}
BENCHMARK(BM_HistoryList)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_HistoryListSqlite3(benchmark::State& state) {
    const fs::path copy = world().copy();
    const std::string command = fmt::format(
        "sqlite3 -json '{}' \"SELECT server_id,sampled_at,cpu_percent,mem_percent,swap_percent,"
        "load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services FROM health_history WHERE "
        "server_id='s1' ORDER BY sampled_at DESC, id DESC LIMIT 20160\" > /dev/null",
        copy.string());
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
}
BENCHMARK(BM_HistoryListSqlite3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_DiskForecasts(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto r = klv::capacity_forecast::disk_forecasts(w.db, "s1", Clock::now());
        if (!r || r->size() != 16) {
            state.SkipWithError("the forecasts failed");
            break;
        }
        benchmark::DoNotOptimize(r->data());
    }
}
BENCHMARK(BM_DiskForecasts)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_DiskForecastsSqlite3(benchmark::State& state) {
    const fs::path copy = world().copy();
    const std::string command = fmt::format(
        "sqlite3 '{}' \"SELECT mount, AVG(x), AVG(percent), MIN(x), MAX(x) FROM (SELECT d.key AS "
        "mount, d.value AS percent, julianday(h.sampled_at) - julianday('{}') AS x, "
        "CAST(julianday(h.sampled_at) * 24 AS INTEGER) AS hour FROM health_history h, "
        "json_each(h.disks_json) d WHERE h.server_id = 's1' AND h.sampled_at >= '{}' AND "
        "h.disks_json IS NOT NULL AND json_type(d.value) IN ('integer','real')) GROUP BY mount, "
        "hour ORDER BY mount, hour\" > /dev/null",
        copy.string(), stored(Clock::now()), stored(Clock::now() - std::chrono::hours(24 * 7)));
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
}
BENCHMARK(BM_DiskForecastsSqlite3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A heavy probe's output with 500 mounts and 200 interfaces, split, read and built.
void BM_ParseHeavyOutput(benchmark::State& state) {
    const std::string kToken = "5f3c0d9e8b7a69584736251403f2e1d0";
    const klv::service_inventory::Markers markers(kToken);
    std::string out = "\n" + kToken + "@@OS@@\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n\n" + kToken +
                      "@@CPU@@\ncpu 1 2 3 4 5\n";
    out += "\n" + kToken + "@@MEM@@\nMemTotal: 1000 kB\nMemAvailable: 500 kB\n\n" + kToken +
           "@@DISK@@\nFilesystem "
           "1024-blocks Used Available Capacity Mounted on\n";
    std::string mounts, inodes = "Filesystem Inodes IUsed IFree IUse% Mounted on\n", net;
    for (int m = 0; m < 500; ++m) {
        out += fmt::format("/dev/d{0} 1000000 {1} {2} {3}% /srv/m{0}\n", m, m * 1000,
                           1000000 - m * 1000, m / 5);
        mounts += fmt::format("/dev/d{0} /srv/m{0} ext4 rw,relatime 0 0\n", m);
        inodes += fmt::format("/dev/d{0} 65536 {1} 100 1% /srv/m{0}\n", m, m);
    }
    for (int i = 0; i < 200; ++i)
        net += fmt::format("eth{} {} {}\n", i, i * 1000, i * 2000);
    out += "\n" + kToken + "@@MOUNTS@@\n" + mounts + "\n" + kToken + "@@NET@@\n" + net + "\n" +
           kToken + "@@INODE@@\n" + inodes + "\n" + kToken + "@@END@@\n";
    const klv::models::CommandOutput run{out, "", 0, true};
    for (auto _ : state) {
        auto sections = hc::validated_sections(run, markers);
        const auto heavy = hc::parse_heavy(*sections);
        auto s = hc::snapshot_of(*sections, heavy, 1000);
        const auto sample = hc::sample_of(*sections, s);
        hc::derive(s, sample, sample);
        s.warnings = hc::build_warnings(s);
        benchmark::DoNotOptimize(s.disks.data());
    }
}
BENCHMARK(BM_ParseHeavyOutput)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
