// AI Control's MCP server beside the MCP SDK's own McpServer (bench/ai_control_sdk_server.mjs),
// both driven by the same SDK client (bench/ai_control_sdk_client.mjs) in the same run, in
// interleaved rounds (medians of five):
// - per call: 1,000 sequential tools/call of list_sessions (read allowed, 20 registered
//   sessions) on one session, beside the SDK server's list_sessions answering the same text
//   (us_per_call_ours, us_per_call_sdk, ratio; target at most 1.0x);
// - session start: connect ("initialize"), tools/list and close, 100 times (ratio; target at
//   most 1.0x);
// - a big answer: list_servers over 10,000 saved servers beside the SDK server answering the same
//   text, and database::list_servers alone in the same round (target: ours at most the SDK's
//   plus the database's time);
// - storm: 2,000 calls at once over 8 sessions while settings_get round trips through the real
//   dispatcher: its p99 beside its idle p99 (target at most 2x), how long the process's threads
//   take to come back to their count before (target within 5 s) and the resident growth
//   (target at most 32 MiB);
// - approval: from ai_control_approval_respond (through the dispatcher) to the result at the SDK
//   client, beside the whole round trip of the same call that needs no approval.
//
// A release build's run on this project's 15-core machine (shared with other builds):
// - per call: ours 1.20 ms, the SDK's 1.36 ms (0.88x). Before the endpoint set TCP_NODELAY
//   ours took 22.1 ms (14.8x): the streamed answer's small writes waited for delayed ACKs;
// - session start: ours 5.1 ms, the SDK's 7.7 ms (0.66x);
// - a big answer (2.87 MB of text), two rounds of five at a load average near 20: ours 59.2 ms,
//   the SDK's 51.1 ms, database::list_servers 32.2 ms: 0.71x the target (ratio_to_target; the
//   SDK alone 1.16x). Our pipeline in this process 10.4 ms, of which the summaries' read is
//   7.2 ms and the masking 0.5 ms. Before, in the same conditions, ours took 112 ms (1.25x the
//   target; the header's earlier run 110 ms, 1.52x) with a pipeline of 38.4 ms: an nlohmann
//   object per summary and the dump of that tree, then in the transport a copy of the answer
//   into the JSON-RPC message, its 2.87 MB escaped through nlohmann's byte-by-byte decoder and
//   copied into the event and the chunk. Now the summaries are written straight into one
//   string, and the result event around the compact text of the id and the result, valid
//   texts escaped in runs;
// - storm (two runs): settings_get's p99 147 and 164 us beside 107 and 157 us idle (1.38x,
//   1.05x); the threads back from 10 to 8 within 2.2 s; peak resident growth 3.9 and 4.9 MiB;
//   343 and 491 calls answered, the others closed at the endpoint's 64 connections (none
//   reached the 32-call bound). The storm lasted 57 and 108 s: the accept thread spent about
//   18 s of CPU in the kernel writing /proc/net/tcp for the owner check of each connection;
// - approval: 0.74 ms from the answer to the result, the same call without approval 1.45 ms.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/control/commands/commands.hpp"
#include "ai/control/control.hpp"
#include "ai/control/tools/server.hpp"
#include "ai_control_bench.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "measure.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/servers.hpp"
#include "store/sqlite.hpp"
#include "terminal/screen/registry.hpp"

namespace {

using namespace klv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kNode = KLV_NODE;
const std::string kModules = KLV_SDK_MODULES;
const std::string kClient = KLV_AI_SDK_CLIENT;
const std::string kSdkServer = KLV_AI_SDK_SERVER;
constexpr int kRounds = 5;

using bench::ai_bench::Child;
using bench::ai_bench::free_port;

long thread_count() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Our endpoint over a real AppState (10,000 saved servers on a SQLite file), the real
// dispatcher with the settings and AI Control commands, 20 registered sessions, and the SDK's
// own server answering the same texts.
struct World {
    std::filesystem::path dir;
    vault::platform::ScopedMemoryKeyring keyring;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{4};
    std::shared_ptr<ai_control::AiControl> control;
    dispatch::CallHandler gate;
    std::vector<std::string> screens;
    std::string ours_url;
    std::string sdk_url;
    std::string token;
    std::unique_ptr<Child> sdk;
    std::optional<ai_control::AiControlServer> direct;
    std::size_t sessions_chars = 0;
    std::size_t servers_chars = 0;
    std::string servers_text;

