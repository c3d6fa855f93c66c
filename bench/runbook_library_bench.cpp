// The runbook library: the plan hash of the preview of the 256 KiB, 800-step runbook of
// klv_bench_runbook_documents beside Python hashing the same plan with json.dumps and hashlib
// (runbook_library_oracle.py, timing its own loop); the counter `same` is 1 when both hashes agree;
// and the library's save and versions list beside git and sqlite3 (see Library below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "large_runbook.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/reader.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using klv::bench::large_runbook;

using namespace klv;

const runbooks::RunbookPreview& large_preview() {
    static const auto preview = [] {
        auto p = runbooks::preview_yaml(large_runbook(), std::nullopt);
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
    const auto values = runbooks::condition_values(preview);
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

// The work a save does before it writes: the document read once and the plan hash of its preview
// (validation, rendering, the destructive checks and conditions of every step). No peer: the
// part of BM_SaveBesideGitCommit's time that is not the store's.
void BM_SaveChecksOnly(benchmark::State& state) {
    const std::string& text = large_runbook();
    std::string hash;
    for (auto _ : state) {
        auto spec = runbook_runner::parse(text);
        if (!spec) {
            state.SkipWithError("the runbook did not read");
            return;
        }
        hash = runbook_versions::plan_hash_of(text, std::move(*spec));
        benchmark::DoNotOptimize(hash);
    }
    if (hash.empty()) state.SkipWithError("no plan hash");
}
BENCHMARK(BM_SaveChecksOnly)->Unit(benchmark::kMillisecond)->Repetitions(3);

// The library's writes and lists through the dispatcher over a real database file, beside the
// programs an operator would keep runbooks with instead: runbook_save of a one-line change
// (the row and a new version with its hash) beside `git commit -q -a` of the same change in a
// repository in the same folder, and runbook_versions_list of 200 versions of a 64 KiB runbook
// beside `sqlite3 -json` running the same SELECT (and the runs list below).
struct Library {
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2};
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    std::string large_id;
    std::string medium_id;
    int edits = 0;

    Library() {
        auto c = database::open(dir.path());
        if (!c) throw std::runtime_error(c.error().display());
        state = std::make_shared<AppState>(std::move(*c), false);
        state->app_lock.status()->locked = false;
        registry.manage(state);
        dispatch::CommandTable table;
        runbook_commands::register_commands(table);
        dispatcher = std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime);
        large_id = save(std::nullopt, "Large", large_runbook());
        // The first steps of the large runbook up to 64 KiB, saved 200 times.
        const auto& text = large_runbook();
        const std::string medium = text.substr(0, text.rfind("  - name: Step", 64 * 1024));
        medium_id = save(std::nullopt, "Medium", medium);
        for (int i = 1; i < 200; ++i)
            (void)save(medium_id, "Medium", edited(medium, i));
        git({"init", "-q"});
        test::write_file(dir / "large.yaml", large_runbook(), 0644);
        git({"add", "large.yaml"});
        git({"commit", "-q", "-m", "Large"});
    }

    static std::string edited(const std::string& text, int n) {
        std::string out = text;
        const std::string from = "description: generated";
        out.replace(out.find(from), from.size(), fmt::format("description: edit {}", n));
        return out;
    }

    std::string save(std::optional<std::string> id, const std::string& name,
                     const std::string& yaml) {
        nlohmann::json args = {{"name", name}, {"description", ""}, {"contentYaml", yaml}};
        args["id"] = id ? nlohmann::json(*id) : nlohmann::json(nullptr);
        auto reply = call("runbook_save", std::move(args));
        if (!reply.is_string()) throw std::runtime_error("runbook_save: " + reply.dump());
        return reply.get<std::string>();
    }

    // The reply's text as the window receives it.
    std::string call_text(const std::string& name, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<dispatch::Outcome>>();
        auto reply = promise->get_future();
        (*dispatcher)(dispatch::Call{name, std::move(args), "main", [promise](dispatch::Outcome o) {
                                         promise->set_value(std::move(o));
                                     }});
        auto out = reply.get();
        if (!out.ok) throw std::runtime_error(name + ": " + out.json);
        return std::move(out.json);
    }
    nlohmann::json call(const std::string& name, nlohmann::json args) {
        return nlohmann::json::parse(call_text(name, std::move(args)));
    }

    test::ProcessResult git(std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/git",    "-C", dir.path().string(),         "-c",
                                         "user.name=bench", "-c", "user.email=bench@localhost"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = test::run_process(argv);
        if (r.exit_code != 0) throw std::runtime_error("git failed: " + r.err);
        return r;
    }
};

