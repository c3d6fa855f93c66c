// Local shells, serial lines and telnet consoles through the terminal engine, each figure beside a
// real peer on the same data in the same run. Every benchmark runs its rounds interleaved (ours,
// then the peer, five times or more) and reports the medians and their ratio as counters. The
// page is a headless output channel that takes every frame at once and acknowledges it, as the
// page does; the output goes through the same sink, screen entry and recording slot as the
// console commands wire it.
// - BM_LocalShellCat/seq and /colour: `cat` of a 100 MiB file (the lines of `seq`, or a listing
//   full of colour sequences) typed into a login shell of this computer, from the keystroke to the
//   shell's end, with the recorder off and on; beside the same `cat` under
//   `script -qec 'cat FILE' /dev/null > /dev/null` on a bare PTY (target: ratio at least 1.0).
//   KLV_BENCH_SCREEN_FEED=0 leaves the screen entry out, so that the recorder's own share shows
//   in the difference between the two engine figures.
// - BM_RecorderOutput/seq, /colour and /colour_50_secrets (with 50 known secrets registered, as
//   the keyring does, none of them in the output): the same files through the recorder alone,
//   beside `script` moving them in the same rounds (the recorder's headroom over the PTY).
// KLV_BENCH_ROUNDS raises the number of rounds of every benchmark above five.
// - BM_SerialThroughput: 64 MiB and a closing marker line written into the far end of a socat PTY
//   pair, timed to the marker at the sink, beside picocom under `script -qfec` timed to the marker
//   in its output (target: at least 1.0 x picocom), with BusyBox microcom reported beside them.
// - BM_SerialEcho: keystroke to echo on a line whose far end echoes every byte, from
//   PtyManager::write to the echo at the sink, beside a bare write/poll/read loop on the same port
//   (target: the median at most 1 ms above the bare loop).
// - BM_TelnetOutput: BusyBox telnetd running a script that prints `seq 1 5000000`, timed to its
//   last line, beside `script -qec 'busybox telnet 127.0.0.1 PORT' /dev/null` on the same daemon
//   (target: at least 1.0 x the BusyBox client), and the connection read raw with no client as
//   the daemon's own pace.
// - BM_SessionMemory: 50 local shells and 20 serial sessions open, each after more output than
//   its 256 KiB backlog holds: the growth of this process's resident size per session beyond that
//   backlog (target: at most 1 MiB), the threads per session (exactly 3), and after closing them
//   the thread count against the start (the same), with the resident size after the close and
//   after a second round of the same sessions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/channel.hpp"
#include "app/dispatch/command_table.hpp"
#include "recording/recorder.hpp"
#include "recording/registry.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/commands/local_shell.hpp"
#include "terminal/commands/output.hpp"
#include "terminal/consoles/serial_port.hpp"
#include "terminal/consoles/telnet.hpp"
#include "terminal/engine/pty.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"

// After telnet.hpp: the pair's <termios.h> defines ECHO, which names a telnet option there.
#include "terminal/consoles/socat_pair.hpp"

extern char** environ;

namespace {

using namespace klv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Five rounds of each, or KLV_BENCH_ROUNDS (at least five) for steadier medians on a busy machine.
int rounds() {
    static const int n = [] {
        const char* v = std::getenv("KLV_BENCH_ROUNDS");
        const int asked = v == nullptr ? 0 : std::atoi(v);
        return std::max(5, asked);
    }();
    return n;
}
constexpr double kMiB = 1024.0 * 1024.0;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}
double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

