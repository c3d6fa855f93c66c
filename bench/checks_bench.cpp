// The checks of addresses and certificates beside the programs they stand for, in the same run,
// taking turns with them against the same loopback peers:
// - tls_probe of an `openssl s_server` beside `openssl s_client -connect ... -servername ...
//   </dev/null`;
// - the HTTP check of a plain http URL (a Python web server) beside `curl -s -o /dev/null -w`;
// - the HTTP check of an https URL (the probe, then the verifying request; the server's
//   authority installed as the public roots) beside s_client followed by that curl, the same
//   two connections;
// - the TCP, HTTP and DNS health checks beside `nc -z -w 4`, curl and `getent ahosts`.
// Counters: both medians and ratio_median (ours / theirs). Medians of at least five runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "account/http/check_client.hpp"
#include "account/http/url.hpp"
#include "network/http_check.hpp"
#include "network/tls_peers.hpp"
#include "network/tls_probe.hpp"
#include "operations/health/checks/health_checks.hpp"
#include "support/process.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

double ms_of(const std::function<void()>& f) {
    const auto t = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Ours and theirs in turns; the medians and their ratio as counters.
void race(benchmark::State& state, const std::function<void()>& ours,
          const std::function<void()>& theirs) {
    std::vector<double> a, b;
    for (auto _ : state) {
        a.push_back(ms_of(ours));
        b.push_back(ms_of(theirs));
    }
    state.counters["ours_ms_median"] = median(a);
    state.counters["theirs_ms_median"] = median(b);
    state.counters["ratio_median"] = median(b) > 0 ? median(a) / median(b) : 0;
}

struct Peers {
    test::Cert ca{"bench CA", 400 * 86400L, nullptr, true};
    test::Cert leaf{"localhost", 90 * 86400L, &ca};
    test::TempDir dir;
    std::unique_ptr<test::TlsServer> tls;
    std::unique_ptr<test::HttpServer> web;
    std::string ca_file;
    Peers() {
        tls = std::make_unique<test::TlsServer>(leaf, std::vector<std::string>{"-www"}, false, &ca);
        web = std::make_unique<test::HttpServer>();
        ca_file = (dir / "ca.pem").string();
        test::write_file(ca_file, ca.pem(), 0600);
        http::testing::set_public_roots(ca.pem());
    }
    std::string https() const { return "https://localhost:" + std::to_string(tls->port()) + "/"; }
};

Peers& peers() {
    static Peers p;
    return p;
}

void run(const std::vector<std::string>& argv) {
    (void)test::run_process(
        argv, {.env = {}, .clear_env = false, .stdin_data = "", .timeout_seconds = 30});
}

void BM_TlsProbe(benchmark::State& state) {
    auto& p = peers();
    const auto port = std::to_string(p.tls->port());
    race(
        state,
        [&] {
            benchmark::DoNotOptimize(
                commands::network::tls_probe("localhost", p.tls->port(), "localhost"));
        },
        [&] {
            run({"/usr/bin/openssl", "s_client", "-connect", "localhost:" + port, "-servername",
                 "localhost"});
        });
}

void BM_HttpCheckPlain(benchmark::State& state) {
    auto& p = peers();
    const auto url = p.web->url("/ready");
    const auto parsed = url::parse(url);
    race(
        state, [&] { benchmark::DoNotOptimize(commands::network::http_check_local(*parsed)); },
        [&] {
            run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url});
        });
}

void BM_HttpCheckHttps(benchmark::State& state) {
    auto& p = peers();
    const auto url = p.https();
    const auto parsed = url::parse(url);
    const auto port = std::to_string(p.tls->port());
    race(
        state, [&] { benchmark::DoNotOptimize(commands::network::http_check_local(*parsed)); },
        [&] {
            run({"/usr/bin/openssl", "s_client", "-connect", "localhost:" + port, "-servername",
                 "localhost"});
            run({"/usr/bin/curl", "-s", "--cacert", p.ca_file, "-o", "/dev/null", "-w",
                 "%{http_code}", url});
        });
}

void BM_HealthTcp(benchmark::State& state) {
    auto& p = peers();
    const health_checks::CheckSpec spec = health_checks::TcpSpec{"127.0.0.1", p.web->port()};
    race(
        state, [&] { benchmark::DoNotOptimize(health_checks::run_local(spec)); },
        [&] {
            run({"/bin/nc", "-z", "-w", "4", "127.0.0.1", std::to_string(p.web->port())});
        });
}

void BM_HealthHttp(benchmark::State& state) {
    auto& p = peers();
    const health_checks::CheckSpec spec = health_checks::HttpSpec{
        health_checks::HttpMethod::get, p.web->url("/ready"), 200, "ready", 10};
    race(
        state, [&] { benchmark::DoNotOptimize(health_checks::run_local(spec)); },
        [&] {
            run({"/usr/bin/curl", "-s", "-o", "/dev/null", p.web->url("/ready")});
        });
}

void BM_HealthDns(benchmark::State& state) {
    const health_checks::CheckSpec spec =
        health_checks::DnsSpec{"localhost", health_checks::DnsRecord::a, "127.0.0.1"};
    race(
        state, [&] { benchmark::DoNotOptimize(health_checks::run_local(spec)); },
        [&] {
            run({"/usr/bin/getent", "ahosts", "localhost"});
        });
}

}  // namespace

BENCHMARK(BM_TlsProbe)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpCheckPlain)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpCheckHttps)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthTcp)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthHttp)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthDns)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
