// The background health monitor and the operator dashboard beside the programs an operator would
// use instead, in the same run, taking turns:
// - one server pass over 500 monitored servers (25 loopback sshd instances, 20 profiles each, one
//   key, one known-hosts file), all due, through AppHost and record_health into a SQLite file,
//   beside `parallel-ssh -p 6 -I` feeding the same light probe script to `/bin/sh -s` on the same
//   500 hosts with the same options (target: at most 1.05x); the same pass with 100 of the 500 on
//   closed ports, beside parallel-ssh on the same mix;
// - servers_list every 50 ms during the 500-server pass beside the same calls idle (target: p99
//   within 1.5x, never more than 50 ms of waiting);
// - a pass with 500 tracked servers and nothing due (target: under 2 ms);
// - health_monitor_status with 500 hosts (target: under 1 ms);
// - the growth of the process's peak resident size over the 500-server pass (VmHWM after
//   clear_refs; target: at most 64 MiB);
// - operator_dashboard_summary's read over 500 servers of 2,880 samples each, 10,000 alerts,
//   1,000 runbook runs, 1,000 multi-host runs and 200 tunnels, beside the sqlite3 program running
//   the same queries on a copy of the file (targets: at most 1.0x, median under 50 ms);
// - the health-check pass of 120 due local checks (TCP and HTTP on loopback) beside GNU
//   `parallel -j 6` running `nc -z` and `curl` for the same targets (target: at most 1.0x).
// Each probe is a full ssh login, so the first pass of each world (every server's first probe is
// the heavy one) is a warm-up that is not counted; the counted passes send the light script.
// Medians of at least five iterations.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/state_registry.hpp"
#include "base/clock.hpp"
#include "busy_idle.hpp"
#include "loopback_peer.hpp"
#include "measure.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/health/checks/health_checks.hpp"
#include "operations/health/collector/health_probe.hpp"
#include "operations/health/health_state.hpp"
#include "operations/health/monitor/dashboard.hpp"
#include "operations/health/monitor/monitor.hpp"
#include "store/database.hpp"
#include "store/settings/settings_store.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace klv;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;
using bench::vm_hwm_kib;

constexpr int kSshds = 25;
constexpr int kProfiles = 20;
constexpr int kServers = kSshds * kProfiles;
constexpr int kClosed = 100;

void exec(database::Connection& db, const std::string& sql) {
    if (auto s = db.exec(sql); !s) throw std::runtime_error(sql + ": " + s.error().display());
}

// The loopback servers every world shares, with the one key they all trust and the known-hosts
// file that trusts each of them, and the applications' folders under their home.
struct Servers {
    bench::OneKeyFleet& fleet = bench::one_key_fleet(kSshds);
    const std::vector<std::unique_ptr<test::Sshd>>& sshds = fleet.sshds;
    const std::string& key = fleet.key;
    test::ScopedEnv env;

    Servers() {
        const auto& home = fleet.home;
        env.set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CONFIG_HOME", (home / "config").string())
            .set("XDG_RUNTIME_DIR", (home / "run").string());
        fs::create_directories(home / "run");
        fs::create_directories(home / ".ssh");
    }

    std::string options() const {
        std::string out;
        for (const auto& o : fleet.ssh_options())
            out += (out.empty() ? "" : " ") + o;
        return out;
    }
};

// Function-local statics, so that the servers, their folders and the peers end with the process.
Servers& servers() {
    static Servers s;
    return s;
}

// One workspace: its own database file with the servers saved and the monitor switched on
// (a host-unreachable rule over every server), its registry and AppHost, and parallel-ssh's
// hosts file naming the same endpoints.
struct Workspace {
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    std::unique_ptr<health_monitor::AppHost> host;
    fs::path hosts_file;

