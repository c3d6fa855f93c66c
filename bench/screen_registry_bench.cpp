// The terminal screen registry's model: what feeding it costs a terminal's output, its own rate
// beside a bare PTY and tmux, and its memory.
// - Output path: 100 MiB of output (the lines of `seq`, and a colour-rich listing) from `cat` on
//   a PTY through the engine (spawn_command) to an acknowledging sink, once with the sink feeding
//   a registered entry (model and recent text) as a terminal's output step does and once with
//   the feed switched off; the same through `ssh -tt` to the loopback sshd (an SSH terminal).
//   Target: at most 1.10x the time without the feed.
// - The registry alone in MiB/s on the same streams (every chunk fed as the output thread feeds
//   it, then the model brought up to date as a reader would), and the model's own interpreting
//   rate, beside `cat` on a bare PTY (`script -qec`) and tmux receiving the same file. Target: at
//   least 3x the bare PTY's rate.
// - Memory (malloc's own count, since libvterm allocates with malloc): one registered 200x50
//   terminal with both screens used and a full recent text (target at most 512 KiB), and 64 of
//   them (at most 32 MiB), with their models up to date.
// The benchmarks of each stream take turns within one repetition; run with
// --benchmark_repetitions=5 and compare medians.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kStreamBytes = 100u << 20;

const test::TempDir& data_dir() {
    static test::TempDir dir;
    return dir;
}

// The stream files, made once: `seq`'s lines, and a listing with colours as `ls --color` writes.
fs::path stream_file(int which) {
    const fs::path path = data_dir() / (which == 0 ? "seq.txt" : "listing.txt");
    if (fs::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    std::size_t written = 0;
    for (std::uint64_t n = 1; written < kStreamBytes; ++n) {
        chunk.clear();
        if (which == 0) {
            chunk = std::to_string(n) + "\n";
        } else {
            const char* colours[] = {"01;34", "01;32", "01;36", "00", "01;31", "35"};
            for (int col = 0; col < 4; ++col)
                chunk += "\x1B[" + std::string(colours[(n + col) % 6]) + "m" + "file-" +
                         std::to_string(n * 4 + col) + ".txt\x1B[0m  ";
            chunk += "\n";
        }
        out << chunk;
        written += chunk.size();
    }
    return path;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

terminal::screen::SessionMeta meta(std::string id) {
    return {.session_id = std::move(id), .server_id = "srv", .server_name = "bench"};
}

test::Sshd& sshd() {
    static test::Sshd server;
    return server;
}

// The program that prints the stream on the terminal: `cat` itself, or `cat` on the loopback
// sshd through `ssh -tt`, as an SSH terminal runs.
SpawnSpec spec_of(const fs::path& stream, bool over_ssh) {
    SpawnSpec spec;
    if (over_ssh) {
        auto args = sshd().ssh_args();
        args.insert(args.end(),
                    {"-o", "BatchMode=yes", "-tt", sshd().destination(), "cat " + stream.string()});
        spec.program = args.front();
        spec.args.assign(args.begin() + 1, args.end());
    } else {
        spec.program = "/bin/cat";
        spec.args = {stream.string()};
    }
    spec.cols = 120;
    spec.rows = 40;
    return spec;
}

// The engine's output to a sink that acknowledges every chunk, feeding the entry when `feed` is
// set (the switch the benchmark turns the feed off with).
double engine_seconds(const fs::path& stream, bool over_ssh, bool feed) {
    PtyManager pty;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::uint64_t bytes = 0;
    auto entry = terminal::screen::register_screen(meta("engine"), 120, 40);
    PtyOutput out;
    out.sink = [&](PtyEvent event) {
        if (auto* o = std::get_if<PtyOutputEvent>(&event)) {
            if (feed) {
                std::lock_guard lock(entry->mutex);
                terminal::screen::append_output(*entry, o->bytes);
            }
            std::lock_guard lock(mutex);
            bytes += o->bytes.size();
            pty.acknowledge("engine", bytes);
        } else {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    };
    const auto start = Clock::now();
    auto started = pty.spawn_command("engine", spec_of(stream, over_ssh), std::move(out));
    if (!started) return -1;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended; });
    lock.unlock();
    // A reader after the end sees all of it: the time runs until the model has caught up.
    if (feed) (void)terminal::screen::caught_up(*entry);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    terminal::screen::remove("engine");
    // Less than the whole stream (a lost connection) is a failed run.
    return bytes >= kStreamBytes ? s : -1;
}

// The registry: the stream in the chunks a PTY gives, each under the entry's lock as the output
// thread feeds it, then the model brought up to date.
double registry_seconds(const std::string& bytes) {
    auto entry = terminal::screen::register_screen(meta("model"), 120, 40);
    const auto start = Clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        std::lock_guard lock(entry->mutex);
        terminal::screen::append_output(*entry, std::string_view(bytes).substr(at, 4096));
    }
    (void)terminal::screen::caught_up(*entry);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    terminal::screen::remove("model");
    return s;
}