    World() {
        std::string pattern = (std::filesystem::temp_directory_path() / "klv-bench-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        const auto home = dir / "home";
        std::filesystem::create_directories(home / "run");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

        auto connection = database::open(dir / "db");
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), true);
        state->app_lock.status()->locked = false;
        registry.manage(state);
        add_servers(10000);

        control = ai_control::AiControl::create(
            {.data_folder = dir / "ai", .notifier = {}, .clock = nullptr, .runtime = &runtime});
        registry.manage(control);
        std::weak_ptr<ai_control::AiControl> weak = control;
        std::weak_ptr<AppState> weak_state = state;
        const ai_control::ServerEnvironment env{
            .control = [weak] { return weak.lock(); },
            .started = {},
            .locked = [] { return false; },
            .body = {},
            .state = [weak_state] { return weak_state.lock(); }};
        control->set_mcp_service(ai_control::tools::mcp_service(env));
        auto url = bench::ai_bench::listen_on_free_port(*control);
        if (!url) std::abort();
        ours_url = std::move(*url);
        token = keyring->items().at("ai-control::token");
        allow_read(true);

        for (int i = 0; i < 20; ++i) {
            terminal::screen::SessionMeta meta{
                .session_id = fmt::format("bench-{:02}", i),
                .server_id = fmt::format("srv-{:05}", i),
                .server_name = fmt::format("web-{:02}", i),
                .environment = i % 4 == 0 ? std::optional<std::string>("production")
                                          : std::optional<std::string>("dev"),
                .note = {},
                .kind = terminal::screen::SessionKind::ssh,
                .shell = {}};
            screens.push_back(meta.session_id);
            auto entry = terminal::screen::register_screen(std::move(meta), 80, 24);
            std::lock_guard hold(entry->mutex);
            terminal::screen::append_output(*entry, "ops@web:~$ uptime\r\n 10:00 up 1 day\r\n");
        }

        dispatch::CommandTable table;
        commands::settings::register_commands(table);
        commands::ai_control::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));

        // The SDK server answers the texts ours gives, taken through our own pipeline.
        direct.emplace(env);
        const auto text_of = [&](std::string_view tool) {
            const json answer = direct->run(tool, json::object(), {}, {});
            return answer.at("content").at(0).at("text").get<std::string>();
        };
        const std::string sessions_text = text_of("list_sessions");
        servers_text = text_of("list_servers");
        sessions_chars = sessions_text.size();
        servers_chars = servers_text.size();
        std::ofstream(dir / "sessions.txt", std::ios::binary) << sessions_text;
        std::ofstream(dir / "servers.txt", std::ios::binary) << servers_text;
        const std::uint16_t sdk_port = free_port();
        sdk = std::make_unique<Child>(std::vector<std::string>{
            kNode, kSdkServer, kModules, std::to_string(sdk_port), (dir / "sessions.txt").string(),
            (dir / "servers.txt").string()});
        auto ready = sdk->line();
        if (!ready || ready->rfind("listening", 0) != 0) std::abort();
        sdk_url = fmt::format("http://127.0.0.1:{}/mcp", sdk_port);
    }
    ~World() {
        sdk.reset();
        direct.reset();
        for (const auto& id : screens)
            terminal::screen::remove(id);
        control.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void add_servers(int count) {
        auto db = state->db.lock();
        auto tx = sqlite::Transaction::begin(*db);
        if (!tx) std::abort();
        for (int i = 0; i < count; ++i) {
            models::ServerInput in;
            in.name = fmt::format("server-{:05}", i);
            in.host = fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256);
            in.port = 22;
            in.username = "ops";
            in.protocols = {"ssh"};
            in.auth_type = "key";
            in.group_name =
                i % 3 == 0 ? std::optional<std::string>(fmt::format("g{}", i % 10)) : std::nullopt;
            in.environment = i % 5 == 0 ? "production" : "dev";
            in.tags = {"bench", fmt::format("rack-{}", i % 40)};
            if (!database::upsert_server(*db, in)) std::abort();
        }
        if (!tx->commit()) std::abort();
    }

    void allow_read(bool allow) {
        auto p = control->permissions();
        p.read = allow ? ai_control::Mode::allow : ai_control::Mode::ask;
        if (!control->set_permissions(p)) std::abort();
    }

    // The SDK client against a server: the one JSON line it prints.
    json client(const std::string& url, const std::string& mode, int count,
                const std::string& tool = "list_sessions", int sessions = 1) {
        Child c({kNode, kClient, kModules, url, token, mode, std::to_string(count), tool,
                 std::to_string(sessions)});
        auto l = c.line();
        c.wait();
        if (!l) return json();
        return json::parse(*l, nullptr, false);
    }

    // One settings_get through the lock gate and the dispatcher, in microseconds.
    double settings_get_us() {
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        gate(dispatch::Call{"settings_get", json::object(), "main", [&](dispatch::Outcome o) {
                                benchmark::DoNotOptimize(o.json.data());
                                done.store(true, std::memory_order_release);
                            }});
        while (!done.load(std::memory_order_acquire))
            std::this_thread::yield();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    // A page call answered with a JSON value; none when it failed.
    std::optional<json> command(const std::string& name, json args) {
        std::atomic<bool> done{false};
        std::optional<json> value;
        gate(dispatch::Call{name, std::move(args), "main", [&](dispatch::Outcome o) {
                                if (o.ok) value = json::parse(o.json, nullptr, false);
                                done.store(true, std::memory_order_release);
                            }});
        while (!done.load(std::memory_order_acquire))
            std::this_thread::yield();
        return value;
    }
};

