// The Connect signalling link beside the npm `ws` client, against the Connect service of the tests
// on loopback TLS, in one run, interleaved (medians of 15 rounds each):
// - link up: from `ensure_signaling` to the welcome (TCP, TLS, upgrade, hello, welcome) beside the
//   same exchange made by `ws` inside one long-lived Node process (bench/connect_signal_client.mjs,
//   same headers and hello), so that Node's own start is not counted (counters ours_ms, ws_ms and
//   ratio, which should be at most 1.0);
// - steady state: a welcomed link with no traffic for 60 s (two of its pings), the process's CPU
// time over that
//   time as a share of one core (counter cpu_percent; the target is under 0.1 %);
// - directory: a lookup (`api::lookup`, the body of `connect_lookup`: a fresh client, TCP, TLS,
//   the GET and the checked reply) beside `curl -s` of the same GET with the same bearer and CA,
//   timed by curl itself (time_total), so that its process start is not counted (counters
//   ours_ms, curl_ms and ratio, which should be at most 1.1);
// - messages: 10,000 pairs handled as the link's reader hands them on (an incoming call declined
//   as busy while a session is hosted, then its cancel), the live heap's growth over them (counter
//   heap_growth_bytes, target 0) and the resident size's (rss_growth_kib, target at most 1024).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "live_heap.hpp"
#include "measure.hpp"
#include "remote_desktop/connect/api.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "remote_desktop/connect/signaling_client.hpp"
#include "support/connect_service.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

extern char** environ;

using namespace klv;
using namespace klv::remote_connect;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "bench-token-5c1d7e";

struct World {
    test::TestCa ca;
    test::TrustedRoots roots{ca.ca_pem()};
    test::ConnectService service{ca};
    test::TempDir dir;
    std::shared_ptr<ConnectManager> manager;

    World() {
        service.command({{"cmd", "account"},
                         {"token", kToken},
                         {"device_id", "bench-device"},
                         {"device_name", "bench"},
                         {"handle", "bench.user"},
                         {"display_name", "Bench"}});
        const std::string origin = service.origin();
        AccountSource source{.config = [origin]() -> std::optional<account::ServiceConfig> {
                                 return account::ServiceConfig{.origin = origin, .key = {}};
                             },
                             .connect_access_token = []() -> Result<std::optional<std::string>> {
                                 return std::optional<std::string>(kToken);
                             }};
        manager = std::make_shared<ConnectManager>(source);
        signaling::install(*manager->inner());
    }
    ~World() { stop(); }

    // Closes the link and waits until its task has returned.
    void stop() {
        manager->shutdown();
        while (manager->inner()->signaling_tasks() != 0)
            std::this_thread::sleep_for(1ms);
    }
};

// The Node client, kept running across the rounds.
class WsClient {
  public:
    WsClient(const World& world, const std::string& hello) {
        ca_file_ = (dir_ / "ca.pem").string();
        std::ofstream(ca_file_) << world.ca.ca_pem();
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        const std::string url = "wss://127.0.0.1:" + std::to_string(world.service.port()) +
                                std::string(signaling::kSignalPath);
        std::vector<std::string> argv = {
            KLV_NODE, KLV_SIGNAL_CLIENT, KLV_WS_FOLDER, url, ca_file_, kToken, hello};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        in_ = ::fdopen(to[1], "w");
        out_ = ::fdopen(from[0], "r");
    }
    ~WsClient() {
        std::fclose(in_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(out_);
    }
    // The milliseconds of one link up, or a negative number when it failed.
    double once() {
        std::fputs("go\n", in_);
        std::fflush(in_);
        char line[256];
        if (!std::fgets(line, sizeof line, out_)) return -1;
        if (std::string(line).starts_with("error")) return -1;
        return std::stod(line);
    }

  private:
    test::TempDir dir_;
    std::string ca_file_;
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

void BM_LinkUp(benchmark::State& state) {
    World world;
    WsClient ws(world, world.manager->inner()->hello_message());
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        ours.clear();
        theirs.clear();
        for (int round = 0; round < 15; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            world.manager->touch_viewer();  // ensure_signaling
            if (!world.manager->wait_online(10s)) {
                state.SkipWithError("the link did not come up");
                return;
            }
            ours.push_back(bench::ms_since(t0));
            world.stop();
            const double w = ws.once();
            if (w < 0) {
                state.SkipWithError("the ws client failed");
                return;
            }
            theirs.push_back(w);
        }
    }
    const double a = bench::median(ours), b = bench::median(theirs);
    state.counters["ours_ms"] = a;
    state.counters["ws_ms"] = b;
    state.counters["ratio"] = a / b;
}
BENCHMARK(BM_LinkUp)->Iterations(1)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_SteadyLink(benchmark::State& state) {
    World world;
    {
        auto guard = world.manager->inner()->lock();
        world.manager->inner()->state().accept_incoming = true;
    }
    world.manager->ensure_signaling();
    if (!world.manager->wait_online(10s)) {
        state.SkipWithError("the link did not come up");
        return;
    }
    double share = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(60s);
        share = (cpu_seconds() - c0) / (bench::ms_since(t0) / 1000.0);
    }
    state.counters["cpu_percent"] = share * 100;
    {
        auto guard = world.manager->inner()->lock();
        world.manager->inner()->state().accept_incoming = false;
    }
}
BENCHMARK(BM_SteadyLink)->Iterations(1)->Unit(benchmark::kMillisecond);

