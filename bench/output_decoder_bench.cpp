// Decoding of terminal output in 32 KiB blocks, the size the session output threads read.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "os/output_decoder.hpp"

namespace {
using klv::OutputDecoder;
using Enc = OutputDecoder::Encoding;

// Mostly ASCII with multi-byte characters mixed in, as shell output in these encodings looks.
std::string sample_block(Enc e) {
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < 32 * 1024) {
        if (rng() % 3 != 0) {
            s.push_back(static_cast<char>(0x20 + rng() % 0x5F));
            continue;
        }
        switch (e) {
            case Enc::shift_jis:
                s += "\x82\xA0";
                break;  // あ
            case Enc::gbk:
                s += (rng() % 2) ? "\xD6\xD0" : "\x81\x30\x81\x30";
                break;
            case Enc::euc_kr:
                s += "\xB0\xA1";
                break;  // 가
            default:
                s.push_back(static_cast<char>(0x80 + rng() % 0x80));
                break;
        }
    }
    s.resize(32 * 1024);
    return s;
}

// The first decoder of a multi-byte encoding in a process builds its index from ICU.
void BM_FirstUseTableBuild(benchmark::State& state) {
    for (auto _ : state) {
        // Only the first iteration pays; the figure is reported once per process.
        OutputDecoder d(Enc::gbk);
        benchmark::DoNotOptimize(d.decode_with("\xD6\xD0", true));
        OutputDecoder s(Enc::shift_jis);
        benchmark::DoNotOptimize(s.decode_with("\x82\xA0", true));
        OutputDecoder k(Enc::euc_kr);
        benchmark::DoNotOptimize(k.decode_with("\xB0\xA1", true));
    }
}
BENCHMARK(BM_FirstUseTableBuild)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Decode32KiB(benchmark::State& state) {
    const auto e = static_cast<Enc>(state.range(0));
    const std::string block = sample_block(e);
    OutputDecoder decoder(e);
    benchmark::DoNotOptimize(decoder.decode_with(block, false));  // builds the tables once
    for (auto _ : state) {
        std::string out = decoder.decode_with(block, false);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block.size());
    state.SetLabel(std::string(OutputDecoder::spelling(e)));
}
BENCHMARK(BM_Decode32KiB)
    ->DenseRange(static_cast<int>(Enc::iso_8859_1), static_cast<int>(Enc::utf_8));

}  // namespace

BENCHMARK_MAIN();