World& world() {
    static World w;
    return w;
}

bool fails(benchmark::State& st, const json& j, const char* key) {
    if (j.is_object() && j.contains(key)) return false;
    st.SkipWithError(fmt::format("the SDK client answered {}", j.dump()).c_str());
    return true;
}

// One round of the SDK client in `mode` against ours, then against the SDK's server: the figure
// under `key` of each appended; false (the benchmark skipped) when either failed. Calls answer
// texts of the same size on both.
bool round_beside_sdk(benchmark::State& st, const std::string& mode, int count,
                      const std::string& tool, const char* key, std::vector<double>& ours,
                      std::vector<double>& sdk) {
    World& w = world();
    const json a = w.client(w.ours_url, mode, count, tool);
    const json b = w.client(w.sdk_url, mode, count, tool);
    if (fails(st, a, key) || fails(st, b, key)) return false;
    if (mode == "calls" && a["chars"] != b["chars"]) st.SkipWithError("the answers differ in size");
    ours.push_back(a[key]);
    sdk.push_back(b[key]);
    return true;
}

// kRounds rounds of `mode`; the medians as `key`_ours and `key`_sdk, and their ratio.
void ours_beside_sdk(benchmark::State& st, const std::string& mode, int count, const char* key) {
    std::vector<double> ours, sdk;
    for (auto _ : st)
        for (int r = 0; r < kRounds; ++r)
            if (!round_beside_sdk(st, mode, count, "list_sessions", key, ours, sdk)) return;
    st.counters[std::string(key) + "_ours"] = bench::median(ours);
    st.counters[std::string(key) + "_sdk"] = bench::median(sdk);
    st.counters["ratio"] = bench::median(ours) / bench::median(sdk);
}