// The figures of one round on standard error, so that the spread behind a median shows.
void log_round(std::string_view bench, int round,
               std::initializer_list<std::pair<std::string_view, const std::vector<double>*>> all) {
    std::string line = fmt::format("{} round {}:", bench, round + 1);
    for (const auto& [name, values] : all)
        if (!values->empty()) line += fmt::format(" {} {:.2f}", name, values->back());
    fmt::print(stderr, "{}\n", line);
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

// Finds `marker` in a stream of chunks, also across the boundary between two chunks.
class MarkerWatch {
  public:
    explicit MarkerWatch(std::string marker) : marker_(std::move(marker)) {}
    bool seen() const { return seen_; }
    // True once the marker has appeared.
    bool feed(std::string_view chunk) {
        if (seen_ || marker_.empty()) return seen_;
        std::string joined = tail_;
        joined.append(chunk.substr(0, std::min(chunk.size(), marker_.size() - 1)));
        if (joined.find(marker_) != std::string::npos || chunk.find(marker_) != std::string::npos)
            return seen_ = true;
        const auto keep = marker_.size() - 1;
        if (chunk.size() >= keep) {
            tail_.assign(chunk.substr(chunk.size() - keep));
        } else {
            tail_.append(chunk);
            if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
        }
        return false;
    }

  private:
    std::string marker_;
    std::string tail_;
    bool seen_ = false;
};

// The headless page: an output channel that takes each frame at once, acknowledges it to the
// engine as the page does after drawing it, and tells when a text appeared or the session ended.
class Page final : public dispatch::OutputChannel {
  public:
    Page(PtyManager& pty, std::string session, std::string marker = {})
        : pty_(pty), session_(std::move(session)), watch_(std::move(marker)) {}

    const std::string& id() const override { return session_; }
    Status send_frame(dispatch::FrameKind kind, std::string_view body) override {
        return try_send_frame(kind, body);
    }
    Status try_send_frame(dispatch::FrameKind kind, std::string_view body) override {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the channel is closed");
        if (kind == dispatch::FrameKind::binary) {
            bytes_ += body.size();
            ++frames_;
            if (!watch_.seen() && watch_.feed(body)) seen_at_ = Clock::now();
            if (keep_text_) text_.append(body);
            pty_.acknowledge(session_, bytes_);
        } else if (body.find("\"exit\"") != std::string_view::npos) {
            ended_ = true;
        }
        changed_.notify_all();
        return {};
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void keep_text() {
        std::lock_guard lock(mutex_);
        keep_text_ = true;
    }
    std::uint64_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::uint64_t frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Waits (at most `limit`) until `done` holds; its answer.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }
    bool wait_text(const std::string& needle, std::chrono::milliseconds limit = 30s) {
        return wait([&] { return text_.find(needle) != std::string::npos; }, limit);
    }
    bool wait_bytes(std::uint64_t at_least, std::chrono::milliseconds limit = 30s) {
        return wait([&] { return bytes_ >= at_least || ended_ || closed_; }, limit) &&
               bytes_ >= at_least;
    }
    bool wait_marker(std::chrono::milliseconds limit = 600s) {
        return wait([&] { return watch_.seen() || ended_ || closed_; }, limit) && watch_.seen();
    }
    bool wait_end(std::chrono::milliseconds limit = 600s) {
        return wait([&] { return ended_ || closed_; }, limit);
    }
    Clock::time_point seen_at() const {
        std::lock_guard lock(mutex_);
        return seen_at_;
    }

  private:
    PtyManager& pty_;
    std::string session_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t bytes_ = 0;
    std::uint64_t frames_ = 0;
    MarkerWatch watch_;
    Clock::time_point seen_at_{};
    bool keep_text_ = false;
    std::string text_;
    bool ended_ = false;
    bool closed_ = false;
};

// A session's output as the console and local shell commands wire it: the page's sink in the
// map of sinks, the screen entry of a local shell, and the recording slot (recording when
// `recordings` is given).
struct Wiring {
    std::string id;
    std::shared_ptr<Page> page;
    std::shared_ptr<commands::pty::OutputSink> sink;
    std::shared_ptr<terminal::screen::ScreenEntry> screen;
    std::shared_ptr<session_recording::Slot> slot;
    session_recording::SessionRecordings* recordings = nullptr;

    Wiring() = default;
    Wiring(const Wiring&) = delete;
    Wiring& operator=(const Wiring&) = delete;
    ~Wiring() {
        if (!sink) return;
        commands::pty::forget_sink(id, sink);
        if (screen) terminal::screen::remove_if_same(id, screen);
        if (recordings) (void)recordings->detach_if_same(id, slot);
    }
};

// False when KLV_BENCH_SCREEN_FEED=0 asks for local shells without their screen entry.
bool screen_feed_on() {
    const char* v = std::getenv("KLV_BENCH_SCREEN_FEED");
    return v == nullptr || std::string_view(v) != "0";
}

// Makes the wiring of `id`; the error text when the recording could not start.
std::string wire(Wiring& w, PtyManager& pty, const std::string& id, std::string kind,
                 std::string marker, session_recording::SessionRecordings* recordings,
                 PtyOutput& output) {
    w.id = id;
    w.page = std::make_shared<Page>(pty, id, std::move(marker));
    w.slot = std::make_shared<session_recording::Slot>(80, 24);
    if (recordings) {
        if (!recordings->attach(id, {.session_id = id, .kind = kind}, w.slot))
            return "the recording entry is taken";
        w.recordings = recordings;
        if (auto started = recordings->start(id, std::uint64_t(1) << 40, 30); !started)
            return started.error().display();
    }
    if (kind == "local" && screen_feed_on())
        w.screen = terminal::screen::register_screen(
            {.session_id = id, .kind = terminal::screen::SessionKind::local}, 80, 24);
    w.sink = commands::pty::output_sink(id, w.page);
    output = commands::pty::channel_output(dispatch::AppHandle{}, id, w.sink, w.screen, w.slot);
    return {};
}

// ---- Processes ---------------------------------------------------------------------------------

// A child in a process group of its own with its standard input on a pipe kept open (a program
// under script(1) ends when its input does) and its standard output on a pipe read here.
class Peer {
  public:
    explicit Peer(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Peer() {
        stop();
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const { return pid_ > 0; }
    // Reads the output until `watch` sees its marker (true) or the output ends or `limit` passes.
    bool read_until(MarkerWatch& watch, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        std::vector<char> buffer(1 << 16);
        while (!watch.seen()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            const auto n = ::read(output_, buffer.data(), buffer.size());
            if (n <= 0) return false;
            watch.feed(std::string_view(buffer.data(), std::size_t(n)));
        }
        return true;
    }
    // Ends the group (script passes the end on to its program) and reaps the child.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + 5s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// ---- Local shells ------------------------------------------------------------------------------

// A 100 MiB file: the lines of `seq`, or a colour listing as `ls -l --color` prints it (bold and
// 256-colour and true-colour names, some of them not ASCII).
fs::path make_file(const fs::path& dir, const std::string& kind) {
    const auto path = dir / (kind + ".txt");
    constexpr std::size_t kSize = 100 * 1024 * 1024;
    std::string data;
    data.reserve(kSize + 256);
    if (kind == "seq") {
        for (std::uint64_t i = 1; data.size() < kSize; ++i)
            data += fmt::format("{}\n", i);
    } else {
        for (std::uint64_t i = 1; data.size() < kSize; ++i) {
            switch (i % 6) {
                case 0:
                    data += fmt::format(
                        "drwxr-xr-x  2 root root    4096 Dec 27 12:{:02} "
                        "\x1b[01;34mdir-{}\x1b[0m\n",
                        i % 60, i);
                    break;
                case 1:
                    data += fmt::format(
                        "-rwxr-xr-x  1 root root   {:5} Dec 27 12:{:02} "
                        "\x1b[01;32mrun-{}.sh\x1b[0m\n",
                        i % 99999, i % 60, i);
                    break;
                case 2:
                    data += fmt::format(
                        "lrwxrwxrwx  1 root root      11 Dec 27 12:{:02} \x1b[01;36mlink-{}\x1b[0m "
                        "-> "
                        "\x1b[01;34mtarget\x1b[0m\n",
                        i % 60, i);
                    break;
                case 3:
                    data += fmt::format(
                        "-rw-r--r--  1 root root {:7} Dec 27 12:{:02} "
                        "\x1b[01;31marchive-{}.tar.gz\x1b[0m\n",
                        i % 9999999, i % 60, i);
                    break;
                case 4:
                    data += fmt::format(
                        "-rw-r--r--  1 root root   {:5} Dec 27 12:{:02} "
                        "\x1b[38;5;{}mphoto-\xc3\xa9t\xc3\xa9-{}.png\x1b[0m\n",
                        i % 99999, i % 60, 16 + i % 216, i);
                    break;
                default:
                    data += fmt::format(
                        "-rw-r--r--  1 root root   {:5} Dec 27 12:{:02} "
                        "\x1b[38;2;{};{};{}m\xe6\x97\xa5\xe8\xaa\x8c-{}.md\x1b[0m\n",
                        i % 99999, i % 60, i % 256, (i * 7) % 256, (i * 13) % 256, i);
                    break;
            }
        }
    }
    data.resize(kSize);
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return path;
}

std::string local_shell_program() {
    return std::string(commands::pty::normalize_local_shell("bash").value_or("sh"));
}

// A login shell as the local shell command starts it, in `home`.
SpawnSpec local_shell_spec(const fs::path& home) {
    SpawnSpec spec;
    spec.program = local_shell_program();
    spec.args = {"-l"};
    spec.start_folder = home.string();
    return spec;
}

// Waits for the shell to take commands: its echo off, a word it prints (not the echo of the line
// that prints it).
bool shell_ready(PtyManager& pty, Page& page, const std::string& id) {
    page.keep_text();
    if (!pty.write(id, "stty -echo; echo RE''ADY\n")) return false;
    return page.wait_text("READY");
}

// Seconds from typing `cat FILE; exit` into a new local shell to its end; the error text in
// `error` on failure.
double engine_cat(const fs::path& file, const fs::path& home,
                  session_recording::SessionRecordings* recordings, std::string& error,
                  std::vector<double>& frame_kib) {
    PtyManager pty;
    const std::string id = "local-bench:cat";
    double seconds = 0;
    {
        Wiring w;
        PtyOutput output;
        if (error = wire(w, pty, id, "local", {}, recordings, output); !error.empty()) return 0;
        if (auto started = pty.spawn_command(id, local_shell_spec(home), std::move(output));
            !started) {
            error = started.error().display();
            return 0;
        }
        if (!shell_ready(pty, *w.page, id)) {
            error = "the local shell did not start";
            return 0;
        }
        const auto t0 = Clock::now();
        (void)pty.write(id, "cat " + shell_quote(file.string()) + "; exit\n");
        if (!w.page->wait_end()) error = "the local shell did not end";
        seconds = seconds_between(t0, Clock::now());
        if (w.page->bytes() < fs::file_size(file)) error = "the output was cut short";
        frame_kib.push_back(double(w.page->bytes()) / 1024 / double(w.page->frames()));
    }
    pty.shutdown();
    return seconds;
}

double script_cat(const fs::path& file, std::string& error) {
    const std::string command = "script -qec " + shell_quote("cat " + shell_quote(file.string())) +
                                " /dev/null > /dev/null";
    const auto t0 = Clock::now();
    const auto r = test::run_process({"/bin/sh", "-c", command});
    const auto seconds = seconds_between(t0, Clock::now());
    if (r.exit_code != 0) error = "script failed: " + r.err;
    return seconds;
}

void BM_LocalShellCat(benchmark::State& state, const std::string& kind) {
    test::TempDir dir;
    const auto home = dir / "home";
    fs::create_directories(home);
    std::ofstream(home / ".bash_profile") << "";
    const auto file = make_file(dir.path(), kind);
    const double mib = double(fs::file_size(file)) / kMiB;
    std::vector<double> off, on, peer, frames;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            std::string error;
            off.push_back(mib / engine_cat(file, home, nullptr, error, frames));
            if (error.empty()) {
                test::TempDir folder;
                session_recording::SessionRecordings recordings(folder.path());
                on.push_back(mib / engine_cat(file, home, &recordings, error, frames));
            }
            if (error.empty()) peer.push_back(mib / script_cat(file, error));
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            log_round("local " + kind, round,
                      {{"ours", &off}, {"recording", &on}, {"script", &peer}});
        }
    }
    state.counters["ours_MiB_s"] = median(off);
    state.counters["ours_recording_MiB_s"] = median(on);
    state.counters["script_MiB_s"] = median(peer);
    state.counters["ratio"] = median(off) / median(peer);
    state.counters["ratio_recording"] = median(on) / median(peer);
    state.counters["frame_KiB"] = median(frames);
}
BENCHMARK_CAPTURE(BM_LocalShellCat, seq, std::string("seq"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalShellCat, colour, std::string("colour"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The recorder alone on the output thread's work: the same file as the PTY hands it over (each
// LF as CR LF) through `record_output` in chunks of the size the engine delivers, to a part file
// in a temporary folder, beside `script` moving the same file in the same rounds. Its ratio is
// the recorder's headroom over the PTY: at 1.0 it alone would use up the output thread.
void BM_RecorderOutput(benchmark::State& state, const std::string& kind, int secrets) {
    // Known secrets, as the keyring registers them at start-up, none of them in the output.
    redaction::testing::reset();
    for (int i = 0; i < secrets; ++i)
        redaction::register_secret(fmt::format("kv-{:04}-{}", i, std::string(12 + i % 20, 'q')));
    test::TempDir dir;
    const auto file = make_file(dir.path(), kind);
    const double mib = double(fs::file_size(file)) / kMiB;
    std::string output;
    {
        std::ifstream in(file, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), {});
        output.reserve(raw.size() + raw.size() / 8);
        for (const char c : raw) {
            if (c == '\n') output.push_back('\r');
            output.push_back(c);
        }
    }
    constexpr std::size_t kChunk = 24 * 1024;
    std::vector<double> ours, peer;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            test::TempDir folder;
            session_recording::SessionRecordings recordings(folder.path());
            const std::string id = "local-bench:recorder";
            auto slot = std::make_shared<session_recording::Slot>(80, 24);
            if (!recordings.attach(id, {.session_id = id, .kind = "local"}, slot)) {
                state.SkipWithError("the recording entry is taken");
                return;
            }
            if (auto started = recordings.start(id, std::uint64_t(1) << 40, 30); !started) {
                state.SkipWithError(started.error().display().c_str());
                return;
            }
            const auto t0 = Clock::now();
            for (std::size_t at = 0; at < output.size(); at += kChunk)
                session_recording::record_output(*slot,
                                                 std::string_view(output).substr(at, kChunk));
            (void)recordings.detach_if_same(id, slot);
            ours.push_back(mib / seconds_between(t0, Clock::now()));
            std::string error;
            peer.push_back(mib / script_cat(file, error));
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            log_round("recorder " + kind, round, {{"recorder", &ours}, {"script", &peer}});
        }
    }
    redaction::testing::reset();
    state.counters["recorder_MiB_s"] = median(ours);
    state.counters["script_MiB_s"] = median(peer);
    state.counters["ratio"] = median(ours) / median(peer);
}
BENCHMARK_CAPTURE(BM_RecorderOutput, seq, std::string("seq"), 0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RecorderOutput, colour, std::string("colour"), 0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RecorderOutput, colour_50_secrets, std::string("colour"), 50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- Serial lines ------------------------------------------------------------------------------

const std::string kSerialBase = "/dev/ttyKLV" + std::to_string(::getpid());
constexpr std::size_t kSerialBytes = 64 * 1024 * 1024;
constexpr const char* kEndMarker = "\r\nKLV-END-OF-TRANSFER\r\n";

// 64 MiB of console lines.
const std::string& serial_data() {
    static const std::string data = [] {
        std::string d;
        d.reserve(kSerialBytes + 128);
        for (std::uint64_t i = 0; d.size() < kSerialBytes; ++i)
            d += fmt::format("{:08} kernel: eth0: link up, 1000 Mbps, full duplex\r\n", i);
        d.resize(kSerialBytes);
        return d;
    }();
    return data;
}

models::SerialSettings serial_settings(const fs::path& port) {
    models::SerialSettings settings;
    settings.port = port.string();
    settings.baud_rate = 115200;
    return settings;
}

// The console session of `port` on `pty` under `id`, wired to a page; the error text.
std::string start_serial(PtyManager& pty, Wiring& w, const std::string& id, const fs::path& port,
                         std::string marker) {
    PtyOutput output;
    if (auto error = wire(w, pty, id, "serial", std::move(marker), nullptr, output); !error.empty())
        return error;
    auto opened = serial_port::open(serial_settings(port));
    if (!opened) return serial_console::open_error(port.string(), opened.error()).display();
    auto line = serial_port::line(std::move(*opened));
    if (!line) return line.error().display();
    const auto generation = pty.next_generation();
    auto reservation = pty.reserve(id, generation);
    if (!reservation) return reservation.error().display();
    SessionParts parts;
    // A stored password that the output never holds: the masking runs.
    parts.mask_secret.emplace(std::string("n0t-in-the-0utput!"));
    parts.reader = std::move(line->reader);
    parts.writer = std::move(line->writer);
    parts.backend = std::shared_ptr<StreamControl>(std::move(line->control));
    if (auto started = pty.run_session(id, generation, std::move(*reservation), std::move(parts),
                                       std::move(output));
        !started)
        return started.error().display();
    return {};
}

bool write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// Writes "hello" lines into the far end until `arrived` says one came through (the reader is
// open and reading), at most 20 s.
bool handshake(int far, const std::function<bool(std::chrono::milliseconds)>& arrived) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        if (!write_all_fd(far, "hello\r\n")) return false;
        if (arrived(100ms)) return true;
    }
    return false;
}

// Seconds from the first byte of the transfer written into the far end to the marker at the
// page.
double engine_serial(std::string& error) {
    test::SocatPair pair(kSerialBase + "a", kSerialBase + "b");
    if (!pair.ready()) {
        error = "socat did not start";
        return 0;
    }
    auto far = test::open_far(pair);
    PtyManager pty;
    double seconds = 0;
    {
        Wiring w;
        const std::string id = "serial-bench";
        if (error = start_serial(pty, w, id, pair.near(), kEndMarker); !error.empty()) return 0;
        w.page->keep_text();
        if (!handshake(far.get(), [&](auto limit) { return w.page->wait_text("hello", limit); })) {
            error = "the serial session read nothing";
            return 0;
        }
        const auto t0 = Clock::now();
        std::thread writer([&] {
            write_all_fd(far.get(), serial_data());
            write_all_fd(far.get(), kEndMarker);
        });
        // Keeping the whole text would measure the copy, not the line.
        if (!w.page->wait_marker()) error = "the marker did not arrive";
        seconds = seconds_between(t0, w.page->seen_at());
        writer.join();
        pty.close(id);
        w.page->wait_end(10s);
    }
    pty.shutdown();
    return seconds;
}

// The same for a terminal program under script(1) (its lock file of an earlier run removed).
double program_serial(const std::string& program_line, std::string& error) {
    test::SocatPair pair(kSerialBase + "a", kSerialBase + "b");
    if (!pair.ready()) {
        error = "socat did not start";
        return 0;
    }
    std::error_code ignored;
    fs::remove("/var/lock/LCK.." + pair.near().filename().string(), ignored);
    auto far = test::open_far(pair);
    const std::string command = program_line + " " + pair.near().string();
    Peer peer({"script", "-qfec", command, "/dev/null"});
    if (!peer.started()) {
        error = "script did not start";
        return 0;
    }
    MarkerWatch hello("hello");
    if (!handshake(far.get(), [&](auto limit) { return peer.read_until(hello, limit); })) {
        error = "no output from: " + command;
        return 0;
    }
    MarkerWatch end(kEndMarker);
    const auto t0 = Clock::now();
    std::thread writer([&] {
        write_all_fd(far.get(), serial_data());
        write_all_fd(far.get(), kEndMarker);
    });
    const bool seen = peer.read_until(end, 600s);
    const auto seconds = seconds_between(t0, Clock::now());
    if (!seen) {
        // The writer may be stuck behind a reader that stopped: pulling the cable frees it.
        peer.stop();
        pair.stop();
        error = "the marker did not arrive through: " + command;
    }
    writer.join();
    return seconds;
}

void BM_SerialThroughput(benchmark::State& state) {
    const double mib = double(kSerialBytes) / kMiB;
    (void)serial_data();
    std::vector<double> ours, picocom, microcom;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            std::string error;
            ours.push_back(mib / engine_serial(error));
            if (error.empty())
                picocom.push_back(mib / program_serial("picocom -q -b 115200", error));
            if (error.empty())
                microcom.push_back(mib / program_serial("busybox microcom -s 115200", error));
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            log_round("serial", round,
                      {{"ours", &ours}, {"picocom", &picocom}, {"microcom", &microcom}});
        }
    }
    state.counters["ours_MiB_s"] = median(ours);
    state.counters["picocom_MiB_s"] = median(picocom);
    state.counters["microcom_MiB_s"] = median(microcom);
    state.counters["ratio_picocom"] = median(ours) / median(picocom);
    state.counters["ratio_microcom"] = median(ours) / median(microcom);
}
BENCHMARK(BM_SerialThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr int kKeys = 200;

// The far end of a line that echoes every byte it reads until stopped.
class Echoer {
  public:
    explicit Echoer(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Echoer() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run() {
        char buffer[256];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return;
            write_all_fd(fd_, std::string_view(buffer, std::size_t(n)));
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string engine_echo(const fs::path& port, std::vector<double>& ms) {
    PtyManager pty;
    std::string error;
    {
        Wiring w;
        const std::string id = "serial-echo";
        if (error = start_serial(pty, w, id, port, {}); !error.empty()) return error;
        for (int i = 0; i < kKeys && error.empty(); ++i) {
            const auto before = w.page->bytes();
            const auto t0 = Clock::now();
            if (!pty.write(id, "k")) error = "the write failed";
            if (!w.page->wait_bytes(before + 1, 10s)) error = "no echo";
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        pty.close(id);
        w.page->wait_end(10s);
    }
    pty.shutdown();
    return error;
}

std::string bare_echo(const fs::path& port, std::vector<double>& ms) {
    // The closed session's threads let go of the port just after its end reached the page.
    auto fd = serial_port::open(serial_settings(port));
    for (const auto limit = Clock::now() + 5s; !fd && Clock::now() < limit;
         fd = serial_port::open(serial_settings(port)))
        std::this_thread::sleep_for(1ms);
    if (!fd) return fd.error().display();
    for (int i = 0; i < kKeys; ++i) {
        char byte = 0;
        const auto t0 = Clock::now();
        if (::write(fd->get(), "k", 1) != 1) return "the write failed";
        pollfd p{fd->get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || ::read(fd->get(), &byte, 1) != 1) return "no echo";
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return {};
}

void BM_SerialEcho(benchmark::State& state) {
    std::vector<double> ours, bare;
    for (auto _ : state) {
        test::SocatPair pair(kSerialBase + "a", kSerialBase + "b");
        if (!pair.ready()) {
            state.SkipWithError("socat did not start");
            return;
        }
        auto far = test::open_far(pair);
        Echoer echo(far.get());
        for (int round = 0; round < rounds(); ++round) {
            auto error = engine_echo(pair.near(), ours);
            if (error.empty()) error = bare_echo(pair.near(), bare);
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    state.counters["ours_p50_ms"] = percentile(ours, 0.50);
    state.counters["ours_p99_ms"] = percentile(ours, 0.99);
    state.counters["bare_p50_ms"] = percentile(bare, 0.50);
    state.counters["bare_p99_ms"] = percentile(bare, 0.99);
    state.counters["p50_above_bare_ms"] = percentile(ours, 0.50) - percentile(bare, 0.50);
}
BENCHMARK(BM_SerialEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Telnet ------------------------------------------------------------------------------------

std::uint16_t free_port() {
    pty::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    pty::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

constexpr const char* kTelnetLast = "\n5000000\r";
// What `seq 1 5000000` prints.
constexpr double kSeqBytes = 38888897;

double engine_telnet(std::uint16_t port, std::string& error) {
    PtyManager pty;
    double seconds = 0;
    {
        Wiring w;
        const std::string id = "telnet-bench";
        PtyOutput output;
        if (error = wire(w, pty, id, "telnet", kTelnetLast, nullptr, output); !error.empty())
            return 0;
        const auto t0 = Clock::now();
        auto connection = telnet::open("127.0.0.1", port, 80, 24);
        if (!connection) {
            error = connection.error().display();
            return 0;
        }
        const auto generation = pty.next_generation();
        auto reservation = pty.reserve(id, generation);
        if (!reservation) {
            error = reservation.error().display();
            return 0;
        }
        SessionParts parts;
        parts.mask_secret.emplace(std::string("n0t-in-the-0utput!"));
        parts.reader = std::move(connection->reader);
        parts.writer = std::move(connection->writer);
        parts.backend = std::shared_ptr<StreamControl>(std::move(connection->control));
        if (auto started = pty.run_session(id, generation, std::move(*reservation),
                                           std::move(parts), std::move(output));
            !started) {
            error = started.error().display();
            return 0;
        }
        if (!w.page->wait_marker()) error = "the last line did not arrive";
        seconds = seconds_between(t0, w.page->seen_at());
        w.page->wait_end(10s);
    }
    pty.shutdown();
    return seconds;
}

double busybox_telnet(std::uint16_t port, std::string& error) {
    const auto t0 = Clock::now();
    Peer peer({"script", "-qec", "busybox telnet 127.0.0.1 " + std::to_string(port), "/dev/null"});
    MarkerWatch last(kTelnetLast);
    if (!peer.started() || !peer.read_until(last, 600s)) error = "busybox telnet saw no last line";
    return seconds_between(t0, Clock::now());
}

// The daemon's own pace: the connection read to its end with no telnet client at all (the
// daemon's negotiation left unanswered), as the ceiling of both clients.
double raw_socket(std::uint16_t port, std::string& error) {
    const auto t0 = Clock::now();
    pty::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "could not connect to telnetd";
        return 0;
    }
    MarkerWatch last(kTelnetLast);
    std::vector<char> buffer(1 << 16);
    while (!last.seen()) {
        const auto n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        last.feed(std::string_view(buffer.data(), std::size_t(n)));
    }
    if (!last.seen()) error = "the raw connection saw no last line";
    return seconds_between(t0, Clock::now());
}

void BM_TelnetOutput(benchmark::State& state) {
    test::TempDir dir;
    const auto script = dir / "count.sh";
    std::ofstream(script) << "#!/bin/sh\nseq 1 5000000\n";
    fs::permissions(script, fs::perms::owner_all);
    const auto port = free_port();
    Peer daemon({"busybox", "telnetd", "-F", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                 script.string()});
    const auto deadline = Clock::now() + 20s;
    while (!accepts(port) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::vector<double> ours, peer, raw;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            std::string error;
            ours.push_back(kSeqBytes / 1e6 / engine_telnet(port, error));
            if (error.empty()) peer.push_back(kSeqBytes / 1e6 / busybox_telnet(port, error));
            if (error.empty()) raw.push_back(kSeqBytes / 1e6 / raw_socket(port, error));
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            log_round("telnet", round, {{"ours", &ours}, {"busybox", &peer}, {"raw", &raw}});
        }
    }
    state.counters["ours_MB_s"] = median(ours);
    state.counters["busybox_telnet_MB_s"] = median(peer);
    state.counters["raw_socket_MB_s"] = median(raw);
    state.counters["ratio"] = median(ours) / median(peer);
}
BENCHMARK(BM_TelnetOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Memory ------------------------------------------------------------------------------------

// A "Name:  value kB" field of /proc/self/status, or -1.
long status_field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return -1;
}

void BM_SessionMemory(benchmark::State& state) {
    constexpr int kLocal = 50;
    constexpr int kSerial = 20;
    // More than the backlog keeps, so that every backlog is full.
    constexpr std::uint64_t kOutput = 300 * 1024;
    constexpr double kBacklogKiB = 256;
    for (auto _ : state) {
        test::TempDir home;
        std::ofstream(home / ".bash_profile") << "";
        PtyManager pty;
        // The screen model's one worker thread serves every terminal of the process; it starts
        // with the first output fed here, so that the counts below hold only what each session
        // adds.
        if (screen_feed_on()) {
            auto warm = terminal::screen::register_screen(
                {.session_id = "warm-up", .kind = terminal::screen::SessionKind::local}, 80, 24);
            {
                std::lock_guard lock(warm->mutex);
                terminal::screen::append_output(*warm, std::string(64 * 1024, 'a'));
            }
            terminal::screen::remove_if_same("warm-up", warm);
        }
        const long rss0 = status_field("VmRSS");
        const long threads0 = status_field("Threads");
        // Opens the sessions, lets `opened` measure them, closes them all and waits until their
        // threads have ended; the error text when one could not start.
        const auto round =
            [&](const std::function<void(long rss_local, long threads_local)>& opened)
            -> std::string {
            std::vector<std::unique_ptr<Wiring>> sessions;
            std::vector<std::unique_ptr<test::SocatPair>> pairs;
            std::vector<pty::UniqueFd> fars;
            std::string error;
            for (int i = 0; i < kLocal && error.empty(); ++i) {
                auto w = std::make_unique<Wiring>();
                const std::string id = fmt::format("local-mem:{}", i);
                PtyOutput output;
                error = wire(*w, pty, id, "local", {}, nullptr, output);
                if (error.empty())
                    if (auto started =
                            pty.spawn_command(id, local_shell_spec(home.path()), std::move(output));
                        !started)
                        error = started.error().display();
                if (error.empty() && !shell_ready(pty, *w->page, id))
                    error = "a shell did not start";
                const auto before = w->page->bytes();
                if (error.empty())
                    (void)pty.write(id,
                                    fmt::format("head -c {} /dev/zero | tr '\\0' a\n", kOutput));
                if (error.empty() && !w->page->wait_bytes(before + kOutput))
                    error = "a shell printed too little";
                sessions.push_back(std::move(w));
            }
            const long rss_local = status_field("VmRSS");
            const long threads_local = status_field("Threads");
            const std::string chunk(kOutput, 'a');
            for (int i = 0; i < kSerial && error.empty(); ++i) {
                auto pair = std::make_unique<test::SocatPair>(
                    fmt::format("{}m{}a", kSerialBase, i), fmt::format("{}m{}b", kSerialBase, i));
                if (!pair->ready()) {
                    error = "socat did not start";
                    break;
                }
                auto far = test::open_far(*pair);
                auto w = std::make_unique<Wiring>();
                error = start_serial(pty, *w, fmt::format("serial-mem:{}", i), pair->near(), {});
                if (error.empty() && !write_all_fd(far.get(), chunk)) error = "the far end failed";
                if (error.empty() && !w->page->wait_bytes(kOutput))
                    error = "a line carried too little";
                sessions.push_back(std::move(w));
                pairs.push_back(std::move(pair));
                fars.push_back(std::move(far));
            }
            if (error.empty()) opened(rss_local, threads_local);
            for (const auto& w : sessions)
                pty.close(w->id);
            for (const auto& w : sessions)
                w->page->wait_end(10s);
            // The threads end right after their last event.
            const auto limit = Clock::now() + 10s;
            while (status_field("Threads") > threads0 && Clock::now() < limit)
                std::this_thread::sleep_for(1ms);
            return error;
        };
        auto error = round([&](long rss_local, long threads_local) {
            const long rss_all = status_field("VmRSS");
            const long threads_all = status_field("Threads");
            state.counters["rss_beyond_backlog_KiB"] =
                double(rss_all - rss0) / (kLocal + kSerial) - kBacklogKiB;
            state.counters["local_rss_beyond_backlog_KiB"] =
                double(rss_local - rss0) / kLocal - kBacklogKiB;
            state.counters["serial_rss_beyond_backlog_KiB"] =
                double(rss_all - rss_local) / kSerial - kBacklogKiB;
            state.counters["local_threads_each"] = double(threads_local - threads0) / kLocal;
            state.counters["serial_threads_each"] = double(threads_all - threads_local) / kSerial;
        });
        if (error.empty()) {
            state.counters["threads_after_close"] = double(status_field("Threads") - threads0);
            state.counters["rss_after_close_KiB"] = double(status_field("VmRSS") - rss0);
            malloc_trim(0);
            state.counters["rss_after_trim_KiB"] = double(status_field("VmRSS") - rss0);
            // A second round reuses what glibc kept from the first (its thread stacks and
            // arenas): the residue does not grow.
            error = round([](long, long) {});
        }
        if (!error.empty()) {
            pty.shutdown();
            state.SkipWithError(error.c_str());
            return;
        }
        malloc_trim(0);
        state.counters["threads_after_second_round"] = double(status_field("Threads") - threads0);
        state.counters["rss_after_second_round_KiB"] = double(status_field("VmRSS") - rss0);
    }
}
BENCHMARK(BM_SessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