    explicit Workspace(int closed) {
        auto& w = servers();
        auto c = database::open(dir.path());
        if (!c) throw std::runtime_error(c.error().display());
        state = std::make_shared<AppState>(std::move(*c), true);
        state->app_lock.status()->locked = false;
        registry.manage(state);
        registry.manage(std::make_shared<HealthState>());
        host = std::make_unique<health_monitor::AppHost>(registry, *state, clock::system());
        hosts_file = dir / "hosts";
        std::ofstream hosts(hosts_file);
        auto db = state->db.lock();
        exec(*db, "BEGIN");
        for (int i = 0; i < kServers; ++i) {
            // The last `closed` servers point at ports nothing listens on.
            const bool shut = i >= kServers - closed;
            const auto& s = *w.sshds[static_cast<std::size_t>(i / kProfiles)];
            const std::uint16_t port = shut ? test::free_port() : s.port();
            exec(*db, fmt::format("INSERT INTO servers (id, name, host, port, username, "
                                  "private_key_path, created_at, updated_at) VALUES ('s{0}', "
                                  "'s{0}', '127.0.0.1', {1}, '{2}', '{3}', "
                                  "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
                                  i, port, s.user(), w.key));
            hosts << s.user() << "@127.0.0.1:" << port << "\n";
        }
        exec(*db, "COMMIT");
        auto settings = database::load_settings(*db).value_or(settings::AppSettings{});
        settings.background_health_enabled = true;
        if (auto s = database::save_settings(*db, settings); !s)
            throw std::runtime_error(s.error().display());
        operations::alerts::AlertRuleInput in;
        in.metric = "host_unreachable";
        in.comparison = "gte";
        in.threshold = 3;
        in.consecutive_samples = 1;
        in.cooldown_seconds = 3600;
        in.enabled = true;
        if (auto r = operations::alerts::save_alert_rule(*db, in, clock::system().wall_now()); !r)
            throw std::runtime_error(r.error().display());
    }

    // A pass with every server due, as after the Tracker's start.
    void full_pass() {
        health_monitor::testing::reset();
        (void)health_monitor::pass(*host, clock::system().now());
    }
};

Workspace& open_world() {
    static Workspace w(0);
    static const bool warm = (w.full_pass(), true);  // the heavy first probes
    (void)warm;
    return w;
}

Workspace& mixed_world() {
    static Workspace w(kClosed);
    static const bool warm = (w.full_pass(), true);
    (void)warm;
    return w;
}

std::vector<std::string> pssh(const Workspace& w) {
    return {"/usr/bin/parallel-ssh",
            "-p",
            "6",
            "-I",
            "-t",
            "45",
            "-h",
            w.hosts_file.string(),
            "-x",
            servers().options(),
            "/bin/sh",
            "-s"};
}

void server_pass_beside_pssh(benchmark::State& state, Workspace& w, bool all_open) {
    const std::string script = health_collector::probe_script(
        false, service_inventory::Markers("5f3c0d9e8b7a69584736251403f2e1d0"));
    std::vector<double> ours, theirs;
    long growth = 0;
    std::size_t ok = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = vm_hwm_kib();
        auto t = Clock::now();
        w.full_pass();
        ours.push_back(ms_since(t));
        growth = std::max(growth, vm_hwm_kib() - before);
        ok = 0;
        for (const auto& h : health_monitor::status(clock::system()).hosts)
            if (h.state == health_monitor::TrackState::ok) ++ok;
        if (ok != static_cast<std::size_t>(kServers - (all_open ? 0 : kClosed))) {
            state.SkipWithError(fmt::format("{} servers answered the monitor", ok).c_str());
            return;
        }
        t = Clock::now();
        auto p = test::run_process(pssh(w), {.stdin_data = script, .timeout_seconds = 600});
        theirs.push_back(ms_since(t));
        // parallel-ssh exits 4 when some host could not be reached.
        if (p.exit_code != (all_open ? 0 : 4)) {
            state.SkipWithError(("parallel-ssh failed: " + p.out + p.err).c_str());
            return;
        }
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["pssh_ms_median"] = median(theirs);
    state.counters["ratio_pssh"] = median(ours) / median(theirs);
    state.counters["peak_growth_mib"] = static_cast<double>(growth) / 1024;
    state.counters["servers_ok"] = static_cast<double>(ok);
}

