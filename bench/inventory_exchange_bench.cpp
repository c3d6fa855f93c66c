// The servers exchange file and import batches on a large inventory in a real database file.
// Targets:
// - servers_export of 2,000 servers (half behind one shared two-hop route) from 10,000, with 200
//   registered secrets and the file written: under 150 ms, at most 32 MiB of heap above the start;
// - inventory_import_preview of that file and of a 4 MiB file: no slower than `jq .` of the same
//   file (measured beside it), at most 64 MiB of heap for the 4 MiB file;
// - inventory_import_record of 4,000 ids among 10,000 servers with 3,000 route hops, 2,000 tunnels
//   and 2,000 alert rules: under 200 ms;
// - inventory_import_undo of 1,000 unchanged servers with the in-memory keyring: under 2 s (and,
//   for the record, the same against a real Secret Service).
// The heap figures count operator new (SQLite's own cache is bounded and not counted).

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "inventory/commands/import_batch.hpp"
#include "inventory/commands/import_commands.hpp"
#include "inventory/commands/server_commands.hpp"
#include "live_heap.hpp"
#include "os/shell.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/servers.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace batch = klv::commands::servers::import_batch;

void must(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

void exec(klv::sqlite::Connection& c, const std::string& sql) {
    auto st = c.exec(sql);
    if (!st) fmt::print(stderr, "{}: {}\n", sql.substr(0, 80), st.error().display());
    must(st.has_value(), "statement");
}

// `count` servers; every fifth has tags, a folder and four options. With `routed`, servers 2 to
// 1001 go through bastions 0 and 1.
struct Inventory {
    klv::test::TempDir dir;
    std::shared_ptr<klv::AppState> state;
    std::vector<std::string> ids;

    explicit Inventory(int count, bool routed = false) {
        auto c = klv::database::open(dir.path());
        must(c.has_value(), "open");
        state = std::make_shared<klv::AppState>(std::move(*c), false);
        auto lock = state->db.lock();
        auto tx = klv::sqlite::Transaction::begin(*lock);
        must(tx.has_value(), "begin");
        for (int i = 0; i < count; ++i) {
            klv::models::ServerInput in;
            in.id = fmt::format("srv-{:05}", i);
            in.name = fmt::format("server-{:05}", i);
            in.host = fmt::format("10.0.{}.{}", i / 250, i % 250);
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh", "sftp"};
            in.auth_type = "key";
            in.private_key_path = "/home/ops/.ssh/id_ed25519";
            in.environment = "production";
            if (i % 5 == 0) {
                in.tags = {"prod", "eu"};
                in.group_name = fmt::format("dc-{}/rack-{}", i % 3, i % 17);
                in.ssh_options = klv::models::SshOptions{};
                in.ssh_options->keepalive_secs = 30;
                in.ssh_options->compression = true;
                in.ssh_options->env_vars = {{"LANG", "C.UTF-8"}};
            }
            must(klv::database::upsert_server(*lock, in).has_value(), "server");
            ids.push_back(*in.id);
        }
        if (routed)
            for (int i = 2; i < 1002; ++i)
                for (int hop = 0; hop < 2; ++hop)
                    exec(*lock, fmt::format("INSERT INTO server_route_hops (server_id, position, "
                                            "hop_server_id, updated_at) VALUES ('{}', {}, '{}', "
                                            "'2026-01-01T00:00:00Z')",
                                            ids[i], hop, ids[hop]));
        must(tx->commit().has_value(), "commit");
    }
};

void register_secrets() {
    for (int i = 0; i < 200; ++i)
        klv::redaction::register_secret(fmt::format("secret-value-{:04}-x", i));
    klv::redaction::finish_preload();
}

long long bytes_of(const std::filesystem::path& p) {
    return static_cast<long long>(std::filesystem::file_size(p));
}

void BM_Export(benchmark::State& state) {
    Inventory inventory(10000, true);
    register_secrets();
    const std::vector<std::string> requested(inventory.ids.begin(), inventory.ids.begin() + 2000);
    const auto path = inventory.dir.path() / "export.klvservers";
    long long peak = 0;
    for (auto _ : state) {
        const klv::bench::PeakWatch watch;
        auto result =
            klv::commands::imports::export_servers(*inventory.state, requested, path.string());
        if (!result) {
            fmt::print(stderr, "export: {}\n", result.error().to_json_text());
            state.SkipWithError("the export failed");
            return;
        }
        peak = std::max(peak, watch.growth());
        benchmark::DoNotOptimize(result);
    }
    state.counters["heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["file_KiB"] = static_cast<double>(bytes_of(path)) / 1024.0;
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

// The export's file (about 1 MB), or a 4 MiB file of long environment values.
std::filesystem::path exchange_file(const klv::test::TempDir& dir, bool large) {
    const auto path = dir.path() / (large ? "large.klvservers" : "export.klvservers");
    if (!large) {
        Inventory inventory(10000, true);
        std::vector<std::string> requested(inventory.ids.begin(), inventory.ids.begin() + 2000);
        auto result =
            klv::commands::imports::export_servers(*inventory.state, requested, path.string());
        must(result.has_value(), "export");
        return path;
    }
    std::string text = R"({"format":"kelvantrim-servers","version":1,"servers":[)";
    const std::string value(4000, 'v');
    for (int i = 0; text.size() < 4 * 1024 * 1024 - 8000; ++i)
        text += fmt::format(
            R"({}{{"name":"s{}","host":"10.0.0.1","protocols":["ssh"],"username":"u",)"
            R"("environment":"dev","ssh_options":{{"env_vars":[{{"name":"V","value":"{}"}}]}}}})",
            i ? "," : "", i, value);
    text += "]}";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

void BM_ExchangePreview(benchmark::State& state) {
    klv::test::TempDir dir;
    const auto path = exchange_file(dir, state.range(0) != 0);
    long long peak = 0;
    for (auto _ : state) {
        const klv::bench::PeakWatch watch;
        auto preview = klv::commands::imports::preview_file(path.string());
        if (!preview) state.SkipWithError(preview.error().message().c_str());
        peak = std::max(peak, watch.growth());
        benchmark::DoNotOptimize(preview);
    }
    state.counters["heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["file_KiB"] = static_cast<double>(bytes_of(path)) / 1024.0;
}
BENCHMARK(BM_ExchangePreview)->ArgNames({"large"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The yardstick: `jq . <file> > /dev/null` on the same files, started and waited for.
void BM_JqSameFile(benchmark::State& state) {
    klv::test::TempDir dir;
    const auto path = exchange_file(dir, state.range(0) != 0);
    const auto jq = klv::platform::find_in_path("jq");
    if (!jq) {
        state.SkipWithError("jq is not installed");
        return;
    }
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            ::execl(jq->c_str(), "jq", ".", path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("jq failed");
    }
}
BENCHMARK(BM_JqSameFile)->ArgNames({"large"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Record(benchmark::State& state) {
    Inventory inventory(10000);
    {
        auto c = inventory.state->db.lock();
        must(c->exec("BEGIN").has_value(), "begin");
        for (int i = 0; i < 3000; ++i)
            exec(*c,
                 fmt::format("INSERT INTO server_route_hops (server_id, position, hop_server_id, "
                             "updated_at) VALUES ('{}', 0, '{}', '2026-01-01T00:00:00Z')",
                             inventory.ids[i + 10], inventory.ids[i % 10]));
        for (int i = 0; i < 2000; ++i) {
            exec(*c,
                 fmt::format("INSERT INTO tunnels (id, server_id, type, local_host, local_port, "
                             "remote_host, remote_port, status, created_at) VALUES ('t{}', "
                             "'{}', 'local', '127.0.0.1', 8000, 'db', 5432, 'stopped', "
                             "'2026-01-01T00:00:00Z')",
                             i, inventory.ids[(i * 7) % 10000]));
            exec(*c, fmt::format("INSERT INTO alert_rules (id, server_id, metric, comparison, "
                                 "threshold, consecutive_samples, cooldown_seconds, enabled, "
                                 "created_at, updated_at) VALUES ('a{}', '{}', 'cpu', 'above', "
                                 "90, 3, 600, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                                 i, inventory.ids[(i * 13) % 10000]));
        }
        must(c->exec("COMMIT").has_value(), "commit");
    }
    const std::vector<std::string> ids(inventory.ids.begin(), inventory.ids.begin() + 4000);
    int n = 0;
    for (auto _ : state) {
        auto recorded = batch::record(inventory.state->db, fmt::format("batch-{}", n++), ids);
        if (!recorded) state.SkipWithError(recorded.error().message().c_str());
        benchmark::DoNotOptimize(recorded);
    }
}
BENCHMARK(BM_Record)->Unit(benchmark::kMillisecond);

// Undo of 1,000 unchanged servers; each removal also clears the server's keyring entry.
void undo_thousand(benchmark::State& state) {
    int round = 0;
    klv::sync_worker::Worker worker;  // what the desktop's removals nudge
    for (auto _ : state) {
        state.PauseTiming();
        auto inventory = std::make_unique<Inventory>(1000);
        auto recorded =
            batch::record(inventory->state->db, fmt::format("undo-{}", round++), inventory->ids);
        must(recorded.has_value(), "record");
        state.ResumeTiming();
        auto report =
            batch::undo(inventory->state->db, recorded->batch_id, [&](const std::string& id) {
                return klv::commands::servers::remove_server(*inventory->state, &worker, id);
            });
        if (!report || report->removed != 1000) state.SkipWithError("undo did not remove all");
        state.PauseTiming();
        inventory.reset();
        state.ResumeTiming();
    }
}

void BM_Undo(benchmark::State& state) {
    klv::vault::platform::ScopedMemoryKeyring keyring;
    undo_thousand(state);
}
BENCHMARK(BM_Undo)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same against a real Secret Service (a private gnome-keyring).
void BM_UndoAgainstTheSecretService(benchmark::State& state) {
    klv::test::SecretServiceEnvironment keyring(klv::test::SecretServicePeer::Mode::Keyring);
    keyring.SetUp();
    undo_thousand(state);
    keyring.TearDown();
}
BENCHMARK(BM_UndoAgainstTheSecretService)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
