// AI Control's acting tools beside the programs an operator would use instead, in the same run,
// taking turns (medians of at least five interleaved rounds), with the MCP SDK's own client as the
// agent over the real loopback endpoint and one loopback sshd signing in with one key:
// - a command through the agent path: run_command of `true` on a non-production server with run
//   allowed, from the SDK client's call to its result, beside a bare `ssh` with the same key,
//   known-hosts file and options running `true` (target: at most 1.10x and 30 ms more);
// - a folder listing: sftp_list of a 1,500-entry folder over the warm master, beside `sftp -b`
//   running `ls -la` of the same folder with the same key (target: at most 1.0x);
// - typing and reading back: send_input of `echo <marker>` with Enter and wait_ms 0 into an
//   agent-opened local bash, then read_screen until the echoed line shows, beside `tmux send-keys`
//   and `capture-pane` polling a tmux session running the same bash (target: at most 1.5x); a
//   terminal on this computer always asks, so full access is on for it;
// - memory: 50 agent sessions each holding a pending line at the 65,535-byte cap (target: at most
//   4 MiB more resident), and a run_command whose output is 4 MiB on each stream (the growth of
//   the peak resident size while it runs; target: at most 24 MiB);
// - the registration pass with a fake `claude` that answers at once: its time and how often it ran
//   `claude` (at most three times).
// KLV_BENCH_ROUNDS sets the rounds (default 5), KLV_BENCH_CALLS the timed calls of a round
// (default 5).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/control/claude_code.hpp"
#include "ai/control/control.hpp"
#include "ai/control/tools/server.hpp"
#include "ai_control_bench.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/runtime.hpp"
#include "audit_log/writer.hpp"
#include "loopback_peer.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"
#include "transfers/transfer_manager.hpp"

namespace {

using namespace klv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

using bench::env_number;
using bench::median;

const std::string kNode = KLV_NODE;
const std::string kModules = KLV_SDK_MODULES;
const std::string kClient = KLV_TOOLS_CLIENT;

// The SDK client as the agent: one JSON line in, one JSON line out.
class LineChild : public bench::ai_bench::Child {
  public:
    using Child::Child;
    // The client ends once its input does: waited for, not killed.
    ~LineChild() {
        close_input();
        wait();
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    json step(const json& s) {
        if (!send(s.dump() + "\n")) return json{{"error", "the client is gone"}};
        auto got = line();
        if (!got || got->empty()) return json{{"error", "the client answered nothing"}};
        return json::parse(*got);
    }
};

// The application's side: an AppState whose database saves "lab" for the sshd, AI Control
// listening with the real tools, a terminal manager and the file routes.
struct World {
    bench::OneKeyFleet& fleet = bench::one_key_fleet(1);
    test::TempDir data;
    vault::platform::ScopedMemoryKeyring keyring;
    dispatch::Runtime runtime{4};
    std::shared_ptr<AppState> state;
    std::shared_ptr<PtyManager> pty = std::make_shared<PtyManager>();
    std::shared_ptr<TransferManager> transfers;
    std::shared_ptr<ai_control::AiControl> control;
    std::optional<ai_control::AiControlServer> direct;
    models::Server lab;
    fs::path big;
    std::string url;
    std::string token;