void BM_ServerPassBesidePssh(benchmark::State& state) {
    server_pass_beside_pssh(state, open_world(), true);
}
BENCHMARK(BM_ServerPassBesidePssh)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerPassWithClosedPortsBesidePssh(benchmark::State& state) {
    server_pass_beside_pssh(state, mixed_world(), false);
}
BENCHMARK(BM_ServerPassWithClosedPortsBesidePssh)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Right after a full pass every server's next check is an interval away.
// servers_list every 50 ms while the monitor's pass over the 500 servers runs, beside the same
// calls with nothing running (bench/busy_idle.hpp).
void BM_ServerPassLockAndServersList(benchmark::State& state) {
    auto& w = open_world();
    bench::BusyIdle lists;
    for (auto _ : state)
        lists.run(w.state->db, std::chrono::seconds(2), [&] { w.full_pass(); });
    lists.report(state);
}
BENCHMARK(BM_ServerPassLockAndServersList)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IdlePass(benchmark::State& state) {
    auto& w = open_world();
    w.full_pass();
    std::vector<double> times;
    for (auto _ : state) {
        const auto t = Clock::now();
        benchmark::DoNotOptimize(health_monitor::pass(*w.host, clock::system().now()));
        times.push_back(ms_since(t));
    }
    if (health_monitor::status(clock::system()).hosts.size() != kServers)
        state.SkipWithError("the servers are not tracked");
    state.counters["ms_median"] = median(times);
}
BENCHMARK(BM_IdlePass)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MonitorStatus(benchmark::State& state) {
    (void)open_world();
    std::vector<double> times;
    std::size_t hosts = 0;
    for (auto _ : state) {
        const auto t = Clock::now();
        auto s = health_monitor::status(clock::system());
        times.push_back(ms_since(t));
        hosts = s.hosts.size();
        benchmark::DoNotOptimize(s);
    }
    if (hosts != kServers) state.SkipWithError("the status did not name every server");
    state.counters["ms_median"] = median(times);
}
BENCHMARK(BM_MonitorStatus)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The health-check pass alone: 120 due checks (60 TCP connects to the sshd ports, 60 HTTP GETs
// of a python3 http.server on loopback) on six servers, beside GNU parallel -j 6 running nc -z
// and curl for the same targets. Each iteration first forgets the results so that all are due.
struct ChecksWorld {
    Workspace workspace{0};
    test::TempDir site;
    std::uint16_t http_port = test::free_port();
    pid_t http = -1;
    std::string commands;  // GNU parallel's input, one command a line

    ChecksWorld() {
        auto& w = servers();
        test::write_file(site / "index.html", "ok\n", 0644);
        http = ::fork();
        if (http == 0) {
            // The server ends with the benchmark, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1",
                    "--directory", site.path().c_str(), std::to_string(http_port).c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string url = fmt::format("http://127.0.0.1:{}/index.html", http_port);
        while (test::run_process({"/usr/bin/curl", "-sf", "-o", "/dev/null", url}).exit_code != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto db = workspace.state->db.lock();
        for (int i = 0; i < 120; ++i) {
            health_checks::HealthCheckInput in;
            in.server_id = fmt::format("s{}", i / 20);
            in.name = fmt::format("check {}", i);
            if (i % 2 == 0) {
                const auto port = w.sshds[static_cast<std::size_t>(i / 2 % kSshds)]->port();
                in.spec = health_checks::TcpSpec{"127.0.0.1", port};
                commands += fmt::format("nc -z 127.0.0.1 {}\n", port);
            } else {
                in.spec = health_checks::HttpSpec{health_checks::HttpMethod::get, url, 200,
                                                  std::nullopt, 10};
                commands += "curl -sf -o /dev/null " + url + "\n";
            }
            if (auto c = health_checks::insert(*db, in, std::chrono::system_clock::now()); !c)
                throw std::runtime_error(c.error().display());
        }
    }
    ~ChecksWorld() {
        ::kill(http, SIGTERM);
        ::waitpid(http, nullptr, 0);
    }
};

void BM_HealthCheckPassBesideParallel(benchmark::State& state) {
    static ChecksWorld checks;
    auto* w = &checks;
    health_monitor::testing::reset();
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        {
            auto db = w->workspace.state->db.lock();
            exec(*db, "DELETE FROM health_check_results");
        }
        std::vector<health_monitor::AlertGroup> groups;
        auto t = Clock::now();
        const bool any = health_monitor::run_checks(*w->workspace.host, 0, groups);
        ours.push_back(ms_since(t));
        const auto passed =
            w->workspace.state->db.lock()
                ->query_int64("SELECT COUNT(*) FROM health_check_results WHERE ok = 1")
                .value_or(-1);
        if (!any || passed != 120) {
            state.SkipWithError(fmt::format("{} of 120 checks passed", passed).c_str());
            return;
        }
        t = Clock::now();
        auto p = test::run_process({"/usr/bin/parallel", "-j", "6"}, {.stdin_data = w->commands});
        theirs.push_back(ms_since(t));
        if (p.exit_code != 0) {
            state.SkipWithError(("GNU parallel failed: " + p.err).c_str());
            return;
        }
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["parallel_ms_median"] = median(theirs);
    state.counters["ratio_parallel"] = median(ours) / median(theirs);
}
BENCHMARK(BM_HealthCheckPassBesideParallel)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The dashboard's file: 500 servers of 2,880 samples (a day at 30 s, the newest a minute old),
// 10,000 alerts of which every other one is unacknowledged, 1,000 runbook runs, 1,000 multi-host
// runs and 200 tunnels.
struct DashboardFile {
    test::TempDir dir;
    database::Connection db;
    fs::path copy;

    DashboardFile() {
        auto c = database::open(dir.path());
        if (!c) throw std::runtime_error(c.error().display());
        db = std::move(*c);
        exec(db, "BEGIN");
        exec(db,
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
             "INSERT INTO servers (id, name, host, username, group_name, created_at, updated_at) "
             "SELECT 's' || i, 'server-' || i, '10.0.' || (i / 256) || '.' || (i % 256), 'ops', "
             "CASE WHEN i % 3 = 0 THEN NULL ELSE 'group-' || (i % 7) END, "
             "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM n");
        exec(db,
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2879) "
             "INSERT INTO health_history (server_id, sampled_at, cpu_percent, mem_percent, "
             "swap_percent, load1, net_rx_rate, net_tx_rate, max_disk_percent, failed_services) "
             "SELECT s.id, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (60 + n.i * 30) || "
             "' seconds'), (n.i * 7 + s.rowid) % 100, (n.i * 3 + s.rowid) % 100, 1, 0.5, 100, "
             "200, (s.rowid * 11) % 100, s.rowid % 13 = 0 FROM servers s, n");
        exec(db,
             "INSERT INTO alert_rules (id, metric, comparison, threshold, consecutive_samples, "
             "cooldown_seconds, enabled, created_at, updated_at) VALUES ('r1', 'cpu_percent', "
             "'gte', 90, 1, 60, 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        exec(db,
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
             "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, "
             "message, fired_at, acknowledged_at) SELECT 'a' || i, 'r1', 's' || (i % 500), "
             "'cpu_percent', 95, 90, 'cpu at 95%', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', "
             "'-' || i || ' minutes'), CASE WHEN i % 2 = 0 THEN NULL ELSE "
             "'2026-01-01T00:00:00+00:00' END FROM n");
        exec(db,
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
             "INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, ended_at, status) "
             "SELECT 'rr' || i, 'rb' || (i % 20), 's' || (i % 500), "
             "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' hours'), NULL, "
             "'success' FROM n");
        exec(db,
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
             "INSERT INTO multi_host_runs (id, command, status, started_at, ended_at, "
             "results_json) SELECT 'mh' || i, 'uname -n', 'success', "
             "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' hours'), "
             "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' hours'), '[]' FROM n");
        exec(db,
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
             "INSERT INTO tunnels (id, server_id, type, local_host, local_port, remote_host, "
             "remote_port, status, created_at) SELECT 't' || i, 's' || (i % 500), 'local', "
             "'127.0.0.1', 20000 + i, '127.0.0.1', 80, CASE i % 3 WHEN 0 THEN 'active' WHEN 1 "
             "THEN 'failed' ELSE 'stopped' END, '2026-01-01T00:00:00+00:00' FROM n");
        exec(db, "COMMIT");
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        copy = dir / "copy.db";
        fs::copy_file(dir / "kelvantrim.db", copy);
    }
};

// What the summary asks of the file, as the sqlite3 program runs it.
constexpr const char* kDashboardQueries =
    "SELECT s.id, s.name, s.environment, h.sampled_at, h.cpu_percent, h.mem_percent,"
    " h.max_disk_percent, h.failed_services,"
    " (SELECT COUNT(*) FROM operator_alerts a WHERE a.server_id = s.id AND a.acknowledged_at IS "
    "NULL), s.group_name FROM servers s LEFT JOIN health_history h ON h.id = ("
    " SELECT h2.id FROM health_history h2 WHERE h2.server_id = s.id ORDER BY h2.sampled_at DESC"
    " LIMIT 1) ORDER BY s.group_name IS NULL, s.group_name, s.name COLLATE NOCASE;\n"
    "SELECT COUNT(*) FROM operator_alerts WHERE acknowledged_at IS NULL;\n"
    "SELECT id,rule_id,server_id,metric,value,threshold,message,fired_at,acknowledged_at,count,"
    "last_seen_at,group_id,maintenance_window_id FROM operator_alerts ORDER BY "
    "COALESCE(last_seen_at, fired_at) DESC, rowid DESC LIMIT 20;\n"
    "SELECT id, runbook_id, server_id, started_at, ended_at, status, trigger FROM runbook_runs "
    "ORDER BY started_at DESC LIMIT 12;\n"
    "SELECT id, command, status, started_at, ended_at, host_count, success_count FROM "
    "multi_host_runs ORDER BY started_at DESC LIMIT 12;\n"
    "SELECT * FROM tunnels ORDER BY sort_order, created_at DESC;\n";

void BM_DashboardSummaryBesideSqlite3(benchmark::State& state) {
    static DashboardFile dashboard_file;
    auto* file = &dashboard_file;
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        auto t = Clock::now();
        auto summary = dashboard::summary_at(file->db, std::chrono::system_clock::now());
        ours.push_back(ms_since(t));
        if (!summary || summary->servers_total != kServers || summary->active_tunnels == 0 ||
            summary->unacknowledged_alerts != 5000 || summary->healthy == 0) {
            state.SkipWithError(summary ? "the summary read wrong counts"
                                        : summary.error().display().c_str());
            return;
        }
        t = Clock::now();
        auto q = test::run_process({"/usr/bin/sqlite3", file->copy.string()},
                                   {.stdin_data = kDashboardQueries});
        theirs.push_back(ms_since(t));
        if (q.exit_code != 0 || !q.err.empty()) {
            state.SkipWithError(("sqlite3 failed: " + q.err).c_str());
            return;
        }
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["sqlite3_ms_median"] = median(theirs);
    state.counters["ratio_sqlite3"] = median(ours) / median(theirs);
}
BENCHMARK(BM_DashboardSummaryBesideSqlite3)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
