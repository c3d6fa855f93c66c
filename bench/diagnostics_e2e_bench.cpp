// The diagnostics commands end to end against a loopback sshd, beside a bare ssh of the same
// script: diagnostic_recipe_run of the disk recipe and of the port (for the server's own ssh
// port), HTTP 502, CPU (with its one-second sample on both sides), memory, clock and DNS recipes
// (each with a null channel), and diagnostics_run
// with all eight quick checks, each through the real dispatcher and lock gate over a real
// AppState, and in the same iteration `ssh ... /bin/sh -s` fed the same script (Plan::script, the
// quick-check script) with the same key, known-hosts file and options. The two take turns.
// Counters: the medians of each and their ratio (target: ours at most 1.10 times the bare run).
//
// Release build on this project's 15-core machine, shared with other builds (load average 16-20),
// three repetitions of nine turns each; the median of the three ratios (bare run's median, ms).
// Earlier runs gave 1.17-1.23 for these five. "pidfd": with ssh's end noticed when its streams
// close (a pidfd poll) rather than at the streaming loop's next 50 ms tick; "and head": with the
// remote guard reading its script by `head -n` too, not by the shell's `read`, which makes one
// system call per byte; the last column is the same build again while the load rose:
//                 pidfd    and head      again
//   port           1.10   1.03 (263)   1.12 (316)
//   HTTP 502       1.02   1.03 (279)   1.10 (348)
//   memory         1.05   1.02 (267)   1.04 (268)
//   clock          1.03   1.01 (244)   1.07 (296)
//   DNS            1.07   1.02 (269)   1.02 (333)
// For the 1-1.6 KB recipe scripts `head` saves about 1 ms (20-30 ms for 300 lines), so most of
// the gain is the pidfd's. The rest between the two sides is the guard's own start (a fork for
// head, one for its watcher: a few ms), the readers' threads and the dispatcher. Single repetitions
// move by up to 10 % either way with the others' builds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/channel.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "operations/diagnostics/commands.hpp"
#include "operations/diagnostics/probe.hpp"
#include "operations/diagnostics/recipes.hpp"
#include "ssh/askpass_env.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

// A run's token for the bare-ssh peer's copy of a script: any token reads the same.
constexpr std::string_view kBenchToken = "5f3c0d9e8b7a69584736251403f2e1d0";

using namespace klv;
using Clock = std::chrono::steady_clock;

// A page that takes every frame and reads none.
class NullChannel : public dispatch::OutputChannel {
  public:
    explicit NullChannel(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    Status send_frame(dispatch::FrameKind, std::string_view) override { return {}; }
    Status try_send_frame(dispatch::FrameKind, std::string_view) override { return {}; }
    void close() override { closed_ = true; }
    bool closed() const override { return closed_; }

  private:
    std::string id_;
    std::atomic<bool> closed_{false};
};

struct World {
    test::TempDir home;
    test::ScopedEnv env;
    std::unique_ptr<test::Sshd> sshd;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{4};
    dispatch::CallHandler gate;

