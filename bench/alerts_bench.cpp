// Alerting on one database of 100,000 alerts over 500 servers, 2,000 rules and 200 maintenance
// windows (half once, half weekly, a quarter on folders), with nothing to prune:
// - the alert list's work (retention, then the newest 1,000 as JSON) beside the sqlite3
//   command-line program running the same deletes and the same SELECT with -json on a copy;
// - recording a firing, and the share of it spent finding the covering windows;
// - weekly activeness of 100,000 schedule and instant pairs around the 2025 clock changes beside
//   Python's zoneinfo computing the same answers (alerts_oracle.py, timing its own loop).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/local_time/local_time.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "operations/alerts/maintenance.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "operations/history_retention/history_retention.hpp"
#include "store/database.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string stored(Clock::time_point t) {
    return klv::time::format_rfc3339(t, klv::time::Fraction::kAuto, klv::time::Offset::kPlusZero);
}

struct World {
    fs::path dir;
    klv::database::Connection db;
    std::string cutoff;  // the retention cutoff as the list computes it (90 days)

    World() {
        std::string pattern = (fs::temp_directory_path() / "klv-alerts-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        auto c = klv::database::open(dir);
        if (!c) throw std::runtime_error(c.error().display());
        db = std::move(*c);
        const auto now = Clock::now();
        cutoff = stored(now - std::chrono::hours(24 * 90));
        run("BEGIN");
        for (int s = 0; s < 500; ++s)
            run(fmt::format(
                "INSERT INTO servers (id, name, host, username, group_name, created_at, "
                "updated_at) VALUES ('s{0}', 's{0}', 'h{0}', 'ops', '{1}', 'x', 'x')",
                s, s % 4 == 0 ? "Prod/web" : fmt::format("region-{}", s % 20)));
        for (int r = 0; r < 2000; ++r)
            run(fmt::format(
                "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
                "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) "
                "VALUES ('r{}', NULL, 'cpu_percent', 'gt', 90, 1, 300, 1, 'c', 'u')",
                r));
        std::mt19937 random(7);
        for (int a = 0; a < 100000; ++a) {
            const auto fired = now - std::chrono::seconds(random() % (80 * 86400));
            run(fmt::format(
                "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, "
                "message, fired_at, acknowledged_at, count, last_seen_at, group_id) VALUES "
                "('a{}', 'r{}', 's{}', 'cpu_percent', 95.5, 90, 'CPU at 95.5%', '{}', {}, {}, {}, "
                "NULL)",
                a, a % 2000, a % 500, stored(fired),
                a % 3 == 0 ? "'" + stored(fired) + "'" : "NULL", 1 + a % 4,
                a % 4 == 0 ? "NULL" : "'" + stored(fired + std::chrono::seconds(60)) + "'"));
        }
        for (int w = 0; w < 200; ++w) {
            const bool folder = w % 4 == 0;
            const std::string schedule =
                w % 2 == 0
                    ? fmt::format(R"({{"kind":"once","starts_at":"{}","ends_at":"{}"}})",
                                  stored(now - std::chrono::hours(w)),
                                  stored(now + std::chrono::hours(w % 48 + 1)))
                    : fmt::format(
                          R"({{"kind":"weekly","weekdays":[{}],"start_time":"{:02}:{:02}","duration_minutes":{}}})",
                          w % 7 + 1, w % 24, (w * 7) % 60, 30 + w * 10);
            run(fmt::format(
                "INSERT INTO maintenance_windows (id, name, server_id, group_path, schedule_json, "
                "pause_runbooks, created_at, updated_at) VALUES ('w{}', 'Window {}', {}, {}, '{}', "
                "0, '{}', '{}')",
                w, w, folder ? "NULL" : fmt::format("'s{}'", w % 500),
                folder ? (w % 8 == 0 ? "'Prod'" : "'region-3'") : "NULL", schedule,
                stored(now - std::chrono::seconds(w)), stored(now)));
        }
        run("COMMIT");
    }
    ~World() {
        db.close();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void run(const std::string& sql) {
        if (auto r = db.exec(sql); !r) throw std::runtime_error(r.error().display() + ": " + sql);
    }
};

World& world() {
    static World* w = new World;  // one database for every benchmark of the run
    return *w;
}

// The command's work: retention first, then the newest 1,000 alerts written as the page gets them.
void BM_OperatorAlertsList(benchmark::State& state) {
    auto& w = world();
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (auto p = klv::history_retention::prune_history(w.db); !p) {
            state.SkipWithError(p.error().display().c_str());
            break;
        }
        auto list = klv::operations::alerts::alerts(w.db, 1000);
        if (!list || list->size() != 1000) {
            state.SkipWithError("the list did not hold 1,000 alerts");
            break;
        }
        bytes = klv::records::write(*list).size();
    }
    state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_OperatorAlertsList)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same deletes and the same SELECT through the sqlite3 program, on a copy of the file.
void BM_Sqlite3Program(benchmark::State& state) {
    auto& w = world();
    const fs::path copy = w.dir / "copy.db";
    fs::remove(copy);
    if (auto r = w.db.exec("VACUUM INTO '" + copy.string() + "'"); !r) {
        state.SkipWithError(r.error().display().c_str());
        return;
    }
    const std::string c = w.cutoff;
    const std::string sql = fmt::format(
        "BEGIN;"
        "DELETE FROM operator_alerts WHERE fired_at < '{0}';"
        "DELETE FROM multi_host_runs WHERE started_at < '{0}';"
        "DELETE FROM runbook_runs WHERE COALESCE(ended_at, started_at) < '{0}' AND status NOT IN "
        "('active', 'open', 'running');"
        "DELETE FROM sessions WHERE ended_at IS NOT NULL AND ended_at < '{0}';"
        "DELETE FROM terminal_history WHERE last_used < 0;"
        "DELETE FROM maintenance_windows WHERE json_extract(schedule_json, '$.kind') = 'once' AND "
        "json_extract(schedule_json, '$.ends_at') < '{0}';"
        "COMMIT;"
        "SELECT id,rule_id,server_id,metric,value,threshold,message,fired_at,acknowledged_at,count,"
        "last_seen_at,group_id,maintenance_window_id FROM operator_alerts ORDER BY "
        "COALESCE(last_seen_at, fired_at) DESC, rowid DESC LIMIT 1000;",
        c);
    const std::string command =
        fmt::format("sqlite3 -json '{}' \"{}\" > /dev/null", copy.string(), sql);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
    }
}
BENCHMARK(BM_Sqlite3Program)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One firing for a server with every window's schedule read, as the recording does.
void BM_RecordAlert(benchmark::State& state) {
    auto& w = world();
    klv::local_time::testing::set_local_zone(*klv::local_time::zone("Europe/Berlin"));
    int n = 0;
    for (auto _ : state) {
        klv::operations::alerts::OperatorAlert a;
        a.id = klv::uuid_v4();
        a.rule_id = fmt::format("r{}", n % 2000);
        a.server_id = fmt::format("s{}", (n * 7) % 500);
        a.metric = "cpu_percent";
        a.value = 97;
        a.threshold = 90;
        a.message = "CPU at 97%";
        const auto now = Clock::now();
        a.fired_at = stored(now);
        auto r = klv::operations::alerts::record_alert(w.db, a, now);
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        ++n;
    }
}
BENCHMARK(BM_RecordAlert)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The covering-window lookup alone, for its share of a recording.
void BM_ActiveFor(benchmark::State& state) {
    auto& w = world();
    klv::local_time::testing::set_local_zone(*klv::local_time::zone("Europe/Berlin"));
    int n = 0;
    for (auto _ : state) {
        auto r =
            klv::maintenance::active_for(w.db, fmt::format("s{}", (n++ * 7) % 500), Clock::now());
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->size());
    }
}
BENCHMARK(BM_ActiveFor)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

