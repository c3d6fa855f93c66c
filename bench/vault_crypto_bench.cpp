// Sealing and opening items and envelopes, and one passphrase derivation at the default cost.
// Items are capped at 261,884 bytes, so the 1 MiB case measures the envelope cipher that
// backups use (aead_seal / aead_open); the largest item is measured as well.

#include <benchmark/benchmark.h>

#include "vault_crypto/item.hpp"
#include "vault_crypto/passphrase.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace {
using namespace klv::vault_crypto;

const Key32& bench_key() {
    static const Key32 key = *random_bytes<32>();
    return key;
}

void BM_SealItem(benchmark::State& state) {
    const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        auto blob = item::seal_item(bench_key(), "vault-1", "item-1", 1, 1, data);
        benchmark::DoNotOptimize(blob);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealItem)->Arg(1024)->Arg(item::kMaxItemData);

void BM_OpenItem(benchmark::State& state) {
    const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
    const Bytes blob = *item::seal_item(bench_key(), "vault-1", "item-1", 1, 1, data);
    for (auto _ : state) {
        auto opened = item::open_item(bench_key(), "vault-1", "item-1", 1, blob);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenItem)->Arg(1024)->Arg(item::kMaxItemData);

void BM_AeadSeal(benchmark::State& state) {
    const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
    const auto nonce = *random_bytes<24>();
    const Bytes ad(54, 1);
    for (auto _ : state) {
        auto sealed = aead_seal(bench_key(), nonce, ad, data);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(1024)->Arg(1 << 20);

void BM_AeadOpen(benchmark::State& state) {
    const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
    const auto nonce = *random_bytes<24>();
    const Bytes ad(54, 1);
    const Bytes sealed = *aead_seal(bench_key(), nonce, ad, data);
    for (auto _ : state) {
        auto opened = aead_open(bench_key(), nonce, ad, sealed);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(1024)->Arg(1 << 20);

void BM_DerivePassphraseKekDefault(benchmark::State& state) {
    const auto params = *passphrase::Argon2Params::generate();
    for (auto _ : state) {
        auto kek = passphrase::derive_passphrase_kek("correct horse battery staple", params);
        benchmark::DoNotOptimize(kek);
    }
}
BENCHMARK(BM_DerivePassphraseKekDefault)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
