// The sync account commands at the default Argon2id cost (262,144 KiB, 3 passes, 1 lane) against
// the fake account service on loopback TLS with the in-memory keyring, beside the argon2 program
// deriving at the same cost: an unlock with the passphrase (key fetch, derivation, vault list,
// keyring write, bind) beside one derivation; set-up begin and confirm beside one; a passphrase
// change (two derivations) beside two. Targets: at most 1.10x the program's time each. Also the
// growth of the peak resident size over one unlock (target: the memory cost plus 32 MiB) and over
// five unlocks started at once, which take turns (target: one unlock's peak plus 32 MiB), and the
// strength rule on a 4,096-character passphrase (target: under 5 ms). Run with
// --benchmark_repetitions=5 for medians.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "account/commands/license.hpp"
#include "account/sync_account/strength.hpp"
#include "app/dispatch/app_state.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/commands/sync_commands.hpp"

namespace {

namespace cs = klv::commands::sync;
constexpr const char* kUser = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";
const std::string kPassphrases[2] = {"violet canyon drift", "amber tundra lantern"};

void must(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

// Resets the peak resident size to the current one (Linux's clear_refs "5").
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

long peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct World {
    klv::test::TempDir dir;
    klv::test::FakeAccountService fake;
    std::unique_ptr<klv::test::FakeAccountService::Use> use = fake.use();
    klv::vault::platform::ScopedMemoryKeyring keyring;
    std::shared_ptr<klv::AppState> state;
    klv::sync_worker::Worker worker;  // the control block the commands are handed
    int current = 0;                  // which passphrase the service's record opens with

    World() {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
        fake.enable_device_flow(600, 1);
        fake.enable_sync();
        fake.add_account({.user_id = kUser, .email = "ops@example.com"});
        auto c = klv::database::open(dir.path() / "data");
        must(c.has_value(), "open");
        state = std::make_shared<klv::AppState>(std::move(*c), false);
        state->app_lock.status()->locked = false;  // no app lock in this world
        auto started = klv::commands::license::sign_in_start(*state, std::nullopt);
        must(started.has_value(), "sign-in start");
        fake.approve(fake.user_codes().back(), kUser);
        auto polled = klv::commands::license::sign_in_poll(*state, started->challenge_id);
        must(polled && polled->state == "authorized", "sign-in");
        must(set_up(), "set-up");
    }
    bool set_up() {
        auto c = cs::setup_begin(*state, &worker, kPassphrases[current]);
        if (!c) {
            fmt::print(stderr, "set-up: {}\n", c.error().message());
            return false;
        }
        const auto& k = c->recovery_key;
        return cs::setup_confirm(
                   *state, &worker,
                   {k.substr(c->confirm_groups[0] * 5, 4), k.substr(c->confirm_groups[1] * 5, 4)})
            .has_value();
    }
};

World& world() {
    static auto* w = new World;
    return *w;
}

// One derivation by the program at the default cost, fed the passphrase on standard input.
bool argon2_program(const std::string& passphrase) {
    auto r = klv::test::run_process({"/usr/bin/argon2", "0123456789abcdef", "-id", "-t", "3", "-m",
                                     "18", "-p", "1", "-l", "32", "-r"},
                                    {.stdin_data = passphrase});
    return r.exit_code == 0;
}

void BM_UnlockPeakGrowth(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        must(cs::disable(*w.state, &w.worker).has_value(), "turn off");
        reset_peak();
        const long before = peak_kib();
        state.ResumeTiming();
        must(cs::unlock(*w.state, &w.worker, "passphrase", kPassphrases[w.current]).has_value(),
             "unlock");
        state.counters["peak_growth_mib"] = static_cast<double>(peak_kib() - before) / 1024.0;
    }
}
BENCHMARK(BM_UnlockPeakGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FiveUnlocksAtOnce(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        must(cs::disable(*w.state, &w.worker).has_value(), "turn off");
        reset_peak();
        const long before = peak_kib();
        state.ResumeTiming();
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int i = 0; i < 5; ++i)
            threads.emplace_back([&] {
                if (cs::unlock(*w.state, &w.worker, "passphrase", kPassphrases[w.current])) ++ok;
            });
        for (auto& t : threads)
            t.join();
        must(ok == 5, "five unlocks");
        state.counters["peak_growth_mib"] = static_cast<double>(peak_kib() - before) / 1024.0;
    }
}
BENCHMARK(BM_FiveUnlocksAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FiveArgon2Programs(benchmark::State& state) {
    for (auto _ : state)
        for (int i = 0; i < 5; ++i)
            must(argon2_program(kPassphrases[0]), "argon2");
}
BENCHMARK(BM_FiveArgon2Programs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnlockWithPassphrase(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        must(cs::disable(*w.state, &w.worker).has_value(), "turn off");
        state.ResumeTiming();
        must(cs::unlock(*w.state, &w.worker, "passphrase", kPassphrases[w.current]).has_value(),
             "unlock");
    }
}
BENCHMARK(BM_UnlockWithPassphrase)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OneArgon2Program(benchmark::State& state) {
    for (auto _ : state)
        must(argon2_program(kPassphrases[0]), "argon2");
}
BENCHMARK(BM_OneArgon2Program)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SetUpBeginAndConfirm(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        must(cs::reset(*w.state, &w.worker, "RESET").has_value(), "reset");
        state.ResumeTiming();
        must(w.set_up(), "set-up");
    }
}
BENCHMARK(BM_SetUpBeginAndConfirm)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ChangePassphrase(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        const int next = 1 - w.current;
        must(cs::change_passphrase(*w.state, kPassphrases[w.current], kPassphrases[next], false)
                 .has_value(),
             "change");
        w.current = next;
    }
}
BENCHMARK(BM_ChangePassphrase)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TwoArgon2Programs(benchmark::State& state) {
    for (auto _ : state) {
        must(argon2_program(kPassphrases[0]), "argon2");
        must(argon2_program(kPassphrases[1]), "argon2");
    }
}
BENCHMARK(BM_TwoArgon2Programs)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StrengthOf4096Characters(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 4096; ++i)
        text.push_back(static_cast<char>('a' + (i * 7) % 26));
    for (auto _ : state)
        benchmark::DoNotOptimize(klv::sync_account::check_passphrase(text));
}
BENCHMARK(BM_StrengthOf4096Characters)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
