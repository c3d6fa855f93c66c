// The sync tables and the synced key files on a large real database file, in one run beside
// their peers:
// - a local change (the marks, then the worker's nudge) for a server whose server and credential
//   mappings are live, among 100,000 mappings, on its own (a commit of its own, as a caller
//   outside a transaction pays), and the
//   server_save that writes the same marks in its own transaction beside the save of a server
//   without mappings, whose marks find nothing to write (target: the difference, the mark's
//   share, at most 5 % of the save), and the marks alone inside an open transaction;
// - sync_status's reads (no request: the device is signed out) over 100,000 mappings, 10,000
//   dirty, 150 failures and 5,000 servers, beside the sqlite3 program running the same queries
//   on a copy of the file (target: at most 1.0x the program and under 20 ms);
// - ensure_server_key_files for a server and two bastions whose synced key files are present
//   (target: under 100 us), and the restore of three missing 4 KiB keys beside `install -m 600`
//   of the same files.
// The pairs are run as repetitions of each (--benchmark_repetitions, medians reported).

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "inventory/commands/server_commands.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/commands/sync_status.hpp"
#include "sync/engine/signals.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/wrap.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = klv::vault_crypto;

void must(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

constexpr int kServers = 5000;
constexpr int kMappings = 100000;
constexpr int kDirty = 10000;
constexpr int kFailures = 150;

// 5,000 servers with live server and credential mappings, the rest of 100,000 mappings as
// snippets, 10,000 of them dirty, and 150 failures.
struct World {
    klv::test::TempDir dir;
    klv::test::ScopedEnv env;
    klv::vault::platform::ScopedMemoryKeyring keyring;
    std::shared_ptr<klv::AppState> state;

    World() {
        env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
        auto c = klv::database::open(dir.path() / "data");
        must(c.has_value(), "open");
        state = std::make_shared<klv::AppState>(std::move(*c), false);
        auto lock = state->db.lock();
        auto tx = klv::sqlite::Transaction::begin(*lock);
        must(tx.has_value(), "begin");
        for (int i = 0; i < kServers; ++i) {
            klv::models::ServerInput in;
            in.id = fmt::format("srv-{:05}", i);
            in.name = fmt::format("server-{:05}", i);
            in.host = fmt::format("10.0.{}.{}", i / 250, i % 250);
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh"};
            in.auth_type = "key";
            in.private_key_path = "/home/ops/.ssh/id_ed25519";
            must(klv::database::upsert_server(*lock, in).has_value(), "server");
        }
        {
            // The same profile with no sync mapping: its save's marks write nothing.
            klv::models::ServerInput in;
            in.id = "srv-unmapped";
            in.name = "server-unmapped";
            in.host = "10.0.4.235";
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh"};
            in.auth_type = "key";
            in.private_key_path = "/home/ops/.ssh/id_ed25519";
            must(klv::database::upsert_server(*lock, in).has_value(), "unmapped server");
        }
        auto st = lock->prepare(
            "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, change_seq, "
            "updated_at) VALUES (?1, ?2, ?3, 3, ?4, 1, '2026-01-01T00:00:00+00:00')");
        must(st.has_value(), "prepare");
        for (int i = 0; i < kMappings; ++i) {
            const bool server = i < kServers, credential = i >= kServers && i < 2 * kServers;
            const std::string table = server       ? "servers"
                                      : credential ? "credentials"
                                                   : "command_snippets";
            const std::string local = server       ? fmt::format("srv-{:05}", i)
                                      : credential ? fmt::format("srv-{:05}", i - kServers)
                                                   : fmt::format("snip-{:06}", i);
            must(st->reset().has_value() && st->bind(1, fmt::format("item-{:06}", i)).has_value() &&
                     st->bind(2, table).has_value() && st->bind(3, local).has_value() &&
                     st->bind(4, static_cast<std::int64_t>(i % (kMappings / kDirty) == 0 ? 1 : 0))
                         .has_value() &&
                     st->run().has_value(),
                 "mapping");
        }
        for (int i = 0; i < kFailures; ++i)
            must(klv::sync_store::record_failure(*lock, fmt::format("item-{:06}", i * 7),
                                                 "could not be applied")
                     .has_value(),
                 "failure");
        must(tx->commit().has_value(), "commit");
    }
};

World& world() {
    static auto* w = new World;
    return *w;
}

// The sync worker's control block the saves nudge, as the desktop's registered one.
klv::sync_worker::Worker& worker() {
    static auto* w = new klv::sync_worker::Worker;
    return *w;
}

// A local change as a row writer and its caller make it: the marks, then the nudge.
void BM_LocalChange(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        {
            auto lock = w.state->db.lock();
            (void)klv::sync_worker::mark_change(*lock, klv::sync_store::ItemKind::Server,
                                                "srv-01234");
        }
        worker().nudge();
    }
}
BENCHMARK(BM_LocalChange)->Unit(benchmark::kMicrosecond);

