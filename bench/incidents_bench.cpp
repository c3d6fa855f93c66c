// The detail of a big incident beside the sqlite3 program: 20 servers, each with 500 alerts, 500
// runbook runs, 500 audit entries and 20,160 health samples (seven days at 30 s, the trim limit)
// inside an incident window of seven days, in a real database file. Each iteration builds the
// detail twice, first with the incident's stored events removed (gather, store, read, order),
// then again unchanged (which writes nothing), and runs `sqlite3` over a copy of the file with the
// same SELECT statements for every server, output to /dev/null; the three take turns. Counters:
// the medians, the ratios to sqlite3 (targets: first build at most 2.0 times, second at most 1.5
// times), and the shares of the first build spent gathering (window_events of every server) and
// ordering (timeline of the stored events), the rest storing and reading.
// The shared copy's budget: shared_snapshot of an incident of 2,000 events (a quarter notes, all
// of about 250 characters, so that about a third fit) over a memory implementation of the team
// vaults' seam, beside bench/incidents_snapshot.py selecting the same events within the same
// budget from a copy of the file, timing its own loop (target: at most 1.0 times Python's).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "operations/incidents/events.hpp"
#include "operations/incidents/shared.hpp"
#include "operations/incidents/store.hpp"
#include "operations/incidents/timeline.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/database.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;
using Time = time::Clock::time_point;

constexpr int kServers = 20;
constexpr int kPerSource = 500;
constexpr int kSamples = 20160;

const Time kStart = *rfc3339::parse("2026-03-01T00:30:00Z");  // the incident's start
const Time kResolved = *rfc3339::parse("2026-03-07T23:45:00Z");
const Time kNow = *rfc3339::parse("2026-03-20T00:00:00Z");

std::string at(Time t) {
    return time::format_rfc3339(t, time::Fraction::kNone, time::Offset::kPlusZero);
}

struct World {
    test::TempDir dir;
    std::optional<database::Connection> db;
    std::filesystem::path copy;
    std::filesystem::path queries;
    incidents::Incident incident;

    void exec(const std::string& sql) {
        if (!db->exec(sql)) std::abort();
    }

    World() {
        auto opened = database::open(dir / "data");
        if (!opened) std::abort();
        db.emplace(std::move(*opened));
        const Time window_start = kStart - std::chrono::minutes(30);
        exec("BEGIN");
        exec(
            "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
            "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
            "('r', NULL, 'cpu_percent', 'gt', 90, 1, 300, 1, 'c', 'u')");
        exec(
            "INSERT INTO runbooks (id, name, content_yaml, created_at, updated_at) VALUES "
            "('rb', 'Restart nginx', 'x', 'c', 'u')");
        const auto step = std::chrono::seconds(604800 / kPerSource);
        for (int s = 0; s < kServers; ++s) {
            const std::string id = fmt::format("srv{:02}", s);
            incident.server_ids.push_back(id);
            exec(
                fmt::format("INSERT INTO servers (id, name, host, username, created_at, "
                            "updated_at) VALUES ('{0}', '{0}', '{0}.example', 'ops', 'x', 'x')",
                            id));
            for (int i = 0; i < kPerSource; ++i) {
                const Time t = window_start + step * i + std::chrono::seconds(s);
                exec(fmt::format(
                    "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, "
                    "threshold, message, fired_at, acknowledged_at, count) VALUES "
                    "('a{0}-{1}', 'r', '{0}', 'cpu_percent', 97, 90, 'cpu at 97% on {0}', '{2}', "
                    "'{3}', 1)",
                    id, i, at(t), at(t + std::chrono::minutes(5))));
                exec(
                    fmt::format("INSERT INTO runbook_runs (id, runbook_id, server_id, "
                                "started_at, status) VALUES ('run{0}-{1}', 'rb', '{0}', '{2}', "
                                "'succeeded')",
                                id, i, at(t + std::chrono::minutes(7))));
                exec(
                    fmt::format("INSERT INTO audit_log (id, occurred_at, action, outcome, "
                                "server_id, target, detail, count) VALUES ('e{0}-{1}', '{2}', "
                                "'terminal.open', 'ok', '{0}', NULL, NULL, 1)",
                                id, i, at(t + std::chrono::minutes(9))));
            }
            for (int i = 0; i < kSamples; ++i) {
                // Busy for ten minutes of every six hours: the level changes now and then.
                const bool busy = (i % 720) < 20;
                exec(fmt::format(
                    "INSERT INTO health_history (server_id, sampled_at, cpu_percent, "
                    "mem_percent, swap_percent, load1, net_rx_rate, net_tx_rate, "
                    "max_disk_percent, failed_services) VALUES ('{}', '{}', {}, 40, "
                    "0, 0, 0, 0, 50, 0)",
                    id, at(window_start + std::chrono::seconds(30) * i), busy ? 97 : 20));
            }
        }
        exec("COMMIT");
        incident.id = "big";
        incident.title = "big";
        incident.status = "resolved";
        incident.severity = "high";
        incident.source = "manual";
        incident.started_at = incidents::stamp(kStart);
        incident.created_at = incident.updated_at = incidents::stamp(kStart);
        incident.mitigated_at = incident.resolved_at = incidents::stamp(kResolved);
        if (!incidents::save(*db, incident)) std::abort();
        copy = dir / "copy.db";
        exec(fmt::format("VACUUM INTO '{}'", copy.string()));
        write_queries();
    }

