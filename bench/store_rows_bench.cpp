// Listing the server profiles of a large inventory from a real database file: the whole
// profiles, and the summaries that the command-line listing reads.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "store/database.hpp"
#include "store/rows/servers.hpp"

namespace {

namespace fs = std::filesystem;

// A private folder holding a migrated database with `count` servers, removed afterwards.
class Inventory {
  public:
    // With `distinct_options` every profile has SSH options of its own; otherwise they share one
    // set, as profiles made from a template or an import do.
    Inventory(int count, bool distinct_options) {
        dir_ = fs::temp_directory_path() /
               fmt::format("klv-bench-rows-{}-{}-{}", getpid(), count, distinct_options);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto c = klv::database::open(dir_);
        if (!c) throw std::runtime_error(c.error().display());
        db_ = std::move(*c);
        auto tx = klv::sqlite::Transaction::begin(db_);
        for (int i = 0; i < count; ++i) {
            klv::models::ServerInput in;
            in.name = fmt::format("server-{:05}", i);
            in.host = fmt::format("10.0.{}.{}", i / 250, i % 250);
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh", "sftp"};
            in.auth_type = "key";
            in.tags = {"prod", "eu"};
            if (i % 3 != 0) in.group_name = fmt::format("group-{}", i % 17);
            in.ssh_options = klv::models::SshOptions{};
            in.ssh_options->keepalive_secs = distinct_options ? 5 + i % 590 : 30;
            auto id = klv::database::upsert_server(db_, in);
            if (!id) throw std::runtime_error(id.error().display());
        }
        if (!tx || !tx->commit()) throw std::runtime_error("cannot commit the inventory");
    }
    ~Inventory() {
        db_.close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    klv::database::Connection& db() { return db_; }

  private:
    fs::path dir_;
    klv::database::Connection db_;
};

void BM_ListServers(benchmark::State& state) {
    Inventory inventory(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        auto list = klv::database::list_servers(inventory.db());
        if (!list) state.SkipWithError(list.error().display().c_str());
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListServers)
    ->ArgNames({"servers", "distinct_options"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

// The lean read behind `kelvantrim list`: the same rows, only the columns that it shows.
void BM_ListServerSummaries(benchmark::State& state) {
    Inventory inventory(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        auto list = klv::database::list_server_summaries(inventory.db());
        if (!list) state.SkipWithError(list.error().display().c_str());
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListServerSummaries)
    ->ArgNames({"servers", "distinct_options"})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
