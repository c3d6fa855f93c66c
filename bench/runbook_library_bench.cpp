// The runbook library: the plan hash of the preview of the 256 KiB, 800-step runbook of
// klv_bench_runbook_documents beside Python hashing the same plan with json.dumps and hashlib
// (runbook_library_oracle.py, timing its own loop); the counter `same` is 1 when both hashes agree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "large_runbook.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/preview.hpp"

namespace {

using klv::bench::large_runbook;

using namespace klv;

const commands::experience::RunbookPreview& large_preview() {
    static const auto preview = [] {
        auto p = commands::experience::preview_yaml(large_runbook(), std::nullopt);
        if (!p) throw std::runtime_error(p.error().message());
        return std::move(*p);
    }();
    return preview;
}

void BM_PlanHash(benchmark::State& state) {
    const auto& preview = large_preview();
    std::string hash;
    for (auto _ : state) {
        hash = runbook_schedules::plan_hash(preview);
        benchmark::DoNotOptimize(hash);
    }
    state.counters["steps"] = double(preview.steps.size());
}
BENCHMARK(BM_PlanHash)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The same plan described for the Python oracle, which hashes it `calls` times in its own loop.
void BM_PlanHashPython(benchmark::State& state) {
    const auto& preview = large_preview();
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& s : preview.steps) {
        nlohmann::json j = {
            {"name", s.name},
            {"command", s.command},
            {"requires_confirmation", s.requires_confirmation},
            {"success_pattern",
             s.success_pattern ? nlohmann::json(*s.success_pattern) : nlohmann::json()},
            {"failure_pattern",
             s.failure_pattern ? nlohmann::json(*s.failure_pattern) : nlohmann::json()}};
        if (s.rollback)
            j["rollback"] = {{"command", s.rollback->command},
                             {"requires_confirmation", s.rollback->requires_confirmation}};
        if (s.timeout_seconds) j["timeout_seconds"] = *s.timeout_seconds;
        if (s.id) j["id"] = *s.id;
        if (s.when) j["when"] = *s.when;
        if (s.continue_on_error) j["continue_on_error"] = true;
        steps.push_back(std::move(j));
    }
    nlohmann::json plan = {{"steps", steps}};
    plan["on_failure"] =
        preview.spec.on_failure
            ? nlohmann::json(*preview.spec.on_failure == models::OnFailure::rollback ? "rollback"
                                                                                     : "stop")
            : nlohmann::json();
    const auto values = commands::experience::condition_values(preview);
    if (!values.empty()) plan["condition_values"] = values;
    const auto file = std::filesystem::temp_directory_path() / "klv-bench-plan.json";
    std::ofstream(file) << plan.dump();
    const std::string command =
        fmt::format("python3 '{}' '{}' 20", KLV_RUNBOOK_LIBRARY_ORACLE, file.string());
    const std::string ours = runbook_schedules::plan_hash(preview);
    double same = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        char hash[65] = {};
        if (!pipe || std::fscanf(pipe, "%lf %64s", &seconds, hash) != 2) {
            if (pipe) ::pclose(pipe);
            state.SkipWithError("the oracle did not answer");
            break;
        }
        ::pclose(pipe);
        same = ours == hash ? 1 : 0;
        state.SetIterationTime(seconds);
    }
    std::filesystem::remove(file);
    state.counters["same"] = same;
}
BENCHMARK(BM_PlanHashPython)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
