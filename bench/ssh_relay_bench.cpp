// The askpass relay's cost per run: making the private folder, binding the socket, drawing the
// token and starting the accept thread, then stopping it and removing socket and folder.
// Target: under 1 ms for the pair, so that it adds nothing visible to a run's own overhead.

#include <benchmark/benchmark.h>

#include "ssh/askpass_relay.hpp"

namespace {

using klv::auth_prompt::Answer;
using klv::auth_prompt::AuthGuard;
using klv::auth_prompt::Request;

void BM_RelaySetUpAndRelease(benchmark::State& state) {
    for (auto _ : state) {
        auto guard = AuthGuard::start([](const Request&) { return Answer::decline(); });
        if (!guard) {
            state.SkipWithError(guard.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(guard->token().data());
        guard->release();
    }
}
BENCHMARK(BM_RelaySetUpAndRelease)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
