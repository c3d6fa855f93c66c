// The MCP client beside the MCP SDK's own client (bench/mcp_sdk_client.mjs), against the same
// server-everything in the same run, taking turns, medians of five runs each:
// - call latency on one open session: 1,000 sequential tools/call of echo over standard I/O and
//   over streamable HTTP, beside the SDK's callTool on the same server (us_per_call_ours,
//   us_per_call_sdk, ratio);
// - one whole call command (mcp_call_tool: lookup, secrets, spawn or HTTP handshake, one call,
//   close) beside a fresh SDK client connecting, calling and closing;
// - the catalogue (mcp_catalog) beside the SDK client connecting, listing the four kinds, closing;
// - memory: the peak resident growth (VmHWM, reset through clear_refs before each run) of a call
//   with a 4,194,304-byte result, of a catalogue at the 8 MiB budget and of a refused message
//   above 16 MiB (sized.mjs);
// - masking: bounded_value of a 4 MiB result with 1,000 registered secrets beside
//   redaction::redact_now of the same text as one string (walk_added_percent).
//
// A release build's run on this project's 15-core machine (medians of five, ours / SDK):
// - one session's echo: stdio 246 us / 398 us (0.69x), HTTP 2.13 ms / 3.01 ms (0.71x);
// - a whole call command: stdio 677 ms / 637 ms (1.06x), HTTP 9.0 ms / 81 ms (0.11x);
// - the catalogue: stdio 675 ms / 640 ms (1.07x), HTTP 22 ms / 120 ms (0.18x). Over standard
//   I/O both are a node start of server-everything (about 600 ms); ours then waits for the
//   server to leave by itself once its input is closed, where the SDK's close signals it;
// - peak resident growth, the largest of five runs (growth_mib_max): a 4 MiB result 16.0 MiB,
//   the 8 MiB catalogue 11.7 MiB, a refused 17 MiB message 8.1 MiB (later runs mostly reuse the
//   pages of the first: medians near 0);
// - masking a 4 MiB result with 1,000 secrets: the walk 348 ms, one redact_now 334 ms (+3.7 %).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/mcp/calls.hpp"
#include "ai/mcp/commands/commands.hpp"
#include "ai/mcp/registry.hpp"
#include "ai/mcp/secrets.hpp"
#include "ai/mcp/session.hpp"
#include "os/process_group.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kNode = KLV_NODE;
const std::string kPeers = KLV_MCP_PEERS;
const std::string kSdkClient = KLV_MCP_SDK_CLIENT;
const std::string kEverything =
    kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

double us_since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// The data folder, the keyring and server-everything over HTTP, shared by every benchmark.
struct World {
    test::TempDir dir;
    test::ScopedEnv env;
    vault::platform::ScopedMemoryKeyring keyring;
    std::optional<process_group::Child> http;
    std::uint16_t port = 0;

    World() {
        env.set("XDG_DATA_HOME", (dir / "data").string());
        port = test::free_port();
        process_group::SpawnOptions o;
        o.env = test::merged_environment({{"PORT", std::to_string(port)}});
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        o.stdout_fd = quiet;
        o.stderr_fd = quiet;
        auto child = process_group::spawn({kNode, kEverything, "streamableHttp"}, o);
        ::close(quiet);
        if (child) http.emplace(std::move(*child));
        test::eventually([&] {
            auto r = test::run_process(
                {"/bin/sh", "-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", port)});
            return r.exit_code == 0;
        });
    }
    ~World() {
        if (http) process_group::kill_and_reap(*http);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port); }

    mcp_client::McpServerProfile profile(bool stdio, std::vector<std::string> args = {}) {
        mcp_client::McpServerProfile p;
        p.id = uuid_v4_like(++serial);
        p.name = fmt::format("bench {}", serial);
        p.created_at = p.updated_at = "2026-01-01T00:00:00+00:00";
        if (stdio) {
            p.transport = mcp_client::McpTransportKind::stdio;
            p.command = kNode;
            p.args = args.empty() ? std::vector<std::string>{kEverything, "stdio"} : args;
        } else {
            p.transport = mcp_client::McpTransportKind::http;
            p.url = url();
        }
        auto all = mcp_client::read_registry();
        all->push_back(p);
        mcp_client::sort_profiles(*all);
        (void)mcp_client::write_registry(*all);
        return p;
    }
    static std::string uuid_v4_like(int n) {
        return fmt::format("00000000-0000-4000-8000-{:012}", n);
    }
    int serial = 0;
};

World& world() {
    static World* w = new World;  // the server lives until the process ends
    return *w;
}

double sdk(const std::string& mode, int count, bool stdio) {
    std::vector<std::string> argv{kNode, kSdkClient, kPeers, mode, std::to_string(count)};
    if (stdio) {
        argv.insert(argv.end(), {"stdio", kNode, kEverything, "stdio"});
    } else {
        argv.insert(argv.end(), {"http", world().url()});
    }
    auto r = test::run_process(argv, {.timeout_seconds = 600});
    return r.exit_code == 0 ? std::stod(r.out) : -1;
}

