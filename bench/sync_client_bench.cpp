// The sync client over loopback TLS against the fake account service:
// - a 24 MiB change-feed page (50 changes of about 480 KiB of base64) read and decoded by
//   SyncClient::changes, beside the curl program fetching and discarding the same reply; target
//   within 1.5 times curl's time, heap growth under 3 times the page;
// - 200 small requests on one SyncClient against 200 account-client calls (a client each); the
//   shared connection must make the sync client at least 3 times faster per request.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "account/commercial_client.hpp"
#include "live_heap.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/client/sync_client.hpp"

namespace {

using namespace klv;

constexpr const char* kVault = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";

void clear_proxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

std::string feed_page() {
    std::string page = R"({"items":[)";
    const std::string cipher = std::string(480 * 1024 / 4 * 4, 'Q');  // valid base64 of 'A'-ish
    for (int i = 0; i < 50; ++i) {
        if (i) page += ',';
        page += R"({"item_id":"item-)" + std::to_string(i) + R"(","revision":)" +
                std::to_string(i + 1) + R"(,"key_epoch":1,"deleted":false,"ciphertext":")" +
                cipher + R"("})";
    }
    page += R"(],"next":50,"has_more":false})";
    return page;
}

struct Feed {
    test::FakeAccountService fake;
    std::string page = feed_page();
    std::unique_ptr<test::FakeAccountService::Trust> trust = fake.trust();
    Feed() {
        clear_proxies();
        fake.on("GET", "/v1/sync/vaults/[^/]+/changes",
                [this](const test::RecordedRequest&) { return test::ScriptedReply{.body = page}; });
    }
};

Feed& feed() {
    static Feed f;
    return f;
}

void BM_ChangesPage(benchmark::State& state) {
    auto& f = feed();
    auto client = SyncClient::make(f.fake.origin(), "tok");
    long long peak = 0;
    for (auto _ : state) {
        bench::PeakWatch watch;
        auto page = client->changes(kVault, 0);
        if (!page) {
            state.SkipWithError(page.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(page->changes.data());
        peak = std::max(peak, watch.growth());
    }
    state.counters["page_bytes"] = static_cast<double>(f.page.size());
    state.counters["heap_growth_x_page"] =
        static_cast<double>(peak) / static_cast<double>(f.page.size());
}
BENCHMARK(BM_ChangesPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlChangesPage(benchmark::State& state) {
    auto& f = feed();
    test::TempDir dir;
    const auto ca = dir.path() / "ca.pem";
    std::ofstream(ca) << f.fake.ca().ca_pem();
    const std::string url =
        f.fake.origin() + "/v1/sync/vaults/" + kVault + "/changes?since=0&limit=50";
    for (auto _ : state) {
        auto run = test::run_process(
            {"/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert", ca.string(), url});
        if (run.exit_code != 0) {
            state.SkipWithError(run.err.c_str());
            return;
        }
    }
}
BENCHMARK(BM_CurlChangesPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncClientSmallRequests(benchmark::State& state) {
    auto& f = feed();
    auto client = SyncClient::make(f.fake.origin(), "tok");
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i)
            benchmark::DoNotOptimize(client->request("GET", "/v1/sync/capabilities", std::nullopt,
                                                     sync_client::kDefaultLimit));
    }
    state.counters["per_request_s"] = benchmark::Counter(
        200, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SyncClientSmallRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AccountClientCalls(benchmark::State& state) {
    auto& f = feed();
    vault::platform::ScopedMemoryKeyring keyring;
    (void)vault::platform::set_secret(account::kTokenReference, "tok");
    auto use = f.fake.use();
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i)
            benchmark::DoNotOptimize(
                account::authorized_request("GET", "/v1/sync/capabilities", std::nullopt));
    }
    state.counters["per_request_s"] = benchmark::Counter(
        200, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AccountClientCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
