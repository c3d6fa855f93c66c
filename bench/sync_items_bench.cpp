// The item writer and reader over the 10,000 rows of the seeded database (sync_seed.hpp), beside
// jq: every row exported (servers, snippets and runbooks through their exports; the other kinds
// built from their rows as the push builds them) and written as its plaintext into one wiping
// buffer reused and wiped between items; the same plaintexts read back with
// ItemPlaintext::from_json; beside them `jq -c .` rewriting the same plaintexts from a JSON-lines
// file. Targets: writing and reading each at most 1.0x jq's time; the writer's peak heap at most
// 2x the largest plaintext plus 64 KiB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "live_heap.hpp"
#include "support/process.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/export.hpp"
#include "sync/local/rows.hpp"
#include "sync/local/scan.hpp"
#include "sync_seed.hpp"

namespace {

namespace fs = std::filesystem;
using klv::bench::must;
using klv::bench::SyncSeed;
using klv::sync_items::ItemPlaintext;

struct Items {
    SyncSeed seed;
    std::vector<ItemPlaintext> items;
    std::vector<std::uint8_t> versions;  // the version rule's answer per item
    std::vector<std::string> texts;      // the written plaintexts
    fs::path lines;
    std::size_t largest = 0;

    Items() {
        auto& c = seed.db;
        must(klv::sync_local::scan(c, seed.keys_dir()).has_value(), "scan");
        must(c.exec("UPDATE sync_items SET revision = 1").has_value(), "revisions");
        auto ids = [&](std::string_view query) {
            auto r = klv::sync_local::rows(c, query);
            must(r.has_value(), "rows");
            return *r;
        };
        auto add = [&](klv::Result<std::optional<klv::sync_local::LiveItem>> r) {
            must(r.has_value() && r->has_value(), "export");
            items.push_back(std::move((*r)->item));
        };
        for (const auto& [id, _] : ids("SELECT id, NULL FROM servers"))
            add(klv::sync_local::export_server(c, id));
        for (const auto& [id, _] : ids("SELECT id, NULL FROM command_snippets"))
            add(klv::sync_local::export_snippet(c, id));
        for (const auto& [id, _] : ids("SELECT id, NULL FROM runbooks"))
            add(klv::sync_local::export_runbook(c, id));
        using namespace klv::sync_items;
        for (const auto& [id, _] : ids("SELECT server_id, NULL FROM credentials"))
            items.push_back({klv::sync_store::ItemKind::Credential,
                             CredentialData{*klv::sync_local::server_item_id(c, id).value(),
                                            "correct horse battery staple"}});
        for (const auto& [id, _] : ids("SELECT server_id, NULL FROM jump_hosts"))
            items.push_back(
                {klv::sync_store::ItemKind::JumpHost,
                 JumpHostData{*klv::sync_local::server_item_id(c, id).value(), "jump.example", 22,
                              "ops", KeyRef{KeyRef::Form::Path, "/home/ops/.ssh/id"}}});
        for (const auto& [id, _] : ids("SELECT DISTINCT server_id, NULL FROM server_route_hops"))
            items.push_back({klv::sync_store::ItemKind::ServerRoute,
                             RouteData{*klv::sync_local::server_item_id(c, id).value(),
                                       {"a1b2c3d4-0000-4000-8000-000000000001",
                                        "a1b2c3d4-0000-4000-8000-000000000002"}}});
        for (const auto& [id, name] : ids("SELECT id, name FROM identities"))
            items.push_back({klv::sync_store::ItemKind::Identity,
                             IdentityData{*name, "ops", "key", std::nullopt, std::nullopt}});
        for (const auto& [path, _] : ids("SELECT DISTINCT private_key_path, NULL FROM servers "
                                         "WHERE private_key_path != ''")) {
            auto text = klv::sync_keys::read_key_file(path);
            must(text.has_value(), "key");
            items.push_back({klv::sync_store::ItemKind::SshKey,
                             SshKeyData{fs::path(path).filename().string(),
                                        std::string(text->data(), text->size()),
                                        klv::sync_keys::read_public_key(path)}});
        }
        klv::vault_crypto::SecretString out;
        lines = seed.dir.path() / "items.jsonl";
        std::ofstream file(lines, std::ios::binary);
        for (const auto& item : items) {
            versions.push_back(klv::sync_local::item_version(item));
            klv::sync_items::write_plaintext(item, versions.back(), out);
            texts.emplace_back(out.data(), out.size());
            largest = std::max(largest, out.size());
            file << texts.back() << '\n';
        }
    }
};

Items& items() {
    static Items i;
    return i;
}

// The writer alone, with the version rule's answers taken before (BM_VersionRule times those).
void BM_WriteAll(benchmark::State& state) {
    auto& w = items();
    klv::vault_crypto::SecretString out;
    for (auto _ : state) {
        for (std::size_t i = 0; i < w.items.size(); ++i) {
            const auto& item = w.items[i];
            klv::sync_items::write_plaintext(item, w.versions[i], out);
            benchmark::DoNotOptimize(out.data());
            klv::vault_crypto::wipe(out.data(), out.size());
        }
    }
    state.counters["items"] = static_cast<double>(w.items.size());
}

// The version rule over the same items: the runbooks' YAML read to see whether it uses step rules.
void BM_VersionRule(benchmark::State& state) {
    auto& w = items();
    for (auto _ : state)
        for (const auto& item : w.items)
            benchmark::DoNotOptimize(klv::sync_local::item_version(item));
}

void BM_ReadAll(benchmark::State& state) {
    auto& w = items();
    for (auto _ : state)
        for (const auto& text : w.texts) {
            auto item = ItemPlaintext::from_json(text);
            if (!item) state.SkipWithError(item.error().display().c_str());
            benchmark::DoNotOptimize(item);
        }
}

void BM_JqRewrite(benchmark::State& state) {
    auto& w = items();
    for (auto _ : state) {
        auto r = klv::test::run_process(
            {"/bin/sh", "-c", "/usr/bin/jq -c . \"$0\" > /dev/null", w.lines.string()});
        if (r.exit_code != 0) state.SkipWithError(r.err.c_str());
    }
}

void BM_WriterHeap(benchmark::State& state) {
    auto& w = items();
    long long peak = 0;
    for (auto _ : state) {
        klv::bench::PeakWatch watch;
        klv::vault_crypto::SecretString out;
        for (std::size_t i = 0; i < w.items.size(); ++i) {
            klv::sync_items::write_plaintext(w.items[i], w.versions[i], out);
            klv::vault_crypto::wipe(out.data(), out.size());
        }
        peak = std::max(peak, watch.growth());
    }
    state.counters["peak_heap"] = static_cast<double>(peak);
    state.counters["largest"] = static_cast<double>(w.largest);
    state.counters["target"] = static_cast<double>(2 * w.largest + 64 * 1024);
}

BENCHMARK(BM_WriteAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionRule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JqRewrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriterHeap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