void BM_PerCall(benchmark::State& st) {
    st.counters["chars"] = static_cast<double>(world().sessions_chars);
    ours_beside_sdk(st, "calls", 1000, "us_per_call");
}
BENCHMARK(BM_PerCall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SessionStart(benchmark::State& st) {
    ours_beside_sdk(st, "sessions", 100, "us_per_session");
}
BENCHMARK(BM_SessionStart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BigAnswer(benchmark::State& st) {
    World& w = world();
    std::vector<double> ours, sdk, db, summaries, redact, pipeline;
    for (auto _ : st) {
        for (int r = 0; r < kRounds; ++r) {
            if (!round_beside_sdk(st, "calls", 5, "list_servers", "us_per_call", ours, sdk)) return;
            const auto start = Clock::now();
            {
                auto c = w.state->db.lock();
                auto listed = database::list_servers(*c);
                if (!listed || listed->size() != 10000) st.SkipWithError("list_servers");
                benchmark::DoNotOptimize(listed);
            }
            db.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            // Its parts: the summaries the tool reads, and the masking of the whole text.
            const auto read = Clock::now();
            {
                auto c = w.state->db.lock();
                benchmark::DoNotOptimize(database::list_server_summaries(*c));
            }
            summaries.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - read).count());
            const auto masked = Clock::now();
            benchmark::DoNotOptimize(redaction::redact(w.servers_text));
            redact.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - masked).count());
            // The same call through our pipeline in this process, without the transport.
            const auto piped = Clock::now();
            benchmark::DoNotOptimize(w.direct->run("list_servers", json::object(), {}, {}));
            pipeline.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - piped).count());
        }
    }
    const double o = bench::median(ours), s = bench::median(sdk), d = bench::median(db);
    st.counters["chars"] = static_cast<double>(w.servers_chars);
    st.counters["ms_ours"] = o / 1000;
    st.counters["ms_sdk"] = s / 1000;
    st.counters["ms_list_servers"] = d / 1000;
    st.counters["ms_pipeline"] = bench::median(pipeline) / 1000;
    st.counters["ms_summaries"] = bench::median(summaries) / 1000;
    st.counters["ms_redact"] = bench::median(redact) / 1000;
    st.counters["ratio"] = o / s;
    // Below 1: within the target of the SDK's time plus the database's.
    st.counters["ratio_to_target"] = o / (s + d);
}
BENCHMARK(BM_BigAnswer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Storm(benchmark::State& st) {
    World& w = world();
    for (auto _ : st) {
        std::vector<double> idle;
        for (int i = 0; i < 2000; ++i)
            idle.push_back(w.settings_get_us());
        // The samples' room is written before the peak is reset, so they add nothing to it.
        std::vector<double> busy(std::size_t{1} << 22, 0.0);
        std::size_t samples = 0;
        const long threads_before = thread_count();
        const long rss_before = bench::rss_kib();
        bench::reset_peak();

        std::atomic<bool> storming{true};
        json storm;
        std::thread agent([&] {
            storm = w.client(w.ours_url, "storm", 2000, "list_sessions", 8);
            storming = false;
        });
        while (storming.load())
            busy[samples++ % busy.size()] = w.settings_get_us();
        agent.join();
        busy.resize(std::min(samples, busy.size()));
        const long peak = bench::vm_hwm_kib();
        const auto ended = Clock::now();
        while (thread_count() > threads_before && Clock::now() - ended < 10s)
            std::this_thread::sleep_for(5ms);
        if (fails(st, storm, "ok")) return;
        const double idle_p99 = percentile(idle, 0.99), busy_p99 = percentile(busy, 0.99);
        st.counters["storm_ms"] = storm["ms"].get<double>();
        st.counters["answered"] = storm["ok"].get<double>();
        st.counters["told_to_wait"] = storm["busy"].get<double>();
        st.counters["closed"] = storm["failed"].get<double>();
        st.counters["settings_p99_idle_us"] = idle_p99;
        st.counters["settings_p99_storm_us"] = busy_p99;
        st.counters["settings_samples"] = static_cast<double>(samples);
        st.counters["p99_ratio"] = busy_p99 / idle_p99;
        st.counters["threads_before"] = static_cast<double>(threads_before);
        st.counters["threads_after"] = static_cast<double>(thread_count());
        st.counters["threads_back_ms"] = bench::ms_since(ended);
        st.counters["rss_growth_mib"] = static_cast<double>(peak - rss_before) / 1024.0;
    }
}
BENCHMARK(BM_Storm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ApprovalRoundTrip(benchmark::State& st) {
    World& w = world();
    std::vector<double> answered, plain;
    for (auto _ : st) {
        Child agent({kNode, kClient, kModules, w.ours_url, w.token, "timed", "0", "list_sessions"});
        if (auto ready = agent.line(); !ready || ready->find("ready") == std::string::npos) {
            st.SkipWithError("the SDK client did not connect");
            return;
        }
        for (int r = 0; r < kRounds * 4; ++r) {
            // The same call without approval: its whole round trip at the client.
            w.allow_read(true);
            agent.send("go\n");
            const json a = json::parse(agent.line().value_or("null"), nullptr, false);
            if (fails(st, a, "received_ms")) return;
            plain.push_back(a["received_ms"].get<double>() - a["sent_ms"].get<double>());

            w.allow_read(false);
            agent.send("go\n");
            std::string id;
            while (id.empty()) {
                auto pending = w.control->approvals().pending();
                if (!pending.empty())
                    id = pending.front().id;
                else
                    std::this_thread::yield();
            }
            const double sent = wall_ms();
            auto done =
                w.command("ai_control_approval_respond", {{"requestId", id}, {"approved", true}});
            if (!done || *done != true) st.SkipWithError("the answer was refused");
            const json b = json::parse(agent.line().value_or("null"), nullptr, false);
            if (fails(st, b, "received_ms") || !b["error"].is_null()) return;
            answered.push_back(b["received_ms"].get<double>() - sent);
        }
        w.allow_read(true);
    }
    st.counters["ms_respond_to_result"] = bench::median(answered);
    st.counters["ms_call_without_approval"] = bench::median(plain);
    st.counters["ms_difference"] = bench::median(answered) - bench::median(plain);
}
BENCHMARK(BM_ApprovalRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
