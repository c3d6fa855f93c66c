// Unattended runbook runs beside the programs an operator would use instead, in the same run,
// taking turns, on 16 saved servers over four loopback sshd instances (four profiles each) with
// one key and one known-hosts file:
// - two schedules of 8 targets each started together (run-now), a three-step runbook of `true`
//   steps, until both runs are final, beside GNU `parallel -j 8` running the same three
//   `ssh host true` in turn for each of the 16 hosts with the same key, known hosts and options
//   (target: at most 1.05×); a separate round measures, on the servers, the most targets that
//   executed at once (never above 8);
// - a scheduler pass over 1,000 enabled schedules of which none is due, beside the sqlite3
//   program running the same schedule query on a copy of the file (the program's start
//   included; target for the lock hold: at most 2.0×); the schedule read under the lock and the
//   whole pass are reported apart;
// - from a wake (what `runbook_schedule_set_enabled` does once its row is written) to the start
//   of the scheduler thread's next pass, median;
// - eight targets each printing 4 MiB on both streams: the growth of the peak resident size
//   (VmHWM after clear_refs; target: at most 96 MiB);
// - servers_list every 50 ms while two schedules of eight run, beside the same calls idle (target:
//   p99 within 1.5x, never more than 50 ms of waiting).
// Medians of at least seven rounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "busy_idle.hpp"
#include "loopback_peer.hpp"
#include "measure.hpp"
#include "policy/effective.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/schedule_rows.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/host.hpp"
#include "runbooks/scheduler/run.hpp"
#include "runbooks/scheduler/thread.hpp"
#include "store/database.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;
using bench::vm_hwm_kib;

// A host that is never locked, takes the workspace's own policy, and notes when a pass asks it
// the lock question (the first thing a pass does).
class BenchHost final : public runbook_scheduler::SchedulerHost {
  public:
    bool is_locked() override {
        std::lock_guard lock(mutex_);
        if (!asked_) asked_ = Clock::now();
        cv_.notify_all();
        return false;
    }
    std::expected<policy::EffectivePolicy, DomainError> gate(sqlite::Connection& c) override {
        return policy::current(c);
    }
    void changed() override {}
    void notify(const runbook_scheduler::ScheduleNotice&) override {}

    void forget_question() {
        std::lock_guard lock(mutex_);
        asked_.reset();
    }
    // When a pass first asked after forget_question(), waiting up to `limit` for it.
    std::optional<Clock::time_point> asked_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return asked_.has_value(); });
        return asked_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> asked_;
};

struct World {
    bench::OneKeyFleet& fleet = bench::one_key_fleet(4);
    const test::TempDir& home = fleet.home;
    std::vector<models::Server> servers;
    std::shared_ptr<AppState> state;
    BenchHost host;

