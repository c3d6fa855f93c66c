// The page's round trip for `settings_get` (from the lock gate to its reply) while other calls
// wait on a server that never answers, through the real dispatcher on a runtime with the pool of
// a four-core laptop (four threads).
//   BM_SettingsGetBesideWaitingCalls/0: nothing else in flight.
//   BM_SettingsGetBesideWaitingCalls/64: 64 `run_remote` calls in flight, each a real ssh
//     connected to a TCP listener that accepts and stays silent (each call that ends, after
//     ssh's ConnectTimeout, is started again, so that 64 stay in flight); "waiting" is how many
//     were in flight when the timing ended. Target: at most 1.2x the idle figure.
// Besides the mean, p50_us and p90_us give the median and 90th percentile of one round trip.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/commands/run_commands.hpp"
#include "support/process.hpp"
#include "support/silent_server.hpp"

namespace {

using namespace klv;
using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

struct World {
    std::filesystem::path dir;
    test::SilentServer silent;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{4};
    dispatch::CallHandler gate;
    std::atomic<bool> stopping{false};
    std::atomic<int> in_flight{0};
    std::atomic<std::int64_t> replies{0};

    World() {
        std::string pattern = (std::filesystem::temp_directory_path() / "klv-bench-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        const auto home = dir / "home";
        std::filesystem::create_directories(home / ".ssh");
        std::filesystem::create_directories(home / "run");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        // A key for the client and one that the application's store trusts for the silent
        // server: ssh never sees a key, the banner never comes.
        for (const char* name : {"client", "host"}) {
            auto made = test::run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                           "-f", (dir / name).string()});
            if (made.exit_code != 0) std::abort();
        }
        const auto known_hosts = dir / "known_hosts";
        {
            const std::string line =
                "[127.0.0.1]:" + std::to_string(silent.port()) + " " + read_all(dir / "host.pub");
            FILE* f = std::fopen(known_hosts.c_str(), "wb");
            if (f == nullptr) std::abort();
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
            std::filesystem::permissions(known_hosts, std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
        }
        host_identity::testing::forget_path();
        if (!host_identity::init(known_hosts)) std::abort();
        ssh_manager::testing::set_askpass_executable("/bin/false");
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                 return {};
             },
             .key_files = {}});

        auto connection = database::open(dir / "db");
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), true);
        state->app_lock.status()->locked = false;
        registry.manage(state);
        {
            auto db = state->db.lock();
            auto st = db->prepare(
                "INSERT INTO servers (id, name, host, port, username, private_key_path, "
                "created_at, updated_at) VALUES ('silent', 'silent', '127.0.0.1', CAST(?1 AS "
                "INTEGER), "
                "'nobody', ?2, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            if (!st || !st->bind(1, std::to_string(silent.port())) ||
                !st->bind(2, (dir / "client").string()) || !st->run())
                std::abort();
        }
        dispatch::CommandTable table;
        commands::settings::register_commands(table);
        commands::remote_run::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }
    ~World() {
        stopping = true;
        silent.close_connections();
        // Calls started after the hang-up meet a server that still accepts: hang up until none
        // is left.
        while (in_flight.load() > 0) {
            silent.close_connections();
            std::this_thread::sleep_for(10ms);
        }
        connect_server::install_connect_checks({});
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        host_identity::testing::forget_path();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // One more call waiting on the silent server; started again when it ends.
    void wait_on_silent() {
        ++in_flight;
        gate(dispatch::Call{"run_remote",
                            nlohmann::json{{"serverId", "silent"}, {"command", "true"}}, "main",
                            [this](dispatch::Outcome) {
                                --in_flight;
                                if (!stopping) wait_on_silent();
                            }});
    }

    bool settings_get() {
        return gate(dispatch::Call{"settings_get", nlohmann::json::object(), "main",
                                   [this](dispatch::Outcome o) {
                                       benchmark::DoNotOptimize(o.json.data());
                                       replies.fetch_add(1, std::memory_order_release);
                                   }});
    }
    void wait_for(std::int64_t count) {
        while (replies.load(std::memory_order_acquire) < count)
            std::this_thread::yield();
    }
};

void BM_SettingsGetBesideWaitingCalls(benchmark::State& st) {
    World world;
    const int waiting = static_cast<int>(st.range(0));
    for (int i = 0; i < waiting; ++i)
        world.wait_on_silent();
    // Every waiting call has its ssh connected to the silent server before the timing starts.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (world.silent.accepted() < waiting) {
        if (std::chrono::steady_clock::now() > deadline) {
            st.SkipWithError("the waiting calls did not reach the silent server");
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::int64_t sent = 0;
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        if (!world.settings_get()) st.SkipWithError("not handled");
        world.wait_for(++sent);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    st.counters["waiting"] = world.in_flight.load();
    // The median and the 90th percentile of one round trip: on a busy machine the mean carries
    // whatever the scheduler did to the few slowest calls.
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        st.counters["p50_us"] = micros[micros.size() / 2];
        st.counters["p90_us"] = micros[micros.size() * 9 / 10];
    }
    st.SetItemsProcessed(sent);
}
BENCHMARK(BM_SettingsGetBesideWaitingCalls)
    ->Arg(0)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
