// One unlock: one Argon2id verification of a verifier made here (19456 KiB, 2 passes, 1 lane).

#include <benchmark/benchmark.h>

#include "store/app_lock/app_lock.hpp"
#include "store/app_lock/verifier.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"

namespace {

constexpr const char* kPassphrase = "correct horse battery staple";

void BM_VerifyPassphrase(benchmark::State& state) {
    const auto phc = klv::app_lock::parse_phc(*klv::app_lock::derive_verifier(kPassphrase));
    for (auto _ : state)
        benchmark::DoNotOptimize(klv::app_lock::verify_passphrase(*phc, kPassphrase));
}
BENCHMARK(BM_VerifyPassphrase)->Unit(benchmark::kMillisecond);

// The whole check of an unlock (throttle, verifier read, parse, hash), the keyring in memory.
void BM_CheckPassphrase(benchmark::State& state) {
    klv::vault::platform::ScopedMemoryKeyring keyring;
    (void)klv::vault::platform::set_secret(klv::app_lock::kVerifierRef,
                                           *klv::app_lock::derive_verifier(kPassphrase));
    klv::app_lock::AppLock lock(true);
    for (auto _ : state) {
        auto result = lock.check_passphrase(kPassphrase);
        if (!result) state.SkipWithError(result.error().display().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CheckPassphrase)->Unit(benchmark::kMillisecond);

void BM_DeriveVerifier(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(klv::app_lock::derive_verifier(kPassphrase));
}
BENCHMARK(BM_DeriveVerifier)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
