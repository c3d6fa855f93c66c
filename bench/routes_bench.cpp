// The start-up check of bastion routes on a large inventory from a real database file.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "inventory/route.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"

namespace {

namespace fs = std::filesystem;

// `count` servers, of which `routed` have a route: four in five of them through one to three of
// 100 saved bastions, the rest through a legacy jump host; one route in fifty names a bastion
// that is gone, so the check has reasons to build too.
class Inventory {
  public:
    Inventory(int count, int routed) {
        dir_ = fs::temp_directory_path() /
               fmt::format("klv-bench-routes-{}-{}-{}", getpid(), count, routed);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto c = klv::database::open(dir_);
        if (!c) throw std::runtime_error(c.error().display());
        db_ = std::move(*c);
        auto tx = klv::sqlite::Transaction::begin(db_);
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            klv::models::ServerInput in;
            in.id = fmt::format("srv-{:05}", i);
            in.name = fmt::format("server-{:05}", i);
            in.host = fmt::format("10.0.{}.{}", i / 250, i % 250);
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh", "sftp"};
            in.auth_type = "key";
            in.tags = {"prod", "eu"};
            in.ssh_options = klv::models::SshOptions{};
            in.ssh_options->keepalive_secs = 30;
            auto id = klv::database::upsert_server(db_, in);
            if (!id) throw std::runtime_error(id.error().display());
            ids.push_back(*id);
        }
        const int bastions = 100;
        for (int i = 0; i < routed; ++i) {
            const std::string& server = ids[bastions + i];
            if (i % 5 == 4) {
                run("INSERT INTO jump_hosts VALUES (?1, 'jump.example', 22, 'hop', '', 'x')",
                    {server});
                continue;
            }
            for (int h = 0; h <= i % 3; ++h) {
                const std::string hop =
                    i % 50 == 1 && h == 0 ? std::string("gone") : ids[(i + h * 37) % bastions];
                run("INSERT INTO server_route_hops VALUES (?1, ?2, ?3, 'x')",
                    {server, std::to_string(h), hop});
            }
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
    void run(std::string_view sql, std::initializer_list<std::string_view> params) {
        auto done = klv::database::execute(db_, sql, params);
        if (!done) throw std::runtime_error(done.error().display());
    }
    fs::path dir_;
    klv::database::Connection db_;
};

void BM_InvalidRoutes(benchmark::State& state) {
    Inventory inventory(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto invalid = klv::route::invalid_routes(inventory.db());
        if (!invalid) state.SkipWithError(invalid.error().display().c_str());
        benchmark::DoNotOptimize(invalid);
    }
}
BENCHMARK(BM_InvalidRoutes)
    ->ArgNames({"servers", "routed"})
    ->Args({10000, 2000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
