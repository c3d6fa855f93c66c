// The dispatcher's per-call overhead for a trivial command: the gate (registry lookup and lock
// flag), the task on a one-thread runtime (one core), the argument read and the JSON reply.
//   BM_CallRoundTrip: one call at a time, from the gate to its reply on the calling thread.
//   BM_CallPaced10k: one call every 100 us, the time from the gate to its reply.
//   BM_CallThroughput: calls in bursts of 1,000, the time per call until every reply is in.
//   BM_LockedRefusal: a call refused by the gate (answered on the calling thread, no task).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace {

using namespace klv;

struct Fixture {
    std::filesystem::path dir;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{1};
    dispatch::CallHandler gate;
    std::atomic<std::int64_t> replies{0};

    explicit Fixture(bool locked) {
        std::string pattern = (std::filesystem::temp_directory_path() / "klv-bench-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto connection = database::open(dir);
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), true);
        state->app_lock.status()->locked = locked;
        registry.manage(state);
        dispatch::CommandTable table;
        table.add(
            "bench_echo",
            [](AppState& s,
               dispatch::Arg<"value", std::int64_t> v) -> std::expected<std::int64_t, DomainError> {
                if (auto ok = require_unlocked(s); !ok) return std::unexpected(ok.error());
                return *v + 1;
            });
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool send(std::int64_t value) {
        return gate(dispatch::Call{"bench_echo", nlohmann::json{{"value", value}}, "main",
                                   [this](dispatch::Outcome o) {
                                       benchmark::DoNotOptimize(o.json.data());
                                       replies.fetch_add(1, std::memory_order_release);
                                   }});
    }
    void wait_for(std::int64_t count) {
        // Yields, so that pinned to one core the runtime's thread gets it.
        while (replies.load(std::memory_order_acquire) < count)
            std::this_thread::yield();
    }
};

void BM_CallRoundTrip(benchmark::State& st) {
    Fixture f(false);
    std::int64_t sent = 0;
    for (auto _ : st) {
        if (!f.send(sent)) st.SkipWithError("not handled");
        f.wait_for(++sent);
    }
    st.SetItemsProcessed(sent);
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One call every 100 us (10,000 calls/s): the time from the gate to the reply, the runtime's
// thread idle between calls, as it is for calls from the page.
void BM_CallPaced10k(benchmark::State& st) {
    using clock = std::chrono::steady_clock;
    Fixture f(false);
    std::int64_t sent = 0;
    auto next = clock::now();
    for (auto _ : st) {
        next += std::chrono::microseconds(100);
        while (clock::now() < next) {
        }
        auto start = clock::now();
        f.send(sent);
        f.wait_for(++sent);
        st.SetIterationTime(std::chrono::duration<double>(clock::now() - start).count());
    }
    st.SetItemsProcessed(sent);
}
BENCHMARK(BM_CallPaced10k)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_CallThroughput(benchmark::State& st) {
    constexpr int kBurst = 1000;
    Fixture f(false);
    std::int64_t sent = 0;
    for (auto _ : st) {
        for (int i = 0; i < kBurst; ++i)
            f.send(++sent);
        f.wait_for(sent);
    }
    st.SetItemsProcessed(sent);
}
BENCHMARK(BM_CallThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LockedRefusal(benchmark::State& st) {
    Fixture f(true);
    std::int64_t sent = 0;
    for (auto _ : st) {
        f.send(++sent);
        benchmark::DoNotOptimize(f.replies.load());
    }
    st.SetItemsProcessed(sent);
}
BENCHMARK(BM_LockedRefusal)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