    World() {
        env.set("HOME", home.path().string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CONFIG_HOME", (home / "config").string());
        std::filesystem::create_directories(home / ".ssh");
        // The machine's own tools, without /usr/local (where this machine keeps a docker).
        sshd = std::make_unique<test::Sshd>(
            test::SshdOptions{.extra_config = {"SetEnv HOME=" + home.path().string() +
                                               " PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
        host_identity::testing::forget_path();
        (void)host_identity::init(home / "known_hosts");
        test::write_file(home / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd->port()) + " " +
                             test::read_file(sshd->dir() / "hostkey.pub"),
                         0600);
        ssh_manager::testing::set_askpass_executable("/bin/false");
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                 return {};
             },
             .key_files = {}});
        auto connection = database::open(home / "db");
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), true);
        state->app_lock.status()->locked = false;
        registry.manage(state);
        auto opener = std::make_shared<dispatch::ChannelOpener>();
        opener->open = [](std::string_view,
                          std::string_view id) -> Result<std::shared_ptr<dispatch::OutputChannel>> {
            return std::make_shared<NullChannel>(std::string(id));
        };
        registry.manage(opener);
        {
            auto db = state->db.lock();
            auto st = db->prepare(
                "INSERT INTO servers (id, name, host, port, username, private_key_path, "
                "created_at, updated_at) VALUES ('bench', 'bench', '127.0.0.1', CAST(?1 AS "
                "INTEGER), ?2, ?3, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            if (!st || !st->bind(1, std::to_string(sshd->port())) || !st->bind(2, sshd->user()) ||
                !st->bind(3, sshd->user_key().string()) || !st->run())
                std::abort();
        }
        dispatch::CommandTable table;
        commands::diagnostics::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }

    // One call as the page makes it; its reply's JSON text, or nothing when it failed.
    std::optional<std::string> call(const std::string& name, nlohmann::json args) {
        auto done = std::make_shared<std::promise<dispatch::Outcome>>();
        auto reply = done->get_future();
        if (!gate(dispatch::Call{name, std::move(args), "main",
                                 [done](dispatch::Outcome o) { done->set_value(std::move(o)); }}))
            return std::nullopt;
        auto o = reply.get();
        if (!o.ok) return std::nullopt;
        return o.json;
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void compare(benchmark::State& state, const std::string& name, const nlohmann::json& base,
             const std::string& script) {
    auto& w = world();
    auto bare = w.sshd->ssh_args();
    bare.insert(bare.end(), {"-o", "BatchMode=yes", "-T", w.sshd->destination(), "/bin/sh -s"});
    std::vector<double> ours, theirs;
    int n = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const auto t = Clock::now();
            if ((k + n) % 2 == 0) {
                auto args = base;
                args["runId"] = "bench-" + std::to_string(n);
                if (args.contains("events")) args["events"] = "ch-" + std::to_string(n);
                auto reply = w.call(name, args);
                if (!reply || reply->find("\"stopped\":null") == std::string::npos) {
                    state.SkipWithError(("the command failed: " + reply.value_or("")).c_str());
                    return;
                }
                ours.push_back(ms_since(t));
            } else {
                const auto r = test::run_process(bare, {.stdin_data = script});
                if (r.exit_code != 0) {
                    state.SkipWithError("the bare run failed");
                    return;
                }
                theirs.push_back(ms_since(t));
            }
        }
        ++n;
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["bare_ms_median"] = median(theirs);
    state.counters["ratio"] = median(ours) / std::max(1e-9, median(theirs));
}

void BM_DiskRecipe(benchmark::State& state) {
    compare(state, "diagnostic_recipe_run",
            {{"serverId", "bench"}, {"recipe", "disk_full"}, {"events", ""}},
            diagnostic_recipes::Plan::make("disk_full", std::nullopt)->script(kBenchToken));
}
BENCHMARK(BM_DiskRecipe)->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_Recipe(benchmark::State& state, const char* recipe) {
    std::optional<std::string> target;
    if (std::string_view(recipe) == "port_unreachable")
        target = std::to_string(world().sshd->port());
    nlohmann::json args = {{"serverId", "bench"}, {"recipe", recipe}, {"events", ""}};
    if (target) args["target"] = *target;
    auto plan = diagnostic_recipes::Plan::make(
        recipe, target ? std::optional<std::string_view>(*target) : std::nullopt);
    compare(state, "diagnostic_recipe_run", args, plan->script(kBenchToken));
}
BENCHMARK_CAPTURE(BM_Recipe, port, "port_unreachable")
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recipe, http_502, "http_502")->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recipe, high_cpu, "high_cpu")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recipe, high_memory, "high_memory")
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recipe, clock_drift, "clock_drift")
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recipe, dns_failure, "dns_failure")
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

void BM_AllQuickChecks(benchmark::State& state) {
    std::vector<std::string_view> ids;
    nlohmann::json checks = nlohmann::json::array();
    for (const auto& c : diagnostics_probe::QUICK_CHECKS()) {
        ids.push_back(c.id);
        checks.push_back(std::string(c.id));
    }
    compare(state, "diagnostics_run", {{"serverId", "bench"}, {"checks", checks}},
            diagnostics_probe::quick_script(ids, kBenchToken));
}
BENCHMARK(BM_AllQuickChecks)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
