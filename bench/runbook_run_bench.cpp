// Runbook steps and their gates, against a loopback sshd with the same key, known hosts and
// options on both sides, the runs interleaved within each iteration:
// - BM_StepOverhead: runbook_execute_saved_step through the dispatcher for a one-step runbook
//   `true`, beside plain `ssh ... host true` and the launcher alone (run_remote_with of `true`).
//   Targets: the step at most 1.2x plain ssh and at most 30 ms more.
// - BM_SecretStepOverhead: the same for a step that holds a runbook secret (sent on standard
//   input) beside `ssh ... host sh -s` fed the same text.
// - BM_PreviewLarge: runbook_preview_saved of a generated 256 KiB runbook (800 steps) beside
//   validate_yaml of the same text (target: at most 2x) and the preview's heap growth (target:
//   under 32 MiB).
// - BM_PlanHash: for_purpose, to_bytes and hash of that preview beside Python's json.dumps and
//   hashlib.sha256 of the same plan, timed inside Python (target: at most 1.0x).
// - BM_GateOverTenThousandRows: the gate with 10,000 cached approvals of other plans (target:
//   under 1 ms), and whether the query uses idx_runbook_approvals_plan.
// Iterations: KLV_BENCH_RUNS (default 25). Medians in milliseconds.
//
// One run (release build, 15 cores under a load average of 5.5, a loopback sshd whose logins
// take about 380 ms on this machine):
//   step 379.9 ms, plain ssh 384.5 ms, launcher alone 384.5 ms: 0.99x, -4.5 ms
//   secret step 378.7 ms, ssh ... sh -s fed the same text 372.9 ms: 1.02x, +5.8 ms
//   preview of 262 KB (800 steps) 93.4 ms, validate_yaml 69.9 ms: 1.34x, heap growth 5.1 MiB
//   plan of that preview written and hashed 3.0 ms, Python 3.9 ms: 0.76x
//   gate over 10,000 rows of other plans 0.022 ms, idx_runbook_approvals_plan used
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "live_heap.hpp"
#include "loopback_peer.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "runbooks/execution/approval_plan.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/validation.hpp"
#include "ssh/remote_run.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/redaction/redaction.hpp"

namespace {

using namespace klv;
using nlohmann::json;

constexpr const char* kRevision = "2026-02-01T10:00:00+00:00";

// One application world: the database, the dispatcher over the runbook commands, the peer.
struct World {
    test::TempDir dir;
    test::TempDir store;
    test::Sshd sshd;
    models::Server server;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2};
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    vault::platform::ScopedMemoryKeyring keyring;

