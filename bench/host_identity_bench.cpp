// The host-key lookups made for every connection and every master connection key, on a store of
// 10,000 lines, for a server behind a 2-hop route. Target: under 5 ms per call.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inventory/commands/host_identity_check.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "inventory/host_identity/store.hpp"

namespace {
namespace fs = std::filesystem;
namespace hi = klv::host_identity;

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII+Qtyqkvwet9LSh3drBr3wipbd9Xt3C3zurvDou+0fn";

klv::models::Server machine(std::string name, std::string host, std::uint16_t port) {
    klv::models::Server s;
    s.name = std::move(name);
    s.host = std::move(host);
    s.port = port;
    return s;
}

struct World {
    fs::path dir;
    klv::models::Server server;

    World() {
        char pattern[] = "/tmp/klv-bench-hosts-XXXXXX";
        dir = ::mkdtemp(pattern);
        server = machine("inner", "10.20.30.40", 22);
        server.route = {{machine("b-one", "bastion.example", 22)},
                        {machine("b-two", "10.1.0.1", 2222)}};
        const std::vector<hi::Endpoint> first = {{"bastion.example", 22}};
        const std::vector<hi::Endpoint> both = {{"bastion.example", 22}, {"10.1.0.1", 2222}};
        std::ofstream out(dir / "known_hosts");
        // The machines of the route sit among 10,000 lines, the last of them at the end.
        for (int i = 0; i < 9997; ++i) {
            out << fmt::format("[10.{}.{}.{}]:22{:02} {} host-{}\n", i / 65536 % 256, i / 256 % 256,
                               i % 256, i % 100, kKey, i);
            if (i == 3000) out << "bastion.example " << kKey << "\n";
            if (i == 6000) out << hi::route_name(first, "10.1.0.1", 2222) << " " << kKey << "\n";
        }
        out << hi::route_name(both, "10.20.30.40", 22) << " " << kKey << "\n";
        out.close();
        hi::testing::forget_path();
        if (!hi::init(dir / "known_hosts")) std::abort();
    }
    ~World() {
        hi::testing::forget_path();
        fs::remove_all(dir);
    }
};

void BM_TrustedHostLines(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        auto lines =
            hi::trusted_host_lines(world.server.host, world.server.port, world.server.route);
        if (!lines || lines->size() != 1) state.SkipWithError("the route's line was not found");
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_TrustedHostLines)->Unit(benchmark::kMillisecond);

void BM_RequireTrustedHostIdentity(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        auto ok = klv::commands::host_identity::require_trusted_host_identity(world.server);
        if (!ok) state.SkipWithError("the route should be trusted");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_RequireTrustedHostIdentity)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
