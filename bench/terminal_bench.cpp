// The terminal session engine against a loopback sshd, each figure beside a real peer measured
// in the same run:
// - BM_Throughput_Engine: `seq 1 10000000` (about 89 MB once the remote terminal writes CR LF)
//   through ssh -tt on our PTY, the three session threads, the masker (a password set) and a
//   sink that acknowledges every chunk as it arrives, as the page does. MB/s, median of 3.
// - BM_Throughput_Script: the same ssh and remote command under `script -qec '...' /dev/null`
//   with its output to /dev/null (target: the engine at least 0.9 x this).
// - BM_Echo_Engine: keystroke to echo, from PtyManager::write of one byte to the remote echo at
//   the sink, on a session running `cat` on the remote terminal; p50 and p99 in ms.
// - BM_Echo_BarePty: the same ssh on a bare PTY: one byte written to the master, the echo read
//   back (target: the engine's median at most 1 ms above this, its p99 at most 3 ms above).
// - BM_Echo_WhileAnotherStreams: BM_Echo_Engine while another terminal of the same manager
//   streams `yes` from the same server (target: within 2 ms of the idle median, p99 within 5).
// - BM_ResumeAfterAck: a page that stops acknowledging until the output thread waits, then
//   acknowledges down to 512 KiB behind; the time from that acknowledgement to the next output
//   at the sink, p50 and max over 20 pauses (target: under 5 ms).
// - BM_MemoryPerTerminal: 50 SSH terminals opened one after the other, each left running after
//   1 MiB of output: the growth of this process's resident size per terminal (target: at most
//   8 MiB beyond the page's 256 KiB backlog, which lives above the engine), the threads per
//   terminal (exactly 3), the ssh children's own resident size, and after closing them all the
//   resident size and thread count against the start (within 2 MiB; the same count), before
//   and after malloc_trim. What glibc keeps after the close is its per-thread arenas: with
//   MALLOC_ARENA_MAX=1 the same run returns to within 1 MiB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/sshd.hpp"
#include "terminal/engine/pty.hpp"
#include "terminal/engine/pty_manager.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

// Stopped at exit (its destructor kills and reaps the server).
test::Sshd& sshd() {
    static test::Sshd server;
    return server;
}

// The terminal's ssh: the fixture's private configuration, a remote terminal, the command.
std::vector<std::string> ssh_tt(const std::string& command) {
    auto args = sshd().ssh_args();
    args.insert(args.end(), {"-o", "BatchMode=yes", "-tt", sshd().destination(), command});
    return args;
}

SpawnSpec spec_of(const std::vector<std::string>& argv) {
    SpawnSpec spec;
    spec.program = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    // Masking on: a stored password that the output never holds.
    spec.password = "n0t-in-the-0utput!";
    return spec;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// A sink that counts, acknowledges at once and tells when the session ended or echoed.
struct Page {
    PtyManager* pty = nullptr;
    std::string id;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t bytes = 0;
    bool ended = false;
    bool keep_text = false;
    std::string text;

    PtyOutput output() {
        PtyOutput out;
        out.sink = [this](PtyEvent event) {
            std::lock_guard lock(mutex);
            if (auto* o = std::get_if<PtyOutputEvent>(&event)) {
                bytes += o->bytes.size();
                if (keep_text) text += o->bytes;
                pty->acknowledge(id, bytes);
            } else {
                ended = true;
            }
            changed.notify_all();
        };
        return out;
    }
};

void BM_Throughput_Engine(benchmark::State& state) {
    std::uint64_t total = 0;
    for (auto _ : state) {
        PtyManager pty;
        Page page;
        page.pty = &pty;
        page.id = "bench";
        auto started = pty.spawn_command("bench", spec_of(ssh_tt("seq 1 10000000")), page.output());
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            return;
        }
        std::unique_lock lock(page.mutex);
        page.changed.wait(lock, [&] { return page.ended; });
        total += page.bytes;
    }
    state.SetBytesProcessed(std::int64_t(total));
    state.counters["MB"] = double(total) / double(state.iterations()) / 1e6;
}
BENCHMARK(BM_Throughput_Engine)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Throughput_Script(benchmark::State& state) {
    std::string line;
    for (const auto& a : ssh_tt("seq 1 10000000"))
        line += (line.empty() ? "" : " ") + shell_quote(a);
    const std::string command = "script -qec " + shell_quote(line) + " /dev/null > /dev/null";
    for (auto _ : state) {
        const auto r = test::run_process({"/bin/sh", "-c", command});
        if (r.exit_code != 0) {
            state.SkipWithError(("script failed: " + r.err).c_str());
            return;
        }
    }
    // The same bytes as the engine's run (measured there): seq's text with CR LF line ends.
    const std::int64_t bytes = 78888897 + 10000000;
    state.SetBytesProcessed(bytes * std::int64_t(state.iterations()));
}
BENCHMARK(BM_Throughput_Script)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kKeys = 300;
// The remote terminal echoes what it receives; cat only keeps its input moving.
constexpr const char* kEchoCommand = "echo READY; cat >/dev/null";