struct Pair {
    klv::maintenance::WindowSchedule schedule;
    std::string line;  // as the oracle reads it
    Clock::time_point at;
};

const std::vector<Pair>& pairs() {
    static const auto* all = [] {
        auto* out = new std::vector<Pair>;
        std::mt19937 random(11);
        const std::int64_t days[] = {20177, 20387, 20156, 20394};  // around the 2025 changes
        const char* starts[] = {"01:30", "02:30", "03:30", "22:00"};
        const std::uint32_t durations[] = {30, 90, 600, 10080};
        for (int i = 0; i < 100000; ++i) {
            const std::uint32_t weekday = random() % 7 + 1;
            const std::uint32_t second_day = random() % 7 + 1;
            std::vector<std::uint32_t> wd = {weekday};
            if (second_day != weekday) wd.push_back(second_day);
            std::sort(wd.begin(), wd.end());
            const char* start = starts[random() % 4];
            const std::uint32_t duration = durations[random() % 4];
            const std::int64_t t =
                days[random() % 4] * 86400 - 3 * 86400 + std::int64_t(random() % (6 * 86400));
            std::string dayset = fmt::format("{}", fmt::join(wd, ","));
            out->push_back({klv::maintenance::WeeklySchedule{wd, start, duration},
                            fmt::format("{} {} {} {}", dayset, start, duration, t),
                            Clock::time_point(std::chrono::seconds(t))});
        }
        return out;
    }();
    return *all;
}

void BM_WeeklyIsActive(benchmark::State& state) {
    const auto zone = *klv::local_time::zone("Europe/Berlin");
    const auto& all = pairs();
    std::size_t active = 0;
    for (auto _ : state) {
        active = 0;
        for (const auto& p : all)
            active += klv::maintenance::is_active(p.schedule, p.at, zone);
    }
    state.counters["active"] = double(active);
}
BENCHMARK(BM_WeeklyIsActive)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Python's zoneinfo on the same pairs; the time is the oracle's own loop, without its start.
void BM_WeeklyZoneinfoOracle(benchmark::State& state) {
    const auto& all = pairs();
    const fs::path file = world().dir / "pairs.txt";
    {
        std::ofstream out(file);
        for (const auto& p : all)
            out << p.line << '\n';
    }
    const std::string command = fmt::format("python3 '{}' '{}'", KLV_ALERTS_ORACLE, file.string());
    double active = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        if (!pipe || std::fscanf(pipe, "%lf %lf", &seconds, &active) != 2) {
            if (pipe) ::pclose(pipe);
            state.SkipWithError("the oracle did not answer");
            break;
        }
        ::pclose(pipe);
        state.SetIterationTime(seconds);
    }
    state.counters["active"] = active;
}
BENCHMARK(BM_WeeklyZoneinfoOracle)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