void report(benchmark::State& state, double ours, double theirs) {
    state.counters["us_ours"] = ours;
    state.counters["us_sdk"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

void BM_CallLatency(benchmark::State& state) {
    const bool stdio = state.range(0) == 0;
    auto profile = world().profile(stdio);
    constexpr int kCalls = 1000;
    for (auto _ : state) {
        auto session = mcp_client::connect(profile, {});
        if (!session) {
            state.SkipWithError(session.error().message().c_str());
            return;
        }
        const json params = {{"name", "echo"}, {"arguments", {{"message", "hello"}}}};
        (void)(*session)->request("tools/call", params, Clock::now() + std::chrono::seconds(30));
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            benchmark::DoNotOptimize(
                (*session)->request("tools/call", params, Clock::now() + std::chrono::seconds(30)));
        const double ours = us_since(start) / kCalls;
        mcp_client::close_service(std::move(*session));
        report(state, ours, sdk("latency", kCalls, stdio));
    }
}
BENCHMARK(BM_CallLatency)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("http")
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_WholeCall(benchmark::State& state) {
    const bool stdio = state.range(0) == 0;
    auto profile = world().profile(stdio);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = mcp_client::mcp_call_tool(profile.id, "echo", {{"message", "hello"}});
        const double ours = us_since(start);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        report(state, ours, sdk("whole", 1, stdio));
    }
}
BENCHMARK(BM_WholeCall)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("http")
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_Catalog(benchmark::State& state) {
    const bool stdio = state.range(0) == 0;
    auto profile = world().profile(stdio);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = mcp_client::mcp_catalog(profile.id);
        const double ours = us_since(start);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        report(state, ours, sdk("catalog", 1, stdio));
    }
}
BENCHMARK(BM_Catalog)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("http")
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

long vm_hwm_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}
long vm_rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}
void reset_hwm() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// 0: a call with a 4,194,304-byte result; 1: a catalogue at the 8 MiB budget; 2: a refused
// message above 16 MiB.
void BM_Memory(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string sized = kPeers + "/sized.mjs";
    auto profile = world().profile(true, {sized});
    if (which == 1) {
        mcp_client::McpSecrets s;
        s.env = {{"TOOL_LENGTHS", fmt::format("{0},{0}", mcp_client::kCatalogBudget / 2)}};
        (void)mcp_client::store_secrets(profile.id, s);
    }
    for (auto _ : state) {
        reset_hwm();
        const long before = vm_rss_kib();
        bool ok = true;
        if (which == 0) {
            ok = bool(mcp_client::mcp_call_tool(profile.id, "sized",
                                                {{"length", mcp_client::kMaxResultBytes}}));
        } else if (which == 1) {
            auto c = mcp_client::mcp_catalog(profile.id);
            ok = c && c->tools.size() == 2;
        } else {
            auto r = mcp_client::mcp_call_tool(profile.id, "sized", {{"length", 17 * 1024 * 1024}});
            ok = !r && r.error().message() == "the MCP server sent a message larger than 16 MiB";
        }
        const double growth = double(vm_hwm_kib() - before) / 1024.0;
        static double worst[3] = {0, 0, 0};
        worst[which] = std::max(worst[which], growth);
        state.counters["growth_mib"] = growth;
        state.counters["growth_mib_max"] = worst[which];
        state.counters["as_expected"] = ok ? 1 : 0;
    }
}
BENCHMARK(BM_Memory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("case")
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_Masking(benchmark::State& state) {
    redaction::testing::reset();
    std::vector<std::string> secrets;
    for (int i = 0; i < 1000; ++i)
        secrets.push_back(fmt::format("secret-value-{:06}-x", i));
    redaction::register_secrets(secrets);
    json result = {{"content", json::array()}};
    std::string all;
    while (all.size() < mcp_client::kMaxResultBytes - 200'000) {
        std::string text = fmt::format("line {} of output with {} inside it\n", all.size(),
                                       secrets[all.size() % 1000]);
        text.resize(std::min<std::size_t>(text.size(), 4096));
        std::string chunk;
        for (int k = 0; k < 40; ++k)
            chunk += text;
        result["content"].push_back({{"type", "text"}, {"text", chunk}});
        all += chunk;
    }
    const std::string flat = result.dump();
    for (auto _ : state) {
        auto start = Clock::now();
        auto bounded = mcp_client::bounded_value(result);
        const double walk = us_since(start);
        start = Clock::now();
        benchmark::DoNotOptimize(redaction::redact_now(flat));
        const double whole = us_since(start);
        state.counters["us_walk"] = walk;
        state.counters["us_redact_now"] = whole;
        state.counters["walk_added_percent"] = (walk / whole - 1.0) * 100.0;
        state.counters["ok"] = bounded ? 1 : 0;
    }
    redaction::testing::reset();
}
BENCHMARK(BM_Masking)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
