// One settings load from a real database file: the normal path (one strict read and one
// validation of the stored row), the repair path of a damaged row (warned about only once), and
// one save in its transaction.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "store/database.hpp"
#include "store/settings/settings_store.hpp"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "klv-settings-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

klv::AppSettings sample() {
    klv::AppSettings s;
    s.theme = klv::settings::Theme::tokyo_night;
    s.terminal_font_size = 15;
    s.anydesk_path = "/usr/bin/anydesk";
    s.external_editor_path = "/usr/bin/code";
    s.ai_suggestions_provider = klv::settings::AiSuggestionsProvider::openai_compatible;
    return s;
}

void BM_LoadSettings(benchmark::State& state) {
    TempFolder tmp;
    auto c = klv::database::open(tmp.path);
    if (!c) return state.SkipWithError(c.error().display().c_str());
    if (auto st = klv::database::save_settings(*c, sample()); !st)
        return state.SkipWithError(st.error().display().c_str());
    for (auto _ : state) {
        auto loaded = klv::database::load_settings(*c);
        if (!loaded) return state.SkipWithError(loaded.error().display().c_str());
        benchmark::DoNotOptimize(loaded->terminal_font_size);
    }
}
BENCHMARK(BM_LoadSettings);

void BM_LoadDamagedSettings(benchmark::State& state) {
    TempFolder tmp;
    auto c = klv::database::open(tmp.path);
    if (!c) return state.SkipWithError(c.error().display().c_str());
    nlohmann::json doc = nlohmann::json::parse(klv::settings::write_settings(sample()));
    doc["terminal_font_size"] = 40;
    doc["theme"] = "unknown";
    auto stmt = c->prepare(
        "INSERT INTO app_settings (singleton_id, schema_version, value_json, updated_at) "
        "VALUES (1, 1, ?1, 'x')");
    if (!stmt || !stmt->bind(1, doc.dump()) || !stmt->run())
        return state.SkipWithError("could not plant the damaged row");
    for (auto _ : state) {
        auto loaded = klv::database::load_settings(*c);
        if (!loaded) return state.SkipWithError(loaded.error().display().c_str());
        benchmark::DoNotOptimize(loaded->terminal_font_size);
    }
}
BENCHMARK(BM_LoadDamagedSettings);

void BM_SaveSettings(benchmark::State& state) {
    TempFolder tmp;
    auto c = klv::database::open(tmp.path);
    if (!c) return state.SkipWithError(c.error().display().c_str());
    const auto s = sample();
    for (auto _ : state) {
        if (auto st = klv::database::save_settings(*c, s); !st)
            return state.SkipWithError(st.error().display().c_str());
    }
}
BENCHMARK(BM_SaveSettings);

}  // namespace

BENCHMARK_MAIN();