// The same marks where a save writes them: inside an open transaction, which pays no commit of
// its own (rolled back at the end, so the file stays as it was).
void BM_MarkInsideATransaction(benchmark::State& state) {
    auto& w = world();
    auto lock = w.state->db.lock();
    must(lock->exec("BEGIN IMMEDIATE").has_value(), "begin");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            klv::sync_worker::mark_change(*lock, klv::sync_store::ItemKind::Server, "srv-01234"));
    must(lock->exec("ROLLBACK").has_value(), "rollback");
}
BENCHMARK(BM_MarkInsideATransaction)->Unit(benchmark::kMicrosecond);

// One server_save; `id` is a server with live server and credential mappings (its save writes
// both marks in its own transaction) or, for the pair's other half, one without (the marks'
// updates find nothing to write). The difference of the two is what the mark costs the save.
void save_loop(benchmark::State& state, const char* id) {
    auto& w = world();
    auto server = klv::commands::servers::list_servers(*w.state);
    must(server.has_value(), "list");
    int n = 0;
    for (auto _ : state) {
        klv::models::ServerInput in;
        in.id = id;
        in.name = fmt::format("{}-{}", id, n++);
        in.host = "10.0.4.234";
        in.port = 22;
        in.username = "ops";
        in.protocols = {"ssh"};
        in.auth_type = "key";
        in.private_key_path = "/home/ops/.ssh/id_ed25519";
        auto [event, saved] = klv::commands::servers::save_server(w.state->db, &worker(),
                                                                  std::move(in), std::nullopt);
        if (!saved) state.SkipWithError(saved.error().message().c_str());
    }
}
void BM_ServerSave(benchmark::State& state) {
    save_loop(state, "srv-01234");
}
BENCHMARK(BM_ServerSave)->Unit(benchmark::kMicrosecond);
void BM_ServerSaveWithoutMappings(benchmark::State& state) {
    save_loop(state, "srv-unmapped");
}
BENCHMARK(BM_ServerSaveWithoutMappings)->Unit(benchmark::kMicrosecond);

void BM_SyncStatus(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto s = klv::commands::sync::compute_status(*w.state, &worker(), false);
        if (!s) state.SkipWithError(s.error().message().c_str());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SyncStatus)->Unit(benchmark::kMillisecond);

// The same reads by the sqlite3 program on a copy of the file.
void BM_Sqlite3SameQueries(benchmark::State& state) {
    auto& w = world();
    const fs::path copy = w.dir.path() / "copy.db";
    if (!fs::exists(copy)) {
        auto lock = w.state->db.lock();
        must(lock->exec("VACUUM INTO '" + copy.string() + "'").has_value(), "copy");
    }
    const std::string queries =
        "SELECT user_id, vault_id, key_epoch, public_key, sealed_vault_key, cursor, enabled, "
        "opted_out, last_sync_at, last_error FROM sync_state WHERE singleton_id = 1;\n"
        "SELECT COUNT(*) FROM sync_items WHERE dirty = 1;\n"
        "SELECT f.item_id, f.reason, f.seen_at, m.local_table, m.local_id, CASE m.local_table WHEN "
        "'servers' THEN (SELECT name FROM servers WHERE id = m.local_id) WHEN 'credentials' THEN "
        "(SELECT name FROM servers WHERE id = m.local_id) WHEN 'jump_hosts' THEN (SELECT name FROM "
        "servers WHERE id = m.local_id) WHEN 'command_snippets' THEN (SELECT label FROM "
        "command_snippets WHERE id = m.local_id) WHEN 'runbooks' THEN (SELECT name FROM runbooks "
        "WHERE id = m.local_id) WHEN 'identities' THEN (SELECT name FROM identities WHERE id = "
        "m.local_id) END FROM sync_failures f LEFT JOIN sync_items m ON m.item_id = f.item_id "
        "ORDER BY f.seen_at DESC, f.item_id ASC LIMIT 100;\n"
        "SELECT id, private_key_path FROM servers WHERE private_key_path IS NOT NULL UNION ALL "
        "SELECT server_id, private_key_path FROM jump_hosts;\n";
    klv::test::ProcessOptions o;
    o.stdin_data = queries;
    for (auto _ : state) {
        auto r = klv::test::run_process({"/usr/bin/sqlite3", copy.string()}, o);
        if (r.exit_code != 0) state.SkipWithError(r.err.c_str());
    }
}
BENCHMARK(BM_Sqlite3SameQueries)->Unit(benchmark::kMillisecond);