    World() {
        bench::trust_peers(store.path(), {&sshd});
        server = bench::profile_of(sshd, "web-1");
        auto c = database::open(dir.path());
        if (!c) std::abort();
        state = std::make_shared<AppState>(std::move(*c), false);
        state->app_lock.status()->locked = false;
        registry.manage(state);
        dispatch::CommandTable table;
        runbook_commands::register_commands(table);
        dispatcher = std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime);
        auto db = state->db.lock();
        auto q = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, private_key_path, created_at, "
            "updated_at) VALUES ('web-1', 'web-1', ?1, CAST(?2 AS INTEGER), ?3, ?4, 'x', 'x')");
        (void)q->bind(1, server.host);
        (void)q->bind(2, std::to_string(server.port));
        (void)q->bind(3, server.username);
        (void)q->bind(4, *server.private_key_path);
        (void)q->run();
        (void)vault::platform::set_secret("runbook-secret::pw", "bench-s3cret");
    }

    void save(const std::string& id, const std::string& yaml) {
        auto db = state->db.lock();
        auto q = db->prepare(
            "INSERT OR REPLACE INTO runbooks (id, name, description, content_yaml, builtin, "
            "created_at, updated_at) VALUES (?1, ?1, '', ?2, 0, ?3, ?3)");
        (void)q->bind(1, id);
        (void)q->bind(2, yaml);
        (void)q->bind(3, std::string(kRevision));
        (void)q->run();
    }

    json call(const std::string& name, json args) {
        auto promise = std::make_shared<std::promise<dispatch::Outcome>>();
        auto reply = promise->get_future();
        (*dispatcher)(dispatch::Call{name, std::move(args), "main", [promise](dispatch::Outcome o) {
                                         promise->set_value(std::move(o));
                                     }});
        auto out = reply.get();
        if (!out.ok) std::fprintf(stderr, "%s: %s\n", name.c_str(), out.json.c_str());
        return json::parse(out.json);
    }

    std::vector<std::string> plain_ssh(std::vector<std::string> tail) {
        std::vector<std::string> argv{"/usr/bin/ssh"};
        for (auto& a : bench::openssh_options(server))
            argv.push_back(a);
        argv.insert(argv.end(),
                    {"-T", "-p", std::to_string(server.port), server.username + "@" + server.host});
        for (auto& t : tail)
            argv.push_back(std::move(t));
        return argv;
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

int runs() {
    return static_cast<int>(bench::env_number("KLV_BENCH_RUNS", 25));
}

json step_args(const std::string& runbook, json variables = json::object()) {
    return {{"runbookId", runbook},   {"serverId", "web-1"},           {"stepIndex", 0},
            {"variables", variables}, {"expectedRevision", kRevision}, {"confirmed", true}};
}

void BM_StepOverhead(benchmark::State& state) {
    auto& w = world();
    w.save("one", "name: one\nsteps: [{name: t, command: 'true'}]\n");
    std::vector<double> step, ssh, launcher;
    for (auto _ : state) {
        for (int i = 0; i < runs(); ++i) {
            step.push_back(
                bench::timed([&] { w.call("runbook_execute_saved_step", step_args("one")); }) *
                1000);
            ssh.push_back(bench::timed([&] { test::run_process(w.plain_ssh({"true"})); }) * 1000);
            launcher.push_back(bench::timed([&] {
                                   (void)ssh_manager::run_remote_with(
                                       w.server, {}, ssh_manager::RunMode::command, "true", nullptr,
                                       std::chrono::seconds(60));
                               }) *
                               1000);
        }
    }
    const double s = bench::median(step), p = bench::median(ssh), l = bench::median(launcher);
    state.counters["step_ms_median"] = s;
    state.counters["ssh_ms_median"] = p;
    state.counters["launcher_ms_median"] = l;
    state.counters["ratio"] = s / p;
    state.counters["added_ms"] = s - p;
}
BENCHMARK(BM_StepOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SecretStepOverhead(benchmark::State& state) {
    auto& w = world();
    w.save("secret",
           "name: secret\nvariables:\n  pw: {type: secret}\nsteps: [{name: t, command: 'printf %s "
           "{{pw}} >/dev/null'}]\n");
    std::vector<double> step, ssh;
    for (auto _ : state) {
        for (int i = 0; i < runs(); ++i) {
            step.push_back(
                bench::timed([&] {
                    w.call("runbook_execute_saved_step", step_args("secret", {{"pw", "pw"}}));
                }) *
                1000);
            ssh.push_back(bench::timed([&] {
                              test::run_process(
                                  w.plain_ssh({"sh", "-s"}),
                                  {.stdin_data = "printf %s 'bench-s3cret' >/dev/null\n"});
                          }) *
                          1000);
        }
    }
    const double s = bench::median(step), p = bench::median(ssh);
    state.counters["step_ms_median"] = s;
    state.counters["ssh_sh_s_ms_median"] = p;
    state.counters["ratio"] = s / p;
    state.counters["added_ms"] = s - p;
}
BENCHMARK(BM_SecretStepOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

// About 256 KiB: 800 steps, each with a condition, a rollback and a placeholder.
std::string large_runbook() {
    std::string y =
        "name: Large\non_failure: rollback\nvariables:\n  region: eu\n  zone: a\nsteps:\n";
    for (int i = 0; y.size() < 262144 - 400; ++i) {
        y += "  - name: step " + std::to_string(i) + " checks the service and its neighbours\n";
        y += "    id: s" + std::to_string(i) + "\n";
        y += "    command: 'systemctl status app-" + std::to_string(i) +
             " --no-pager | grep -c active; echo {{region}} {{zone}} done here'\n";
        y +=
            "    rollback: 'systemctl restart app-" + std::to_string(i) + " && echo rolled back'\n";
        y += "    when: 'vars.region == \"eu\" and vars.zone != \"b\"'\n";
    }
    return y;
}

void BM_PreviewLarge(benchmark::State& state) {
    auto& w = world();
    const std::string text = large_runbook();
    w.save("large", text);
    std::vector<double> preview, validate;
    long long growth = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs(); ++i) {
            bench::PeakWatch watch;
            preview.push_back(bench::timed([&] {
                                  w.call("runbook_preview_saved", {{"runbookId", "large"}});
                              }) *
                              1000);
            growth = std::max(growth, watch.growth());
            validate.push_back(
                bench::timed([&] { benchmark::DoNotOptimize(runbooks::validate_yaml(text)); }) *
                1000);
        }
    }
    const double p = bench::median(preview), v = bench::median(validate);
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["preview_ms_median"] = p;
    state.counters["validate_ms_median"] = v;
    state.counters["ratio"] = p / v;
    state.counters["heap_growth_mib"] = static_cast<double>(growth) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PreviewLarge)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlanHash(benchmark::State& state) {
    auto& w = world();
    auto preview = runbooks::preview_yaml(large_runbook(), std::nullopt);
    if (!preview) std::abort();
    std::vector<double> ours;
    std::string bytes;
    for (auto _ : state) {
        for (int i = 0; i < runs(); ++i)
            ours.push_back(bench::timed([&] {
                               auto plan = runbook_approval::ApprovalPlan::for_purpose(
                                   "large", *preview, std::span(&w.server, 1), {});
                               bytes = plan.to_bytes();
                               benchmark::DoNotOptimize(plan.hash());
                           }) *
                           1000);
    }
    // Python writes and hashes the same plan (read once, outside the timing) as often.
    const std::string script =
        "import hashlib, json, sys, time\n"
        "plan = json.loads(sys.stdin.read())\n"
        "times = []\n"
        "for _ in range(int(sys.argv[1])):\n"
        "    t = time.perf_counter()\n"
        "    hashlib.sha256(json.dumps(plan, separators=(',', ':'), "
        "ensure_ascii=False).encode()).hexdigest()\n"
        "    times.append((time.perf_counter() - t) * 1000)\n"
        "times.sort()\n"
        "print(times[len(times) // 2])\n";
    auto py = test::run_process({"/usr/bin/python3", "-c", script, std::to_string(runs())},
                                {.stdin_data = bytes});
    const double o = bench::median(ours), p = std::atof(py.out.c_str());
    state.counters["plan_bytes"] = static_cast<double>(bytes.size());
    state.counters["ours_ms_median"] = o;
    state.counters["python_ms_median"] = p;
    state.counters["ratio"] = p > 0 ? o / p : 0;
}
BENCHMARK(BM_PlanHash)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GateOverTenThousandRows(benchmark::State& state) {
    auto& w = world();
    auto preview =
        runbooks::preview_yaml("name: g\nsteps: [{name: a, command: 'true'}]\n", std::nullopt);
    auto plan =
        runbook_approval::ApprovalPlan::for_purpose("g", *preview, std::span(&w.server, 1), {});
    auto db = w.state->db.lock();
    (void)db->exec("BEGIN");
    for (int i = 0; i < 10000; ++i) {
        runbook_approval::CachedApproval row{
            "q" + std::to_string(i),
            "other-" + std::to_string(i % 997),
            "approved",
            "u",
            "v",
            std::chrono::system_clock::now() + std::chrono::hours(1),
            std::nullopt,
            "v"};
        (void)runbook_approval::remember(*db, row);
    }
    (void)db->exec("COMMIT");
    std::vector<double> gate;
    for (auto _ : state) {
        for (int i = 0; i < runs() * 4; ++i)
            gate.push_back(bench::timed([&] {
                               benchmark::DoNotOptimize(
                                   runbook_approval::require(*db, runbook_approval::kLevelAll, plan,
                                                             runbook_approval::ApprovalUse::start));
                           }) *
                           1000);
    }
    auto q =
        db->prepare("EXPLAIN QUERY PLAN SELECT id FROM runbook_approvals WHERE plan_hash = ?1");
    bool indexed = false;
    while (q && q->step().value_or(false))
        for (int c = 0; c < q->column_count(); ++c)
            if (q->column_text(c).find("idx_runbook_approvals_plan") != std::string::npos)
                indexed = true;
    state.counters["gate_ms_median"] = bench::median(gate);
    state.counters["uses_plan_index"] = indexed ? 1 : 0;
}
BENCHMARK(BM_GateOverTenThousandRows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