// Keystroke-to-echo times of kKeys keys on a new session of `pty`, or an error text.
std::string measure_echo(PtyManager& pty, std::vector<double>& ms) {
    Page page;
    page.pty = &pty;
    page.id = "echo";
    page.keep_text = true;
    auto started = pty.spawn_command("echo", spec_of(ssh_tt(kEchoCommand)), page.output());
    if (!started) return started.error().display();
    {
        std::unique_lock lock(page.mutex);
        page.changed.wait(
            lock, [&] { return page.ended || page.text.find("READY\r\n") != std::string::npos; });
    }
    for (int i = 0; i < kKeys; ++i) {
        std::unique_lock lock(page.mutex);
        const auto before = page.bytes;
        lock.unlock();
        const auto t0 = Clock::now();
        (void)pty.write("echo", "k");
        lock.lock();
        page.changed.wait(lock, [&] { return page.bytes > before; });
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    pty.close("echo");
    std::unique_lock lock(page.mutex);
    page.changed.wait(lock, [&] { return page.ended; });
    return {};
}

void BM_Echo_Engine(benchmark::State& state) {
    std::vector<double> ms;
    for (auto _ : state) {
        PtyManager pty;
        if (auto error = measure_echo(pty, ms); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_Echo_Engine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Isolation: the echo of a second terminal while a first one streams `yes` at full speed to a
// page that acknowledges everything (target: within 2 ms of the idle median, p99 within 5 ms).
void BM_Echo_WhileAnotherStreams(benchmark::State& state) {
    std::vector<double> ms;
    std::uint64_t streamed = 0;
    for (auto _ : state) {
        PtyManager pty;
        Page flood;
        flood.pty = &pty;
        flood.id = "flood";
        auto started = pty.spawn_command("flood", spec_of(ssh_tt("yes")), flood.output());
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            return;
        }
        {
            std::unique_lock lock(flood.mutex);
            flood.changed.wait(lock, [&] { return flood.bytes > 1024 * 1024 || flood.ended; });
        }
        if (auto error = measure_echo(pty, ms); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        {
            std::lock_guard lock(flood.mutex);
            streamed = flood.bytes;
        }
        pty.close("flood");
        std::unique_lock lock(flood.mutex);
        flood.changed.wait(lock, [&] { return flood.ended; });
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["flood_MB"] = double(streamed) / 1e6;
}
BENCHMARK(BM_Echo_WhileAnotherStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Echo_BarePty(benchmark::State& state) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto master = pty::open(24, 80);
        if (!master) {
            state.SkipWithError(master.error().display().c_str());
            return;
        }
        const auto argv = ssh_tt(kEchoCommand);
        auto child = pty::spawn(master->slave_path(), argv.front(),
                                std::vector<std::string>(argv.begin() + 1, argv.end()),
                                pty::current_environment());
        if (!child) {
            state.SkipWithError(child.error().display().c_str());
            return;
        }
        auto reader = master->reader();
        auto writer = master->writer();
        char buffer[4096];
        std::string seen;
        while (seen.find("READY\r\n") == std::string::npos) {
            auto n = (*reader)->read(buffer);
            if (!n || *n == 0) break;
            seen.append(buffer, *n);
        }
        for (int i = 0; i < kKeys; ++i) {
            const auto t0 = Clock::now();
            (void)(*writer)->write_all("k");
            auto n = (*reader)->read(buffer);
            if (!n || *n == 0) break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        child->kill();
        (void)child->wait();
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_Echo_BarePty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResumeAfterAck(benchmark::State& state) {
    std::vector<double> ms;
    for (auto _ : state) {
        PtyManager pty;
        struct Held {
            std::mutex mutex;
            std::condition_variable changed;
            std::uint64_t bytes = 0;
            bool ended = false;
        };
        auto held = std::make_shared<Held>();
        PtyOutput out;
        out.sink = [held](PtyEvent event) {
            std::lock_guard lock(held->mutex);
            if (auto* o = std::get_if<PtyOutputEvent>(&event))
                held->bytes += o->bytes.size();
            else
                held->ended = true;
            held->changed.notify_all();
        };
        auto started = pty.spawn_command("resume", spec_of(ssh_tt("seq 1 10000000")), out);
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            return;
        }
        for (int i = 0; i < 20; ++i) {
            while (!klv::testing::output_waiting(pty, "resume"))
                std::this_thread::yield();
            std::unique_lock lock(held->mutex);
            const auto before = held->bytes;
            lock.unlock();
            const auto t0 = Clock::now();
            pty.acknowledge("resume", before - 512 * 1024);
            lock.lock();
            held->changed.wait(lock, [&] { return held->bytes > before || held->ended; });
            if (held->ended) break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        pty.close("resume");
    }
    state.counters["pauses"] = double(ms.size());
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_ResumeAfterAck)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A "Name:  value kB" field of /proc/<pid>/status, or -1.
long status_field(const std::string& pid, const std::string& name) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return -1;
}

// The resident size of this process's children in KiB.
long children_rss_kib() {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        std::string pid;
        while (in >> pid)
            total += std::max(0L, status_field(pid, "VmRSS"));
    }
    return total;
}

void BM_MemoryPerTerminal(benchmark::State& state) {
    constexpr int kTerminals = 50;
    for (auto _ : state) {
        PtyManager pty;
        std::vector<std::unique_ptr<Page>> pages;
        const long rss0 = status_field("self", "VmRSS");
        const long threads0 = status_field("self", "Threads");
        for (int i = 0; i < kTerminals; ++i) {
            auto page = std::make_unique<Page>();
            page->pty = &pty;
            page->id = "mem-" + std::to_string(i);
            auto started = pty.spawn_command(
                page->id, spec_of(ssh_tt("head -c 1048576 /dev/zero | tr '\\0' a; exec cat")),
                page->output());
            if (!started) {
                state.SkipWithError(started.error().display().c_str());
                return;
            }
            std::unique_lock lock(page->mutex);
            page->changed.wait(lock, [&] { return page->bytes >= 1048576 || page->ended; });
            lock.unlock();
            pages.push_back(std::move(page));
        }
        const long rss1 = status_field("self", "VmRSS");
        const long threads1 = status_field("self", "Threads");
        state.counters["rss_per_terminal_KiB"] = double(rss1 - rss0) / kTerminals;
        state.counters["threads_per_terminal"] = double(threads1 - threads0) / kTerminals;
        state.counters["ssh_children_rss_per_terminal_KiB"] =
            double(children_rss_kib()) / kTerminals;
        for (auto& page : pages)
            pty.close(page->id);
        for (auto& page : pages) {
            std::unique_lock lock(page->mutex);
            page->changed.wait(lock, [&] { return page->ended; });
        }
        // The threads end right after their last event.
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (status_field("self", "Threads") > threads0 && Clock::now() < limit)
            std::this_thread::yield();
        pages.clear();
        state.counters["rss_before_trim_KiB"] = double(status_field("self", "VmRSS") - rss0);
        malloc_trim(0);
        state.counters["rss_after_close_KiB"] = double(status_field("self", "VmRSS") - rss0);
        state.counters["threads_after_close"] = double(status_field("self", "Threads") - threads0);
    }
}
BENCHMARK(BM_MemoryPerTerminal)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
