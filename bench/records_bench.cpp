// Reading and writing a list of 10,000 server profiles as JSON text. Targets: at least 50 MB/s
// each way on one core, and a peak of live heap memory while reading under 3 times the text size
// (the counters peak_ratio report it; the records themselves are part of that peak).
#include <benchmark/benchmark.h>

#include "live_heap.hpp"
#include "models/server.hpp"

namespace {

using klv::models::Server;

std::vector<Server> make_servers(std::size_t n) {
    std::vector<Server> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Server s;
        s.id = "7c9e6679-7425-40de-944b-" + std::to_string(100000000000 + i);
        s.name = "web-" + std::to_string(i) + " \"eu\"";
        s.host = "host-" + std::to_string(i) + ".example.com";
        s.port = static_cast<std::uint16_t>(22 + i % 100);
        if (i % 3 == 0) s.rdp_port = 3389;
        s.username = "ops";
        s.protocols = {"ssh", "sftp"};
        s.auth_type = i % 2 ? "key" : "password";
        s.private_key_path = "/home/ops/.ssh/id_ed25519";
        s.tags = {"prod", "eu-west", "tier-" + std::to_string(i % 4)};
        s.group_name = "eu/web";
        s.environment = "production";
        if (i % 5 == 0) s.notes = "rotated keys\nsee ticket #" + std::to_string(i);
        s.created_at = "2026-01-02T03:04:05.123+00:00";
        s.updated_at = "2026-02-03T04:05:06+00:00";
        s.ssh_options.keepalive_secs = 30;
        if (i % 7 == 0)
            s.ssh_options.proxy =
                klv::models::SshProxy{klv::models::ProxyKind::socks5, "10.0.0.5", 1080, "ops"};
        s.ssh_options.env_vars = {{"LANG", "C.UTF-8"}};
        s.appearance.icon = "server";
        s.monitoring_links.grafana = "https://grafana.example.com/d/" + std::to_string(i);
        out.push_back(std::move(s));
    }
    return out;
}

void BM_WriteServers(benchmark::State& state) {
    auto servers = make_servers(10000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = klv::records::write(servers);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["text_mb"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteServers)->Unit(benchmark::kMillisecond);

void BM_ReadServers(benchmark::State& state) {
    const std::string text = klv::records::write(make_servers(10000));
    double peak_ratio = 0;
    for (auto _ : state) {
        const klv::bench::PeakWatch watch;
        auto servers = klv::records::read<std::vector<Server>>(text);
        if (!servers || servers->size() != 10000) state.SkipWithError("read failed");
        peak_ratio = static_cast<double>(watch.growth()) / static_cast<double>(text.size());
        benchmark::DoNotOptimize(servers);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
    state.counters["peak_ratio"] = peak_ratio;
}
BENCHMARK(BM_ReadServers)->Unit(benchmark::kMillisecond);

void BM_ReadServersFromParsedValue(benchmark::State& state) {
    const auto value = nlohmann::json::parse(klv::records::write(make_servers(10000)));
    for (auto _ : state) {
        auto servers = klv::records::read<std::vector<Server>>(value);
        benchmark::DoNotOptimize(servers);
    }
}
BENCHMARK(BM_ReadServersFromParsedValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