    // The statements the gathering runs, with their values in place.
    void write_queries() {
        const auto window = incidents::window_of(incident, kNow);
        const auto [lower, upper] = incidents::text_bounds(window.start, window.end);
        std::ofstream out(dir / "queries.sql");
        for (const auto& s : incident.server_ids) {
            out << fmt::format(
                "SELECT id, metric, message, fired_at, acknowledged_at, count, last_seen_at FROM "
                "operator_alerts WHERE server_id = '{0}' AND ((fired_at >= '{1}' AND fired_at < "
                "'{2}') OR (acknowledged_at >= '{1}' AND acknowledged_at < '{2}') OR "
                "(last_seen_at >= '{1}' AND last_seen_at < '{2}')) ORDER BY fired_at LIMIT 500;\n"
                "SELECT sampled_at, cpu_percent, mem_percent, max_disk_percent, failed_services "
                "FROM health_history WHERE server_id = '{0}' AND sampled_at < '{1}' ORDER BY "
                "sampled_at DESC LIMIT 1;\n"
                "SELECT sampled_at, cpu_percent, mem_percent, max_disk_percent, failed_services "
                "FROM health_history WHERE server_id = '{0}' AND sampled_at >= '{1}' AND "
                "sampled_at < '{2}' ORDER BY sampled_at;\n"
                "SELECT r.id, r.started_at, r.status, COALESCE(b.name, r.runbook_id) FROM "
                "runbook_runs r LEFT JOIN runbooks b ON b.id = r.runbook_id WHERE r.server_id = "
                "'{0}' AND r.started_at >= '{1}' AND r.started_at < '{2}' ORDER BY r.started_at "
                "LIMIT 500;\n"
                "SELECT id, occurred_at, action, outcome, target, detail, count FROM audit_log "
                "WHERE server_id = '{0}' AND occurred_at >= '{1}' AND occurred_at < '{2}' AND "
                "action IN ('service.action', 'remote.run', 'runbook.step', "
                "'runbook.schedule.run', 'runbook.alert_run', 'multi_host.run', 'file.upload', "
                "'file.delete', 'file.rename', 'file.copy', 'file.create', 'transfer.chmod', "
                "'terminal.open', 'host_key.replace', 'server.save', 'ai_control.command') ORDER "
                "BY occurred_at LIMIT 500;\n",
                s, lower, upper);
        }
        queries = dir / "queries.sql";
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void BM_BigIncidentDetail(benchmark::State& state) {
    auto& w = world();
    auto& c = *w.db;
    std::vector<double> first, second, sqlite, gather, order;
    std::size_t entries = 0;
    int n = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            switch ((k + n) % 3) {
                case 0: {
                    w.exec("DELETE FROM incident_events WHERE incident_id = 'big'");
                    auto t = Clock::now();
                    auto d = incidents::detail(c, "big", kNow);
                    first.push_back(ms_since(t));
                    if (!d || d->timeline.size() != incidents::kEventLimit) {
                        state.SkipWithError("the first build failed");
                        return;
                    }
                    entries = d->timeline.size();
                    t = Clock::now();
                    auto again = incidents::detail(c, "big", kNow);
                    second.push_back(ms_since(t));
                    if (!again || again->timeline != d->timeline) {
                        state.SkipWithError("the second build differs");
                        return;
                    }
                    break;
                }
                case 1: {
                    const auto t = Clock::now();
                    const auto r =
                        test::run_process({"/bin/sh", "-c",
                                           fmt::format("sqlite3 '{}' < '{}' > /dev/null",
                                                       w.copy.string(), w.queries.string())});
                    if (r.exit_code != 0) {
                        state.SkipWithError(("sqlite3 failed: " + r.err).c_str());
                        return;
                    }
                    sqlite.push_back(ms_since(t));
                    break;
                }
                default: {
                    const auto window = incidents::window_of(w.incident, kNow);
                    auto t = Clock::now();
                    for (const auto& s : w.incident.server_ids)
                        if (!incidents::window_events(c, s, window.start, window.end)) std::abort();
                    gather.push_back(ms_since(t));
                    auto stored = incidents::events(c, "big");
                    if (!stored) std::abort();
                    t = Clock::now();
                    benchmark::DoNotOptimize(incidents::timeline(*stored));
                    order.push_back(ms_since(t));
                }
            }
        }
        ++n;
    }
    const double f = median(first);
    state.counters["first_ms_median"] = f;
    state.counters["second_ms_median"] = median(second);
    state.counters["sqlite3_ms_median"] = median(sqlite);
    state.counters["ratio_first"] = f / std::max(1e-9, median(sqlite));
    state.counters["ratio_second"] = median(second) / std::max(1e-9, median(sqlite));
    state.counters["share_gather"] = median(gather) / std::max(1e-9, f);
    state.counters["share_order"] = median(order) / std::max(1e-9, f);
    state.counters["share_store_read"] =
        std::max(0.0, 1 - (median(gather) + median(order)) / std::max(1e-9, f));
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_BigIncidentDetail)->Iterations(5)->Unit(benchmark::kMillisecond);