// The screen model on its own, interpreting the stream in large chunks as the worker does.
double model_seconds(const std::string& bytes) {
    auto model = terminal::screen::make_screen_model(120, 40);
    const auto start = Clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
        model->process(std::string_view(bytes).substr(at, 65536));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double script_seconds(const fs::path& stream) {
    const auto start = Clock::now();
    auto r = test::run_process(
        {"/bin/sh", "-c", "script -qec 'cat " + stream.string() + "' /dev/null > /dev/null"},
        {.timeout_seconds = 600});
    if (r.exit_code != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double tmux_seconds(const fs::path& stream) {
    test::TempDir dir;
    std::ofstream(dir / "tmux.conf") << "set -g status off\n";
    const std::string sock = (dir / "sock").string();
    const auto start = Clock::now();
    auto started = test::run_process(
        {"/usr/bin/tmux", "-S", sock, "-f", (dir / "tmux.conf").string(), "new-session", "-d", "-x",
         "120", "-y", "40",
         "cat '" + stream.string() + "'; tmux -S '" + sock + "' wait-for -S fed; exec sleep 600"},
        {.env = {{"TERM", "xterm-256color"}, {"TMUX", std::nullopt}}});
    if (started.exit_code != 0) return -1;
    (void)test::run_process({"/usr/bin/tmux", "-S", sock, "wait-for", "fed"},
                            {.env = {{"TMUX", std::nullopt}}, .timeout_seconds = 600});
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    (void)test::run_process({"/usr/bin/tmux", "-S", sock, "kill-server"},
                            {.env = {{"TMUX", std::nullopt}}});
    return s;
}

void BM_ScreenFeed(benchmark::State& state) {
    const fs::path stream = stream_file(static_cast<int>(state.range(0)));
    const std::string bytes = read_all(stream);
    const double mib = static_cast<double>(bytes.size()) / (1 << 20);
    double with = 0, without = 0, ssh_with = 0, ssh_without = 0, registry = 0, model = 0,
           script = 0, tmux = 0;
    for (auto _ : state) {
        without = engine_seconds(stream, false, false);
        with = engine_seconds(stream, false, true);
        ssh_without = engine_seconds(stream, true, false);
        ssh_with = engine_seconds(stream, true, true);
        registry = registry_seconds(bytes);
        model = model_seconds(bytes);
        script = script_seconds(stream);
        tmux = tmux_seconds(stream);
        if (with < 0 || without < 0 || ssh_with < 0 || ssh_without < 0 || script < 0 || tmux < 0) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(with);
    }
    state.counters["local_fed_s"] = with;
    state.counters["local_unfed_s"] = without;
    state.counters["local_fed_ratio"] = with / without;
    state.counters["ssh_fed_s"] = ssh_with;
    state.counters["ssh_unfed_s"] = ssh_without;
    state.counters["ssh_fed_ratio"] = ssh_with / ssh_without;
    state.counters["registry_MiBps"] = mib / registry;
    state.counters["model_MiBps"] = mib / model;
    state.counters["bare_pty_MiBps"] = mib / script;
    state.counters["tmux_MiBps"] = mib / tmux;
    state.counters["registry_to_bare_pty"] = script / registry;
    state.counters["model_to_bare_pty"] = script / model;
}
BENCHMARK(BM_ScreenFeed)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("listing")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The model alone and the registry, without their peers, for profiling.
void BM_ModelAlone(benchmark::State& state) {
    const std::string bytes = read_all(stream_file(static_cast<int>(state.range(0))));
    for (auto _ : state)
        state.SetIterationTime(model_seconds(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_ModelAlone)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("listing")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RegistryAlone(benchmark::State& state) {
    const std::string bytes = read_all(stream_file(static_cast<int>(state.range(0))));
    for (auto _ : state)
        state.SetIterationTime(registry_seconds(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_RegistryAlone)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("listing")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// In use from the heap and from mappings of their own (large blocks).
std::size_t malloc_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A terminal that used both screens, with a full recent text.
std::shared_ptr<terminal::screen::ScreenEntry> busy_entry(const std::string& id) {
    auto entry = terminal::screen::register_screen(meta(id), 200, 50);
    std::string lines;
    for (int i = 0; lines.size() < 300'000; ++i)
        lines += "\x1B[32m" + std::string(190, static_cast<char>('a' + i % 26)) + "\x1B[0m\r\n";
    std::lock_guard lock(entry->mutex);
    // In chunks, as a PTY gives them.
    for (std::size_t at = 0; at < lines.size(); at += 4096)
        terminal::screen::append_output(*entry, std::string_view(lines).substr(at, 4096));
    terminal::screen::append_output(*entry, "\x1B[?1049h");
    terminal::screen::append_output(*entry, std::string_view(lines).substr(0, 4096));
    return entry;
}

// The same, at rest: the model has caught up with all of it, as the worker leaves it.
std::shared_ptr<terminal::screen::ScreenEntry> resting_entry(const std::string& id) {
    auto entry = busy_entry(id);
    (void)terminal::screen::caught_up(*entry);
    return entry;
}

void BM_ScreenMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    double bytes = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const std::size_t before = malloc_in_use();
        std::vector<std::shared_ptr<terminal::screen::ScreenEntry>> held;
        for (int i = 0; i < count; ++i)
            held.push_back(resting_entry("mem-" + std::to_string(i)));
        bytes = static_cast<double>(malloc_in_use() - before);
        for (int i = 0; i < count; ++i)
            terminal::screen::remove("mem-" + std::to_string(i));
    }
    state.counters["KiB"] = bytes / 1024;
    state.counters["KiB_per_entry"] = bytes / 1024 / count;
}
BENCHMARK(BM_ScreenMemory)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
