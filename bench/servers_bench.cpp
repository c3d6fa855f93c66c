// The server commands on a large inventory in a real database file: the listing the page reads
// (the rows and their JSON reply) and the bulk edit of half of it in one transaction.
// Targets, on 10,000 servers: servers_list under 50 ms; a bulk edit of 5,000 under 1 s.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "inventory/commands/bulk_edit.hpp"
#include "inventory/commands/server_commands.hpp"
#include "models/record.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/rows/servers.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace bulk = klv::commands::servers::bulk_edit;

void must(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

// `count` key-login servers, a third of them ungrouped, the others in 17 folders, each with
// options, tags and notes like an imported inventory.
struct Inventory {
    klv::test::TempDir dir;
    std::shared_ptr<klv::AppState> state;
    std::vector<std::string> ids;

    explicit Inventory(int count) {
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
            in.tags = {"prod", "eu"};
            in.notes = "rack 4, row " + std::to_string(i % 40);
            if (i % 3 != 0) in.group_name = fmt::format("group-{}", i % 17);
            in.ssh_options = klv::models::SshOptions{};
            in.ssh_options->keepalive_secs = 30;
            must(klv::database::upsert_server(*lock, in).has_value(), "server");
            ids.push_back(*in.id);
        }
        must(tx->commit().has_value(), "commit");
    }
};

// The command's own work: the rows read (and the health caches pruned, when installed).
void BM_ServersList(benchmark::State& state) {
    Inventory inventory(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto list = klv::commands::servers::list_servers(*inventory.state);
        if (!list) state.SkipWithError(list.error().message().c_str());
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServersList)->ArgNames({"servers"})->Arg(10000)->Unit(benchmark::kMillisecond);

// The same with the JSON reply the page receives, as the dispatcher writes it.
void BM_ServersListReply(benchmark::State& state) {
    Inventory inventory(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto list = klv::commands::servers::list_servers(*inventory.state);
        if (!list) state.SkipWithError(list.error().message().c_str());
        std::string reply = klv::records::write(*list);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServersListReply)->ArgNames({"servers"})->Arg(10000)->Unit(benchmark::kMillisecond);

// Half of the inventory gets a new port and a tag; every iteration writes (the port alternates).
void BM_ServersBulkEdit(benchmark::State& state) {
    klv::vault::platform::ScopedMemoryKeyring keyring;
    Inventory inventory(static_cast<int>(state.range(0)));
    const std::vector<std::string> selected(
        inventory.ids.begin(), inventory.ids.begin() + static_cast<long>(state.range(1)));
    std::uint16_t port = 2200;
    klv::sync_worker::Worker worker;  // what the desktop's edit nudges
    for (auto _ : state) {
        bulk::BulkEdit edit;
        edit.port = port++;
        edit.add_tags = {"edited"};
        auto result = bulk::run(inventory.state->db, &worker, selected, edit);
        if (!result) state.SkipWithError(result.error().message().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_ServersBulkEdit)
    ->ArgNames({"servers", "edited"})
    ->Args({10000, 5000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
