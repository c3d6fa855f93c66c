// The identity links that the bulk edit and the backup read for every server, the resolver of one
// server's effective login, and the rewrite of the servers an identity change touches.
// Targets: all_links of 10,000 servers under 50 ms; 10,000 calls of links under 100 ms; resolve
// of a server three folders deep under 0.2 ms (keyring excluded: a key identity); the rewrite of
// 1,000 servers linked to one password identity against a real Secret Service under 10 s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inventory/commands/identity_resolve.hpp"
#include "inventory/identities.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ci = klv::commands::identities;
namespace ids = klv::identities;

void must(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

struct World {
    klv::test::TempDir dir;
    std::unique_ptr<klv::SharedDatabase> db;
    std::vector<std::string> ids;

    // `servers` rows; each has an identity or an own-field list; those linked to `identity`
    // use it.
    World(int servers, const std::string& identity_auth) {
        auto c = klv::database::open(dir.path());
        must(c.has_value(), "open");
        db = std::make_unique<klv::SharedDatabase>(std::move(*c));
        auto lock = db->lock();
        must(lock->exec(fmt::format(
                            "INSERT INTO identities (id, name, username, auth_type, created_at, "
                            "updated_at) VALUES ('ident', 'deploy', 'deploy', '{}', 'c', 'u');"
                            "INSERT INTO group_defaults (group_name, username, port, updated_at) "
                            "VALUES ('a', 'ua', 2200, 'u'), ('a/b', NULL, 2201, 'u'), "
                            "('a/b/c', 'uc', NULL, 'u');",
                            identity_auth))
                 .has_value(),
             "identities");
        must(lock->exec("BEGIN").has_value(), "begin");
        auto insert = lock->prepare(
            "INSERT INTO servers (id, name, host, port, username, protocols_json, auth_type, "
            "group_name, identity_id, overrides_json, created_at, updated_at) VALUES (?1, ?2, "
            "?3, 22, 'ops', '[\"ssh\"]', 'key', 'a/b/c', ?4, ?5, 'c', 'u')");
        must(insert.has_value(), "prepare");
        for (int i = 0; i < servers; ++i) {
            std::string id = fmt::format("server-{:05}", i);
            must(insert->bind(1, id) && insert->bind(2, "web " + std::to_string(i)) &&
                     insert->bind(3, fmt::format("host{}.example", i)) &&
                     insert->bind(4, i % 2 == 0 || identity_auth == "password"
                                         ? std::optional<std::string>("ident")
                                         : std::nullopt) &&
                     insert->bind(5, std::optional<std::string>(R"(["port","username"])")) &&
                     insert->run() && insert->reset(),
                 "insert");
            ids.push_back(std::move(id));
        }
        must(lock->exec("COMMIT").has_value(), "commit");
    }
};

void BM_AllLinks(benchmark::State& state) {
    World world(10000, "key");
    for (auto _ : state) {
        auto c = world.db->lock();
        auto links = ids::all_links(*c);
        must(links && links->size() == 10000, "all_links");
        benchmark::DoNotOptimize(links);
    }
}
BENCHMARK(BM_AllLinks)->Unit(benchmark::kMillisecond);

void BM_LinksOfEveryServer(benchmark::State& state) {
    World world(10000, "key");
    for (auto _ : state) {
        auto c = world.db->lock();
        for (const auto& id : world.ids) {
            auto links = ids::links(*c, id);
            benchmark::DoNotOptimize(links);
        }
    }
}
BENCHMARK(BM_LinksOfEveryServer)->Unit(benchmark::kMillisecond);

// The same reads inside one transaction, as a caller that reads every server does: SQLite then
// takes its file lock once instead of once per statement.
void BM_LinksOfEveryServerInOneTransaction(benchmark::State& state) {
    World world(10000, "key");
    for (auto _ : state) {
        auto c = world.db->lock();
        auto tx = klv::sqlite::Transaction::begin(*c);
        must(tx.has_value(), "begin");
        for (const auto& id : world.ids) {
            auto links = ids::links(*c, id);
            benchmark::DoNotOptimize(links);
        }
    }
}
BENCHMARK(BM_LinksOfEveryServerInOneTransaction)->Unit(benchmark::kMillisecond);

void BM_ResolveThreeFoldersDeep(benchmark::State& state) {
    World world(100, "key");
    const klv::sync_secrets::OsSecrets secrets;
    for (auto _ : state) {
        klv::models::ServerInput in;
        in.id = world.ids[0];
        in.name = "web";
        in.host = "web.example";
        in.port = 22;
        in.username = "ops";
        in.auth_type = "key";
        in.group_name = "a/b/c";
        auto links = ci::resolve(*world.db, secrets, in, {"ident", {"identity"}}, false);
        must(links.has_value(), "resolve");
        benchmark::DoNotOptimize(in);
    }
}
BENCHMARK(BM_ResolveThreeFoldersDeep)->Unit(benchmark::kMicrosecond);

void BM_Rewrite1000AgainstTheSecretService(benchmark::State& state) {
    klv::test::SecretServiceEnvironment keyring(klv::test::SecretServicePeer::Mode::Keyring);
    keyring.SetUp();
    {
        World world(1000, "password");
        klv::sync_worker::Worker worker;  // what the desktop's re-saves nudge
        must(klv::vault::platform::set_secret("identity::ident", "bench-password").has_value(),
             "identity password");
        // The first rewrite gives every server its copy of the password; the second finds the
        // copies in place.
        for (auto _ : state) {
            auto report = ci::rewrite_servers(*world.db, &worker, world.ids);
            must(report.updated.size() == 1000, "rewrite");
        }
        auto started = std::chrono::steady_clock::now();
        auto again = ci::rewrite_servers(*world.db, &worker, world.ids);
        must(again.updated.size() == 1000, "rewrite again");
        state.counters["again_s"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i)
            must(klv::vault::platform::get_secret("identity::ident").has_value(), "get");
        state.counters["get_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count() /
            100;
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i)
            must(klv::vault::platform::set_secret("bench::set", "value-" + std::to_string(i))
                     .has_value(),
                 "set");
        state.counters["set_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count() /
            100;
    }
    keyring.TearDown();
}
BENCHMARK(BM_Rewrite1000AgainstTheSecretService)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
