// Runbook documents: reading and validating a large runbook beside yaml-cpp's own YAML::Load of
// the same text, refusing the alias-expansion document, one condition of the longest length, and
// variable patterns that make backtracking engines spin (RE2 here, PCRE2 beside it for the
// record). Heap growth is counted by bench/live_heap.hpp.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "large_runbook.hpp"
#include "live_heap.hpp"
#include "runbooks/conditions.hpp"
#include "runbooks/reader.hpp"
#include "runbooks/validation.hpp"
#include "runbooks/variables.hpp"

namespace {

using klv::bench::large_runbook;

using namespace klv;

// A 150 KiB command under one anchor and ten thousand uses of it.
const std::string& alias_document() {
    static const std::string text = [] {
        std::string t = "name: big\nsteps: []\nparts:\n  - &s \"" + std::string(150 * 1024, 'x') +
                        "\"\nmore:\n";
        for (int i = 0; i < 10000; ++i)
            t += "  - *s\n";
        return t;
    }();
    return text;
}

void report_heap(benchmark::State& state, long long peak) {
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["bytes"] = static_cast<double>(large_runbook().size());
}

void BM_YamlLoadLarge(benchmark::State& state) {
    const auto& text = large_runbook();
    long long peak = 0;
    for (auto _ : state) {
        bench::PeakWatch watch;
        benchmark::DoNotOptimize(YAML::Load(text));
        peak = std::max(peak, watch.growth());
    }
    report_heap(state, peak);
}
BENCHMARK(BM_YamlLoadLarge)->Unit(benchmark::kMillisecond);

void BM_ParseSpecLarge(benchmark::State& state) {
    const auto& text = large_runbook();
    long long peak = 0;
    std::size_t steps = 0;
    for (auto _ : state) {
        bench::PeakWatch watch;
        auto spec = runbook_runner::parse_spec(text);
        if (!spec) state.SkipWithError(spec.error().message.c_str());
        steps = spec ? spec->steps.size() : 0;
        benchmark::DoNotOptimize(spec);
        peak = std::max(peak, watch.growth());
    }
    report_heap(state, peak);
    state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_ParseSpecLarge)->Unit(benchmark::kMillisecond);

// The same runbook with every step's lines unlike any read before, as at the first save of a
// runbook after the start (BM_ParseSpecLarge reads the same lines again, as later saves do).
void BM_ParseSpecLargeUnseen(benchmark::State& state) {
    std::size_t steps = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string& large = large_runbook();
        const std::string id = "\n    id:";
        const std::string marked = " round " + std::to_string(++round) + id;
        std::string text;
        std::size_t from = 0;
        for (auto at = large.find(id); at != std::string::npos; at = large.find(id, from)) {
            text.append(large, from, at - from).append(marked);
            from = at + id.size();
        }
        text.append(large, from);
        state.ResumeTiming();
        auto spec = runbook_runner::parse_spec(text);
        if (!spec) state.SkipWithError(spec.error().message.c_str());
        steps = spec ? spec->steps.size() : 0;
        benchmark::DoNotOptimize(spec);
    }
    state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_ParseSpecLargeUnseen)->Unit(benchmark::kMillisecond);

void BM_ValidateYamlLarge(benchmark::State& state) {
    const auto& text = large_runbook();
    long long peak = 0;
    for (auto _ : state) {
        bench::PeakWatch watch;
        auto v = runbooks::validate_yaml(text);
        if (!v.issues.empty()) state.SkipWithError(v.issues.front().message.c_str());
        benchmark::DoNotOptimize(v);
        peak = std::max(peak, watch.growth());
    }
    report_heap(state, peak);
}
BENCHMARK(BM_ValidateYamlLarge)->Unit(benchmark::kMillisecond);

void BM_YamlLoadAliases(benchmark::State& state) {
    const auto& text = alias_document();
    long long peak = 0;
    for (auto _ : state) {
        bench::PeakWatch watch;
        benchmark::DoNotOptimize(YAML::Load(text));
        peak = std::max(peak, watch.growth());
    }
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_YamlLoadAliases)->Unit(benchmark::kMillisecond);

void BM_ParseSpecAliasesRefused(benchmark::State& state) {
    const auto& text = alias_document();
    long long peak = 0;
    for (auto _ : state) {
        bench::PeakWatch watch;
        auto spec = runbook_runner::parse_spec(text);
        if (spec) state.SkipWithError("the alias document was read");
        benchmark::DoNotOptimize(spec);
        peak = std::max(peak, watch.growth());
    }
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseSpecAliasesRefused)->Unit(benchmark::kMillisecond);

// 1024 characters: a chain of comparisons joined with and / or.
const std::string& long_condition() {
    static const std::string text = [] {
        std::string t = "steps.check.exit_code == 0";
        for (int i = 0; t.size() < 1000; ++i)
            t += i % 2 ? " or vars.mode == \"safe\"" : " and not target.tags contains \"prod\"";
        t += " and vars.n > 5";
        while (t.size() < 1024)
            t.insert(0, " ");
        return t.substr(t.size() - 1024);
    }();
    return text;
}

void BM_ConditionParseAndEval(benchmark::State& state) {
    const auto& text = long_condition();
    const std::map<std::string, std::string> variables{{"mode", "safe"}, {"n", "7"}};
    const std::vector<std::string> tags{"staging"};
    models::StepResult check;
    const std::map<std::string, const models::StepResult*> results{{"check", &check}};
    const runbook_conditions::Facts facts{&variables, &tags, &results};
    for (auto _ : state) {
        auto c = runbook_conditions::parse(text);
        if (!c) {
            state.SkipWithError(c.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(c->root->truth(facts));
    }
    state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ConditionParseAndEval)->Unit(benchmark::kMicrosecond);

const char* const kPatterns[] = {"(a+)+b", "(a|aa)*c"};

void BM_CheckValueRe2(benchmark::State& state) {
    const std::string value(64 * 1024, 'a');
    models::VariableSpec spec;
    spec.pattern = kPatterns[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(runbook_variables::check_value("v", spec, value));
    state.SetLabel(*spec.pattern);
}
BENCHMARK(BM_CheckValueRe2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same match by PCRE2 with its default match limit: it backtracks until the limit stops it.
void BM_CheckValuePcre2(benchmark::State& state) {
    const std::string value(64 * 1024, 'a');
    const std::string pattern = std::string("\\A(?:") + kPatterns[state.range(0)] + ")\\z";
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()),
                                     PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error, &offset, nullptr);
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = 0;
    for (auto _ : state) {
        rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, 0,
                         match, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    state.SetLabel(std::string(kPatterns[state.range(0)]) +
                   (rc == PCRE2_ERROR_MATCHLIMIT ? " (match limit reached)" : ""));
    pcre2_match_data_free(match);
    pcre2_code_free(code);
}
BENCHMARK(BM_CheckValuePcre2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