// One curl run's own total time in milliseconds, or a negative number when it failed.
double curl_ms(const std::string& ca_file, const std::string& url) {
    const std::string command = "curl -s -o /dev/null -w '%{time_total} %{http_code}' --cacert '" +
                                ca_file + "' -H 'Authorization: Bearer " + kToken + "' '" + url +
                                "'";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    double seconds = -1;
    int status = 0;
    const int read = std::fscanf(p, "%lf %d", &seconds, &status);
    ::pclose(p);
    return read == 2 && status == 200 ? seconds * 1000 : -1;
}

void BM_Lookup(benchmark::State& state) {
    World world;
    test::TempDir dir;
    const std::string ca_file = (dir / "ca.pem").string();
    std::ofstream(ca_file) << world.ca.ca_pem();
    const std::string url = world.service.origin() + "/v1/connect/lookup?user=bench.user";
    // The bearer goes only to the configured account origin.
    account::testing::set_built_in(world.service.origin(),
                                   test::SigningKey::generate().public_pem());
    const auto& account = world.manager->inner()->account();
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int round = 0; round < 15; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            auto found = api::lookup(account, "bench.user");
            if (!found || found->devices.size() != 1) {
                state.SkipWithError((found ? std::string("no device")
                                           : "the lookup failed: " + found.error().message)
                                        .c_str());
                return;
            }
            ours.push_back(bench::ms_since(t0));
            const double c = curl_ms(ca_file, url);
            if (c < 0) {
                state.SkipWithError("curl failed");
                return;
            }
            theirs.push_back(c);
        }
    }
    const double a = bench::median(ours), b = bench::median(theirs);
    state.counters["ours_ms"] = a;
    state.counters["curl_ms"] = b;
    account::testing::set_built_in(std::nullopt, std::nullopt);
    state.counters["ratio"] = a / b;
}
BENCHMARK(BM_Lookup)->Iterations(1)->Unit(benchmark::kMillisecond);

long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_MessagesHeap(benchmark::State& state) {
    ::setenv("DISPLAY", ":99", 1);  // the desktop could share its screen
    auto manager = std::make_shared<ConnectManager>(
        AccountSource{.config = []() -> std::optional<account::ServiceConfig> {
                          return account::ServiceConfig{.origin = "https://x.test", .key = {}};
                      },
                      .connect_access_token = []() -> Result<std::optional<std::string>> {
                          return std::optional<std::string>(kToken);
                      }});
    Inner& inner = *manager->inner();
    inner.set_host_runner([](HostRun) { return std::string("local_ended"); });
    auto link = std::make_shared<Queue<std::string>>();
    {
        auto guard = inner.lock();
        inner.state().signal_out = link;
        inner.state().accept_incoming = true;
        inner.state().hosts["hosted"] = HostEntry{};
    }
    const std::string commit(43, 'A');
    auto incoming = [&](int i) {
        return fmt::format(
            R"({{"type":"incoming","session_id":"s{}","expires_at":"2026-12-28T18:00:00Z","mode":"control","from":{{"handle":"ops.bo","display_name":"Bo","email":"bo@example.com","device_name":"laptop","platform":"linux","same_account":false}},"viewer_commit":"{}","codecs":["jpeg"]}})",
            i, commit);
    };
    auto handle = [&](int i) {
        auto a = signaling::decode(incoming(i));
        if (a) inner.on_signal(*a);
        auto b = signaling::decode(fmt::format(R"({{"type":"cancelled","session_id":"s{}"}})", i));
        if (b) inner.on_signal(*b);
        while (link->pop(std::chrono::steady_clock::now())) {
        }
    };
    for (int i = 0; i < 100; ++i)  // warm-up: first-use allocations are not growth
        handle(i);
    long long heap = 0;
    long rss = 0;
    for (auto _ : state) {
        const long long live0 = bench::g_live.load();
        const long rss0 = rss_kib();
        for (int i = 0; i < 10'000; ++i)
            handle(i);
        heap = bench::g_live.load() - live0;
        rss = rss_kib() - rss0;
    }
    state.counters["heap_growth_bytes"] = static_cast<double>(heap);
    state.counters["rss_growth_kib"] = static_cast<double>(rss);
    auto guard = inner.lock();
    inner.state().hosts.clear();
}
BENCHMARK(BM_MessagesHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