Library& library() {
    static Library l;
    return l;
}

double ms_of(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SaveBesideGitCommit(benchmark::State& state) {
    auto& l = library();
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        const std::string text = Library::edited(large_runbook(), ++l.edits);
        auto t = std::chrono::steady_clock::now();
        (void)l.save(l.large_id, "Large", text);
        ours.push_back(ms_of(t));
        test::write_file(l.dir / "large.yaml", text, 0644);
        t = std::chrono::steady_clock::now();
        l.git({"commit", "-q", "-a", "-m", "edit"});
        theirs.push_back(ms_of(t));
    }
    state.counters["ours_ms_median"] = median_of(ours);
    state.counters["git_ms_median"] = median_of(theirs);
    state.counters["ratio_git"] = median_of(ours) / median_of(theirs);
}
BENCHMARK(BM_SaveBesideGitCommit)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VersionsListBesideSqlite3(benchmark::State& state) {
    auto& l = library();
    const std::string db = (l.dir / "kelvantrim.db").string();
    const std::string select = "SELECT * FROM runbook_versions WHERE runbook_id = '" + l.medium_id +
                               "' ORDER BY number DESC";
    std::vector<double> ours, theirs;
    std::size_t versions = 0;
    for (auto _ : state) {
        // Timed until the reply's text is there, as sqlite3's is timed until its output is
        // written; reading the text back into a document is the window's work, not the store's.
        auto t = std::chrono::steady_clock::now();
        const std::string text = l.call_text("runbook_versions_list", {{"runbookId", l.medium_id}});
        ours.push_back(ms_of(t));
        versions = nlohmann::json::parse(text).size();
        t = std::chrono::steady_clock::now();
        auto q = test::run_process({"/usr/bin/sqlite3", "-json", db, select});
        theirs.push_back(ms_of(t));
        if (q.exit_code != 0 || versions != 200) {
            state.SkipWithError(("the versions did not read: " + q.err).c_str());
            return;
        }
    }
    state.counters["ours_ms_median"] = median_of(ours);
    state.counters["sqlite3_ms_median"] = median_of(theirs);
    state.counters["ratio_sqlite3"] = median_of(ours) / median_of(theirs);
    state.counters["versions"] = static_cast<double>(versions);
}
BENCHMARK(BM_VersionsListBesideSqlite3)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// runbook_runs_list at 500 over 20,000 stored runs of five steps with 4 KiB outputs, beside
// `sqlite3 -json` running the same SELECT on the same file.
void BM_RunsListBesideSqlite3(benchmark::State& state) {
    auto& l = library();
    static const bool seeded = [&] {
        nlohmann::json steps = nlohmann::json::array();
        for (int i = 0; i < 5; ++i)
            steps.push_back({{"name", fmt::format("Step {}", i)},
                             {"command", "systemctl status unit"},
                             {"stdout", std::string(4096, 'o')},
                             {"stderr", ""},
                             {"exit_code", 0},
                             {"status", "success"}});
        auto db = l.state->db.lock();
        auto q = db->prepare(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
            "INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, ended_at, status, "
            "output_json) SELECT 'run-' || i, ?1, 'web-' || (i % 50), "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || i || ' minutes'), "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || i || ' minutes'), "
            "'success', ?2 FROM n");
        return q && q->bind(1, l.large_id) && q->bind(2, steps.dump()) && q->run();
    }();
    if (!seeded) {
        state.SkipWithError("could not store the runs");
        return;
    }
    const std::string db = (l.dir / "kelvantrim.db").string();
    std::vector<double> ours, theirs;
    std::size_t runs = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        const std::string text = l.call_text("runbook_runs_list", {{"limit", 500}});
        ours.push_back(ms_of(t));
        runs = nlohmann::json::parse(text).size();
        t = std::chrono::steady_clock::now();
        auto q = test::run_process(
            {"/usr/bin/sqlite3", "-json", db,
             "SELECT id,runbook_id,server_id,started_at,ended_at,status,output_json,trigger,"
             "schedule_id,alert_id FROM runbook_runs ORDER BY started_at DESC LIMIT 500"});
        theirs.push_back(ms_of(t));
        if (q.exit_code != 0 || runs != 500) {
            state.SkipWithError(("the runs did not read: " + q.err).c_str());
            return;
        }
    }
    state.counters["ours_ms_median"] = median_of(ours);
    state.counters["sqlite3_ms_median"] = median_of(theirs);
    state.counters["ratio_sqlite3"] = median_of(ours) / median_of(theirs);
}
BENCHMARK(BM_RunsListBesideSqlite3)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