    World() {
        const test::Sshd& sshd = *fleet.sshds.front();
        ssh_manager::set_interactive_prompts_available(false);
        big = fleet.home / "big";
        fs::create_directories(big);
        for (int i = 0; i < 1500; ++i)
            std::ofstream(big / fmt::format("entry-{:04}", i)) << i;
        fs::create_directories(data / "db");
        auto connection = database::open(data / "db");
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), true);
        state->app_lock.status()->locked = false;
        // The audit rows go to the database as in the application.
        audit_log::writer::start([this]() -> std::optional<audit_log::writer::Database> {
            return audit_log::writer::Database{&state->db.mutex(),
                                               &state->db.unguarded_connection()};
        });
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                 return {};
             },
             .key_files = {}});
        models::ServerInput in;
        in.name = "lab";
        in.host = "127.0.0.1";
        in.port = sshd.port();
        in.username = sshd.user();
        in.protocols = {"ssh", "sftp"};
        in.auth_type = "key";
        in.private_key_path = fleet.key;
        in.environment = "dev";
        {
            auto c = state->db.lock();
            auto id = database::upsert_server(*c, in);
            if (!id) std::abort();
            auto saved = database::get_server(*c, *id);
            if (!saved) std::abort();
            lab = *saved;
        }
        fs::create_directories(data / "masters");
        transfers = std::make_shared<TransferManager>(data / "masters");
        fs::create_directories(data / "ai");
        control = ai_control::AiControl::create(
            {.data_folder = data / "ai", .notifier = {}, .clock = nullptr, .runtime = &runtime});
        const ai_control::ServerEnvironment env{
            .control = [this] { return control; },
            .started = {},
            .locked = [this] { return state->app_lock.is_locked(); },
            .body = {},
            .state = [this] { return state; },
            .pty = [this] { return pty; },
            .transfers = [this] { return transfers; }};
        control->set_mcp_service(ai_control::tools::mcp_service(env));
        direct.emplace(env);
        auto listening = bench::ai_bench::listen_on_free_port(*control);
        if (!listening) std::abort();
        auto p = control->permissions();
        p.run = p.files = p.input = p.read = ai_control::Mode::allow;
        (void)control->set_permissions(p);
        url = std::move(*listening);
        token = keyring->items().at("ai-control::token");
    }

    LineChild agent() const { return LineChild({kNode, kClient, kModules, url, token}); }

    std::vector<std::string> ssh_argv(const std::string& command) const {
        std::vector<std::string> argv{"/usr/bin/ssh"};
        const auto opts = bench::openssh_options(lab);
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.insert(argv.end(),
                    {"-p", std::to_string(lab.port), lab.username + "@" + lab.host, command});
        return argv;
    }

    // An agent-opened local bash under `id`, its output on the screen registry as the terminal
    // feature puts it there.
    void start_bash(const std::string& id, const fs::path& rc, bool local = true) {
        terminal::screen::SessionMeta meta{
            .session_id = id,
            .server_id = local ? std::nullopt : std::optional<std::string>(lab.id),
            .server_name = local ? std::nullopt : std::optional<std::string>(lab.name),
            .environment = local ? std::nullopt : std::optional<std::string>("dev"),
            .kind =
                local ? terminal::screen::SessionKind::local : terminal::screen::SessionKind::ssh};
        auto entry = terminal::screen::register_screen(meta, 120, 40);
        control->note_session({.session_id = id,
                               .kind = local ? ai_control::monitor::SessionKind::local
                                             : ai_control::monitor::SessionKind::ssh});
        SpawnSpec spec{.program = "/bin/bash",
                       .args = {"--noprofile", "--rcfile", rc.string(), "-i"},
                       .env = {{"HOME", data.path().string()}}};
        auto acked = std::make_shared<std::uint64_t>(0);
        PtyOutput output{[this, entry, acked, id](PtyEvent event) {
                             if (auto* o = std::get_if<PtyOutputEvent>(&event)) {
                                 {
                                     std::lock_guard hold(entry->mutex);
                                     terminal::screen::append_output(*entry, o->bytes);
                                 }
                                 *acked += o->bytes.size();
                                 pty->acknowledge(id, *acked);
                             }
                         },
                         nullptr};
        if (!pty->spawn_command(id, std::move(spec), std::move(output))) std::abort();
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

double seconds_of(const std::vector<std::string>& argv) {
    const auto t = Clock::now();
    const auto r = test::run_process(argv, {.timeout_seconds = 120});
    if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<double> seconds_from_us(const json& out) {
    std::vector<double> v;
    if (!out.contains("us")) {
        std::fprintf(stderr, "the agent failed: %s\n", out.dump().c_str());
        return v;
    }
    for (const auto& us : out.at("us"))
        v.push_back(us.get<double>() / 1e6);
    return v;
}

void report(benchmark::State& state, const std::vector<double>& ours,
            const std::vector<double>& theirs, const char* theirs_name) {
    const double a = median(ours), b = median(theirs);
    state.counters["ours_ms"] = a * 1000;
    state.counters[std::string(theirs_name) + "_ms"] = b * 1000;
    state.counters["ratio"] = b > 0 ? a / b : 0;
    state.counters["more_ms"] = (a - b) * 1000;
}

// Rounds of the agent calling `tool` with `arguments` the round's calls times over one session
// (its answer's text checked by `answered`), each beside `argv` run as many times; the medians
// reported with theirs under `theirs_name`.
void tool_beside_program(benchmark::State& state, const std::string& tool, const json& arguments,
                         bool (*answered)(const json& text), const std::vector<std::string>& argv,
                         const char* theirs_name) {
    auto& w = world();
    const int rounds = static_cast<int>(env_number("KLV_BENCH_ROUNDS", 5));
    const int calls = static_cast<int>(env_number("KLV_BENCH_CALLS", 5));
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        auto agent = w.agent();
        for (int r = 0; r < rounds; ++r) {
            const auto out = agent.step(
                {{"op", "call"}, {"name", tool}, {"arguments", arguments}, {"count", calls}});
            if (out.contains("text") && !answered(json::parse(out.at("text").get<std::string>())))
                std::fprintf(stderr, "%s: %.300s\n", tool.c_str(), out.dump().c_str());
            ours.push_back(median(seconds_from_us(out)));
            std::vector<double> bare;
            for (int i = 0; i < calls; ++i)
                bare.push_back(seconds_of(argv));
            theirs.push_back(median(bare));
        }
    }
    report(state, ours, theirs, theirs_name);
}

void BM_RunCommandBesideSsh(benchmark::State& state) {
    auto& w = world();
    tool_beside_program(
        state, "run_command", {{"server_id", w.lab.id}, {"command", "true"}},
        [](const json& text) { return text.value("exit_code", -1) == 0; }, w.ssh_argv("true"),
        "ssh");
}
BENCHMARK(BM_RunCommandBesideSsh)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SftpListBesideSftp(benchmark::State& state) {
    auto& w = world();
    test::TempDir work;
    test::write_file(work / "batch", "ls -la " + w.big.string() + "\n");
    std::vector<std::string> sftp{"/usr/bin/sftp",           "-q", "-b",
                                  (work / "batch").string(), "-P", std::to_string(w.lab.port)};
    const auto opts = bench::openssh_options(w.lab);
    sftp.insert(sftp.end(), opts.begin(), opts.end());
    sftp.push_back(w.lab.username + "@" + w.lab.host);
    // The warm-up call of the series opens the master; the timed ones use it.
    tool_beside_program(
        state, "sftp_list", {{"server_id", w.lab.id}, {"path", w.big.string()}},
        [](const json& text) { return text.value("total", 0) == 1500; }, sftp, "sftp");
}
BENCHMARK(BM_SftpListBesideSftp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TypingBesideTmux(benchmark::State& state) {
    auto& w = world();
    const int rounds = static_cast<int>(env_number("KLV_BENCH_ROUNDS", 5));
    const int calls = static_cast<int>(env_number("KLV_BENCH_CALLS", 5));
    test::TempDir work;
    const fs::path rc = work / "rc";
    test::write_file(rc, "PS1='ready$ '\nunset PROMPT_COMMAND\nHISTFILE=/dev/null\n");
    const std::string id = "local-bench:1";
    w.start_bash(id, rc);
    w.control->set_full_access(true, std::nullopt);
    const std::string socket = (work / "tmux.sock").string();
    const std::string tmux_session = "klvbench";
    (void)test::run_process({"/usr/bin/tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d",
                             "-s", tmux_session, "-x", "120", "-y", "40", "/bin/bash",
                             "--noprofile", "--rcfile", rc.string(), "-i"});
    int marker = 0;
    // tmux: send-keys, then capture-pane until the echoed line shows.
    const auto tmux_once = [&] {
        const std::string m = fmt::format("tm-{}", ++marker);
        const auto t = Clock::now();
        (void)test::run_process(
            {"/usr/bin/tmux", "-S", socket, "send-keys", "-t", tmux_session, "echo " + m, "Enter"});
        for (;;) {
            const auto r = test::run_process(
                {"/usr/bin/tmux", "-S", socket, "capture-pane", "-p", "-t", tmux_session});
            if (r.out.find("\n" + m + "\n") != std::string::npos || r.out.starts_with(m + "\n"))
                break;
            if (Clock::now() - t > 30s) {
                std::fprintf(stderr, "tmux never showed %s\n", m.c_str());
                break;
            }
        }
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    std::vector<double> ours, theirs, send_ms;
    long reads = 0;
    for (auto _ : state) {
        auto agent = w.agent();
        for (int r = 0; r < rounds; ++r) {
            const auto out = agent.step({{"op", "type"},
                                         {"session_id", id},
                                         {"count", calls},
                                         {"tag", fmt::format("ag{}", r)}});
            ours.push_back(median(seconds_from_us(out)));
            if (out.contains("send_us")) {
                std::vector<double> s;
                for (const auto& us : out.at("send_us"))
                    s.push_back(us.get<double>() / 1000);
                send_ms.push_back(median(s));
                reads += out.value("reads", 0);
            }
            (void)test::run_process(
                {"/usr/bin/tmux", "-S", socket, "send-keys", "-t", tmux_session, "clear", "Enter"});
            std::vector<double> bare;
            for (int i = 0; i < calls; ++i)
                bare.push_back(tmux_once());
            theirs.push_back(median(bare));
        }
    }
    w.control->set_full_access(false, std::nullopt);
    (void)test::run_process({"/usr/bin/tmux", "-S", socket, "kill-server"});
    w.pty->close(id);
    terminal::screen::remove(id);
    report(state, ours, theirs, "tmux");
    state.counters["send_input_ms"] = median(send_ms);
    state.counters["reads_per_line"] = static_cast<double>(reads) / (rounds * calls);
}
BENCHMARK(BM_TypingBesideTmux)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PendingLinesAtTheCap(benchmark::State& state) {
    auto& w = world();
    test::TempDir work;
    const fs::path rc = work / "rc";
    // Raw input that nothing echoes: the 65,535 bytes go through the terminal and leave the
    // screens small, so the growth is the pending lines.
    test::write_file(rc, "stty raw -echo\nexec cat > /dev/null\n");
    // Agent-opened terminals of the non-production server, where typing is allowed without
    // asking (a line that long could not be shown on a card).
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        ids.push_back(fmt::format("cap:{}", i));
        w.start_bash(ids.back(), rc, false);
    }
    std::this_thread::sleep_for(500ms);  // the shells reach their cat
    const std::string piece(16384, 'a');
    long grown_kib = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        const long before = bench::rss_kib();
        for (const auto& id : ids)
            for (int k = 0; k < 4; ++k) {
                const auto answer = w.direct->run(
                    "send_input", {{"session_id", id}, {"text", piece}, {"wait_ms", 0}}, {}, {});
                if (answer.at("isError").get<bool>()) {
                    // The terminal's input may be full for a moment: once more, then give up.
                    std::this_thread::sleep_for(50ms);
                    if (w.direct
                            ->run("send_input",
                                  {{"session_id", id}, {"text", piece}, {"wait_ms", 0}}, {}, {})
                            .at("isError")
                            .get<bool>())
                        std::fprintf(stderr, "send_input: %s\n",
                                     answer.dump().substr(0, 300).c_str());
                }
            }
        grown_kib = bench::rss_kib() - before;
        for (const auto& id : ids)
            if (auto line = w.control->pending_line(id); line && line->text.size() >= 65535)
                ++held;
            else if (id == ids.front())
                std::fprintf(stderr, "the pending line of %s: %zu bytes\n", id.c_str(),
                             line ? line->text.size() : 0);
    }
    for (const auto& id : ids) {
        w.control->forget_pending_line(id);
        w.pty->close(id);
        terminal::screen::remove(id);
    }
    state.counters["grown_MiB"] = static_cast<double>(grown_kib) / 1024.0;
    state.counters["lines_at_cap"] = static_cast<double>(held);
}
BENCHMARK(BM_PendingLinesAtTheCap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunCommandOf4MiBStreams(benchmark::State& state) {
    auto& w = world();
    const std::string command =
        "head -c 4194304 /dev/zero | tr '\\0' o; head -c 4194304 /dev/zero | tr '\\0' e >&2";
    // One run first, so the master and the pools are there before the peak is reset.
    (void)w.direct->run("run_command", {{"server_id", w.lab.id}, {"command", "true"}}, {}, {});
    long grown_kib = 0;
    std::size_t answer_bytes = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = bench::vm_hwm_kib();
        const auto answer =
            w.direct->run("run_command", {{"server_id", w.lab.id}, {"command", command}}, {}, {});
        // The largest growth of the rounds: the first one finds no freed memory to reuse.
        grown_kib = std::max(grown_kib, bench::vm_hwm_kib() - before);
        answer_bytes = answer.dump().size();
    }
    state.counters["peak_grown_MiB"] = static_cast<double>(grown_kib) / 1024.0;
    state.counters["answer_KiB"] = static_cast<double>(answer_bytes) / 1024.0;
}
BENCHMARK(BM_RunCommandOf4MiBStreams)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegistrationPass(benchmark::State& state) {
    auto& w = world();
    test::TempDir fake;
    const fs::path claude = fake / "claude";
    test::write_file(claude, "#!/bin/sh\nprintf x >> '" + (fake / "calls").string() + "'\nexit 0\n",
                     0755);
    const ai_control::claude_code::Finder find = [claude] {
        return std::optional<fs::path>(claude);
    };
    std::vector<double> times;
    std::size_t runs = 0;
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(fake / "calls", ec);
        const auto t = Clock::now();
        ai_control::claude_code::pass(*w.control, w.control->registration_generation(), find);
        times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
        runs = fs::exists(fake / "calls") ? test::read_file(fake / "calls").size() : 0;
    }
    state.counters["median_ms"] = median(times) * 1000;
    state.counters["claude_runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_RegistrationPass)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