    World() {
        for (std::size_t i = 0; i < fleet.sshds.size(); ++i) {
            const auto& s = *fleet.sshds[i];
            for (std::size_t k = 0; k < 4; ++k) {
                models::Server server;
                server.id = "s" + std::to_string(i * 4 + k);
                server.host = "127.0.0.1";
                server.port = s.port();
                server.username = s.user();
                server.private_key_path = fleet.key;
                servers.push_back(server);
            }
        }
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                 return {};
             },
             .key_files = {}});
        std::filesystem::create_directories(home / "data");
        auto connection = database::open(home / "data");
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), true);
        state->app_lock.status()->locked = false;
        auto db = state->db.lock();
        for (const auto& s : servers) {
            auto st = db->prepare(
                "INSERT INTO servers (id, name, host, port, username, private_key_path, "
                "created_at, updated_at) VALUES (?1, ?1, '127.0.0.1', CAST(?2 AS INTEGER), ?3, ?4, "
                "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            if (!st || !st->bind(1, s.id) || !st->bind(2, std::to_string(s.port)) ||
                !st->bind(3, s.username) || !st->bind(4, s.private_key_path.value_or("")) ||
                !st->run())
                std::abort();
        }
    }

    void save_runbook(const std::string& id, const std::string& yaml) {
        auto db = state->db.lock();
        auto q = db->prepare(
            "INSERT OR REPLACE INTO runbooks (id, name, description, content_yaml, builtin, "
            "created_at, updated_at) VALUES (?1, ?1, '', ?2, 0, ?3, ?3)");
        if (!q || !q->bind(1, id) || !q->bind(2, yaml) ||
            !q->bind(3, std::string("2026-01-01T00:00:00Z")) || !q->run())
            std::abort();
    }

    // A reviewed, enabled schedule of the runbook on servers [first, first + count).
    runbook_schedules::RunbookSchedule schedule(const std::string& id, const std::string& runbook,
                                                std::size_t first, std::size_t count,
                                                std::optional<std::string> next_run_at = {}) {
        runbook_schedules::RunbookSchedule s;
        s.id = id;
        s.runbook_id = runbook;
        for (std::size_t i = first; i < first + count; ++i)
            s.server_ids.push_back(servers[i].id);
        s.cron = "0 2 * * *";
        s.enabled = true;
        s.next_run_at = std::move(next_run_at);
        s.created_at = s.updated_at = "2026-01-01T00:00:00Z";
        auto db = state->db.lock();
        auto preview =
            runbooks::preview_pinned(*db, s.runbook_id, s.runbook_version_id, s.variables);
        if (!preview) std::abort();
        s.plan_hash = runbook_schedules::plan_hash(*preview);
        if (!runbook_schedules::upsert(*db, s)) std::abort();
        return s;
    }

    runbook_scheduler::PreparedRun prepare(const runbook_schedules::RunbookSchedule& s) {
        auto db = state->db.lock();
        auto run =
            runbook_scheduler::prepare(host, *db, s, "run_now", std::chrono::system_clock::now());
        if (!run) std::abort();
        return std::move(*run);
    }

    // Both schedules' runs carried out together; true when both succeeded.
    bool run_together(const runbook_schedules::RunbookSchedule& a,
                      const runbook_schedules::RunbookSchedule& b) {
        auto ra = prepare(a);
        auto rb = prepare(b);
        auto first = std::async(std::launch::async, [&] {
            return runbook_scheduler::execute(host, state->db, std::move(ra));
        });
        auto second = std::async(std::launch::async, [&] {
            return runbook_scheduler::execute(host, state->db, std::move(rb));
        });
        const bool ok = first.get() == "success";
        return second.get() == "success" && ok;
    }

    std::vector<std::string> ssh_options() const { return fleet.ssh_options(); }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void BM_TwoSchedulesOfEightBesideParallel(benchmark::State& state) {
    auto& w = world();
    w.save_runbook("trues",
                   "name: Trues\nsteps:\n  - {name: a, command: 'true'}\n"
                   "  - {name: b, command: 'true'}\n  - {name: c, command: 'true'}\n");
    const auto a = w.schedule("two-a", "trues", 0, 8);
    const auto b = w.schedule("two-b", "trues", 8, 8);
    // GNU parallel: for each host, the three ssh calls in turn.
    std::string ssh = "ssh";
    for (const auto& o : w.ssh_options())
        ssh += " '" + o + "'";
    const std::string user = w.servers.front().username;
    std::vector<std::string> gnu = {"/usr/bin/parallel", "-j", "8",
                                    ssh + " -p {} " + user + "@127.0.0.1 true && " + ssh +
                                        " -p {} " + user + "@127.0.0.1 true && " + ssh + " -p {} " +
                                        user + "@127.0.0.1 true",
                                    ":::"};
    for (const auto& s : w.servers)
        gnu.push_back(std::to_string(s.port));
    std::vector<double> ours, parallel;
    for (auto _ : state) {
        auto t = Clock::now();
        if (!w.run_together(a, b)) {
            state.SkipWithError("a scheduled run did not succeed");
            return;
        }
        ours.push_back(ms_since(t));
        t = Clock::now();
        auto p = test::run_process(gnu);
        parallel.push_back(ms_since(t));
        if (p.exit_code != 0) {
            state.SkipWithError(("parallel failed: " + p.err).c_str());
            return;
        }
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["parallel_ms_median"] = median(parallel);
    state.counters["ratio"] = median(ours) / median(parallel);

    // The most targets executing at once, as the servers saw it: each target's one step marks
    // its start and end in a shared file and holds on long enough for the others to start.
    const auto log = w.home / "overlap";
    std::filesystem::remove(log);
    w.save_runbook("marks", "name: Marks\nsteps:\n  - {name: m, command: 'echo s >> " +
                                log.string() + "; sleep 0.3; echo e >> " + log.string() + "'}\n");
    const auto ma = w.schedule("mark-a", "marks", 0, 8);
    const auto mb = w.schedule("mark-b", "marks", 8, 8);
    if (!w.run_together(ma, mb)) {
        state.SkipWithError("the overlap run did not succeed");
        return;
    }
    std::ifstream in(log);
    int now = 0, most = 0;
    for (std::string line; std::getline(in, line);) {
        now += line == "s" ? 1 : -1;
        most = std::max(most, now);
    }
    state.counters["most_at_once"] = most;
}
BENCHMARK(BM_TwoSchedulesOfEightBesideParallel)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PassOverThousandSchedulesNoneDue(benchmark::State& state) {
    auto& w = world();
    w.save_runbook("idle", "name: Idle\nsteps:\n  - {name: a, command: 'true'}\n");
    {
        // Nothing is due: every schedule is read and kept.
        auto first = w.schedule("idle-0", "idle", 0, 2, "2027-12-01T02:00:00Z");
        auto db = w.state->db.lock();
        for (int i = 1; i < 1000; ++i) {
            first.id = "idle-" + std::to_string(i);
            if (!runbook_schedules::upsert(*db, first)) std::abort();
        }
    }
    // The first pass puts every next run at its cron time; the passes measured change nothing.
    runbook_scheduler::Claims claims;
    (void)runbook_scheduler::pass(w.host, claims, w.state->db, klv::clock::system());
    const auto copy = w.home / "copy.db";
    {
        auto db = w.state->db.lock();
        std::filesystem::remove(copy);
        if (!db->exec("VACUUM INTO '" + copy.string() + "'")) std::abort();
    }
    // The schedule read of a pass, as the program runs it on the copy.
    const std::vector<std::string> sqlite3 = {
        "/usr/bin/sqlite3", copy.string(),
        "SELECT s.*, COALESCE(r.name, '') AS runbook_name, v.number AS runbook_version, "
        "(SELECT MAX(number) FROM runbook_versions l WHERE l.runbook_id = s.runbook_id) AS "
        "latest_version FROM runbook_schedules s LEFT JOIN runbooks r ON r.id = s.runbook_id "
        "LEFT JOIN runbook_versions v ON v.id = s.runbook_version_id WHERE s.enabled = 1"};
    std::vector<double> read, whole, program;
    for (auto _ : state) {
        auto t = Clock::now();
        {
            auto db = w.state->db.lock();
            auto enabled = runbook_schedules::enabled(*db);
            if (!enabled || enabled->size() < 1000) {
                state.SkipWithError("the schedules were not read");
                return;
            }
        }
        read.push_back(ms_since(t));
        t = Clock::now();
        auto pass = runbook_scheduler::pass(w.host, claims, w.state->db, klv::clock::system());
        whole.push_back(ms_since(t));
        if (!pass.runs.empty()) {
            state.SkipWithError("a schedule was due");
            return;
        }
        t = Clock::now();
        auto p = test::run_process(sqlite3);
        program.push_back(ms_since(t));
        if (p.exit_code != 0) {
            state.SkipWithError(("sqlite3 failed: " + p.err).c_str());
            return;
        }
    }
    state.counters["read_ms_median"] = median(read);
    state.counters["pass_ms_median"] = median(whole);
    state.counters["sqlite3_ms_median"] = median(program);
    state.counters["ratio_read"] = median(read) / median(program);
}
BENCHMARK(BM_PassOverThousandSchedulesNoneDue)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WakeToNextPass(benchmark::State& state) {
    auto& w = world();
    auto host = std::shared_ptr<runbook_scheduler::SchedulerHost>(&w.host, [](auto*) {});
    runbook_scheduler::testing::reset_stop();
    auto claims = std::make_shared<runbook_scheduler::Claims>();
    if (!runbook_scheduler::spawn({.host = host, .state = w.state, .claims = claims})) {
        state.SkipWithError("the scheduler thread did not start");
        return;
    }
    // Its first pass.
    if (!w.host.asked_within(30s)) {
        state.SkipWithError("the scheduler made no first pass");
        return;
    }
    std::vector<double> waits;
    for (auto _ : state) {
        // Long enough for the pass that the last wake started to be over.
        std::this_thread::sleep_for(200ms);
        w.host.forget_question();
        const auto t = Clock::now();
        claims->wake();
        auto asked = w.host.asked_within(10s);
        if (!asked) {
            state.SkipWithError("no pass followed the wake");
            break;
        }
        waits.push_back(std::chrono::duration<double, std::milli>(*asked - t).count());
    }
    runbook_scheduler::stop();
    state.counters["wake_to_pass_ms_median"] = median(waits);
}
BENCHMARK(BM_WakeToNextPass)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EightTargetsOfLargeOutputPeak(benchmark::State& state) {
    auto& w = world();
    w.save_runbook("large",
                   "name: Large\nsteps:\n  - {name: a, command: \"head -c 4194304 "
                   "/dev/zero | tr '\\\\0' a; head -c 4194304 /dev/zero | tr '\\\\0' b "
                   ">&2\"}\n");
    const auto s = w.schedule("large", "large", 0, 8);
    long growth = 0;
    for (auto _ : state) {
        auto run = w.prepare(s);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = vm_hwm_kib();
        const auto status = runbook_scheduler::execute(w.host, w.state->db, std::move(run));
        growth = std::max(growth, vm_hwm_kib() - before);
        if (status != "success") {
            state.SkipWithError(("the large run ended " + status).c_str());
            return;
        }
    }
    state.counters["peak_growth_mib"] = static_cast<double>(growth) / 1024;
}
BENCHMARK(BM_EightTargetsOfLargeOutputPeak)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// servers_list every 50 ms while two schedules of eight run together, on the 16 servers and 500
// more that only the list reads, beside the same calls with nothing running
// (bench/busy_idle.hpp).
void BM_SchedulesLockAndServersList(benchmark::State& state) {
    auto& w = world();
    {
        auto db = w.state->db.lock();
        if (!db->exec("INSERT OR IGNORE INTO servers (id, name, host, port, username, created_at, "
                      "updated_at) SELECT 'listed-' || n, 'listed-' || n, 'listed-' || n || "
                      "'.internal', 22, 'ops', '2026-01-01T00:00:00+00:00', "
                      "'2026-01-01T00:00:00+00:00' FROM (WITH RECURSIVE k(n) AS (SELECT 1 UNION "
                      "ALL SELECT n + 1 FROM k WHERE n < 500) SELECT n FROM k)"))
            std::abort();
    }
    w.save_runbook("busy",
                   "name: Busy\nsteps:\n  - {name: a, command: 'true'}\n"
                   "  - {name: b, command: 'true'}\n  - {name: c, command: 'true'}\n");
    const auto a = w.schedule("busy-a", "busy", 0, 8);
    const auto b = w.schedule("busy-b", "busy", 8, 8);
    bench::BusyIdle lists;
    for (auto _ : state)
        lists.run(w.state->db, std::chrono::seconds(1), [&] {
            if (!w.run_together(a, b)) std::abort();
        });
    lists.report(state);
}
BENCHMARK(BM_SchedulesLockAndServersList)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