// Every server linked to the organisation "org" as "ref-<id>".
class LinkedVaults : public incidents::SharedVaults {
  public:
    Result<std::vector<incidents::SharedVault>> shared_vaults(sqlite::Connection&) override {
        return std::vector<incidents::SharedVault>{};
    }
    Result<std::optional<incidents::SharedVault>> shared_vault_of(sqlite::Connection&,
                                                                  std::string_view) override {
        return std::nullopt;
    }
    Result<std::vector<std::pair<std::string, std::string>>> links_of(
        sqlite::Connection&, std::string_view server_id) override {
        return std::vector<std::pair<std::string, std::string>>{
            {"org", "ref-" + std::string(server_id)}};
    }
    Result<std::vector<std::pair<std::string, team_items::IncidentData>>> incident_items(
        sqlite::Connection&, const incidents::SharedVault&) override {
        return std::vector<std::pair<std::string, team_items::IncidentData>>{};
    }
    Result<bool> write_if_changed(sqlite::Connection&, const incidents::SharedVault&,
                                  std::string_view, const team_items::IncidentData&) override {
        return false;
    }
};

void BM_SharedSnapshotBudget(benchmark::State& state) {
    auto& w = world();
    auto& c = *w.db;
    static const auto copy = [&] {
        incidents::Incident shared = w.incident;
        shared.id = "shared";
        if (!incidents::save(c, shared)) std::abort();
        std::vector<incidents::IncidentEvent> events;
        const std::string filler(230, 'x');
        for (int i = 0; i < incidents::kEventLimit; ++i) {
            const Time t = kStart + std::chrono::seconds(97 * (i % 5000));
            const bool note = i % 4 == 0;
            auto e = note
                         ? incidents::local_event("note", t, fmt::format("note {} {}", i, filler))
                         : incidents::reference("alert", fmt::format("alert:{}", i), t,
                                                shared.server_ids[i % kServers], "a",
                                                fmt::format("cpu at 97% {} {}", i, filler), "fail");
            events.push_back(std::move(e));
        }
        if (!incidents::put_events(c, "shared", events)) std::abort();
        const auto path = w.dir / "shared.db";
        w.exec(fmt::format("VACUUM INTO '{}'", path.string()));
        return std::make_pair(shared, path);
    }();
    LinkedVaults vaults;
    std::string mapping;
    for (const auto& s : copy.first.server_ids)
        mapping += (mapping.empty() ? "" : ",") + s + "=ref-" + s;
    std::vector<double> ours;
    std::size_t kept = 0;
    for (auto _ : state) {
        const auto t = Clock::now();
        auto data = incidents::shared_snapshot(c, copy.first, vaults, "org");
        ours.push_back(ms_since(t));
        if (!data) {
            state.SkipWithError("the snapshot failed");
            return;
        }
        kept = data->events.size();
    }
    const auto py =
        test::run_process({"/usr/bin/python3", KLV_BENCH_SNAPSHOT_PY, copy.second.string(),
                           "shared", mapping, std::to_string(state.iterations())});
    std::istringstream in(py.out);
    std::size_t py_kept = 0;
    in >> py_kept;
    std::vector<double> theirs;
    for (double ms; in >> ms;)
        theirs.push_back(ms);
    if (py.exit_code != 0 || py_kept != kept) {
        state.SkipWithError(
            fmt::format("python kept {} of ours {}: {}", py_kept, kept, py.err).c_str());
        return;
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["python_ms_median"] = median(theirs);
    state.counters["ratio_python"] = median(ours) / std::max(1e-9, median(theirs));
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_SharedSnapshotBudget)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