// A server and two bastions whose synced key files are in place, and three missing 4 KiB keys.
struct Keys {
    klv::test::TempDir dir;
    klv::test::ScopedEnv env;
    klv::vault::platform::ScopedMemoryKeyring keyring;
    std::shared_ptr<klv::AppState> state;
    klv::models::Server server;
    std::vector<fs::path> paths;
    std::vector<fs::path> plain;  // the same texts as files for install

    Keys() {
        env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
        auto c = klv::database::open(dir.path() / "data");
        must(c.has_value(), "open");
        state = std::make_shared<klv::AppState>(std::move(*c), false);
        vc::Key32 secret, vault_key;
        klv::random_bytes(std::as_writable_bytes(std::span(secret.data(), 32)));
        klv::random_bytes(std::as_writable_bytes(std::span(vault_key.data(), 32)));
        must(klv::vault::platform::set_secret("sync::account-key",
                                              klv::base64::encode(secret.data(), 32, true))
                 .has_value(),
             "key");
        auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(secret));
        klv::sync_store::Binding b{
            "user-1", "vault-1", 1, klv::base64::encode(pair.public_key.data(), 32, true), {}};
        b.sealed_vault_key = *vc::wrap::seal_vault_key(
            pair, pair.public_key, {"vault-1", "user-1", "user-1", 1}, vault_key);
        auto lock = state->db.lock();
        must(klv::sync_store::bind(*lock, b).has_value(), "bind");
        const fs::path keys = klv::sync_worker::keys_dir();
        for (int i = 0; i < 3; ++i) {
            const std::string item = klv::uuid_v4();
            const fs::path path = keys / item / "id_ed25519";
            const std::string text(4096, static_cast<char>('a' + i));
            const std::string plaintext = nlohmann::json{
                {"type", "ssh_key"},
                {"v", 1},
                {"data",
                 {{"label", "id_ed25519"},
                  {"private_key", text},
                  {"public_key", nullptr}}}}.dump();
            auto sealed = vc::item::seal_item(
                vault_key, "vault-1", item, 1, 1,
                vc::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                             plaintext.size()));
            must(sealed.has_value(), "seal");
            auto st = lock->prepare(
                "INSERT INTO sync_items (item_id, local_table, local_id, revision, ciphertext, "
                "updated_at) VALUES (?1, 'ssh_keys', ?2, 1, ?3, 'x')");
            must(st.has_value() && st->bind(1, item).has_value() &&
                     st->bind(2, path.string()).has_value() &&
                     st->bind_blob(3, *sealed).has_value() && st->run().has_value(),
                 "mapping");
            paths.push_back(path);
            const fs::path p = dir.path() / fmt::format("plain-{}", i);
            klv::test::write_file(p, text + "\n");
            plain.push_back(p);
        }
        server.id = "s1";
        server.private_key_path = paths[0].string();
        for (int i = 1; i < 3; ++i) {
            klv::models::Server hop;
            hop.auth_type = "key";
            hop.private_key_path = paths[i].string();
            server.route.push_back(klv::models::RouteHop::saved(hop));
        }
    }
    void remove_files() {
        for (const auto& p : paths)
            fs::remove_all(p.parent_path());
    }
};

Keys& keys() {
    static auto* k = new Keys;
    return *k;
}

void BM_EnsureKeyFilesPresent(benchmark::State& state) {
    auto& k = keys();
    must(klv::sync_worker::ensure_server_key_files(k.state->db, k.server).has_value(),
         "first restore");
    for (auto _ : state) {
        auto r = klv::sync_worker::ensure_server_key_files(k.state->db, k.server);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_EnsureKeyFilesPresent)->Unit(benchmark::kMicrosecond);

void BM_RestoreThreeMissingKeys(benchmark::State& state) {
    auto& k = keys();
    for (auto _ : state) {
        state.PauseTiming();
        k.remove_files();
        state.ResumeTiming();
        auto r = klv::sync_worker::ensure_server_key_files(k.state->db, k.server);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_RestoreThreeMissingKeys)->Unit(benchmark::kMicrosecond);

// The same three files put in place by `install -m 600 -D`.
void BM_InstallThreeFiles(benchmark::State& state) {
    auto& k = keys();
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        fmt::format("install -m 600 -D {} {} && install -m 600 -D {} {} && install -m 600 -D {} {}",
                    k.plain[0].string(), k.paths[0].string(), k.plain[1].string(),
                    k.paths[1].string(), k.plain[2].string(), k.paths[2].string())};
    for (auto _ : state) {
        state.PauseTiming();
        k.remove_files();
        state.ResumeTiming();
        auto r = klv::test::run_process(argv);
        if (r.exit_code != 0) state.SkipWithError(r.err.c_str());
    }
}
BENCHMARK(BM_InstallThreeFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
