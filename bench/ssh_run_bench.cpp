// The supervised launcher against a loopback sshd with a key:
// - BM_LauncherOverhead: a guarded run of `true` through the launcher beside the same ssh argument
//   list (with a bare `true`) started and waited for directly, alternating in each iteration.
//   Counters: the medians of both and added_ms_median (target: at most 5 ms); beside them the
//   guarded command line started bare, so that added_by_loop_ms_median is the local loop alone
//   (the rest is the guard on the server). The three take turns, and the *_paired_ms_median
//   counters are the medians of the differences within one iteration, steadier on a loaded
//   machine than differences of medians: added_paired (the whole), added_by_guard_paired (the
//   guard on the server) and added_by_loop_paired (the local loop).
// - BM_LauncherOverheadHeavyBashrc: the same against a server whose account (root, with bash)
//   has a ~/.bashrc that starts 60 programs, as a version manager's set-up does: the login shell
//   reads it for both, and the guarded payload must not read it again (target: at most 5 ms).
// - BM_GuardOnTheServerCommand and BM_GuardOnTheServerScript: the guard's cost on the server
//   alone, the login shell started locally as sshd starts it, beside the same work done bare
//   (the steady figures behind the noise of the above).
// - BM_EndNoticed: how long after a child's exit the loop returns. The child is this program,
//   which prints its CLOCK_MONOTONIC time last and exits at once (target: within 2 ms, not the
//   next 25 ms tick).
// - BM_Memory100MiBEachStream: a remote run printing 100 MiB on standard output and on standard
//   error; peak resident size above the idle size (target: 12 MiB), read from VmHWM after the
//   peak was reset through /proc/self/clear_refs; the largest of the runs after the first, and
//   the first apart.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ssh/capture.hpp"
#include "ssh/remote_guard.hpp"
#include "ssh/remote_run.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

test::Sshd& sshd() {
    static auto* server = new test::Sshd();
    return *server;
}

// A home with a ~/.bashrc that starts 60 programs (what bash reads for a command that sshd
// starts), and a server whose sessions get it as HOME.
const test::TempDir& heavy_home() {
    static auto* home = [] {
        auto* dir = new test::TempDir();
        test::write_file(dir->path() / ".bashrc",
                         "for i in 1 2 3 4 5 6 7 8 9 10; do for j in 1 2 3 4 5 6; do /bin/true; "
                         "done; done\nexport KLV_BENCH_RC=1\n");
        return dir;
    }();
    return *home;
}

test::Sshd& heavy_bashrc_sshd() {
    static auto* server = new test::Sshd(
        test::SshdOptions{.extra_config = {"SetEnv HOME=" + heavy_home().path().string()}});
    return *server;
}

std::vector<std::string> client_args(const test::Sshd& server = sshd()) {
    auto args = server.ssh_args();
    args.insert(args.end(), {"-o", "BatchMode=yes", "-T", server.destination()});
    return args;
}

ssh_manager::SshCommand guarded(const std::string& command, const test::Sshd& server = sshd()) {
    const auto args = client_args(server);
    auto g = ssh_manager::remote_guard::wrap(ssh_manager::RunMode::command, command);
    ssh_manager::SshCommand c{args.front(), {args.begin() + 1, args.end()}, g.input};
    c.args.push_back(g.remote_command);
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median of the differences taken within each iteration.
double median_difference(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
        d.push_back(a[k] - b[k]);
    return median(std::move(d));
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

void launcher_overhead(benchmark::State& state, const test::Sshd& server) {
    const auto command = guarded("true", server);
    auto bare = client_args(server);
    bare.push_back("true");
    // The same guarded command line started bare, its input held open until it ends: what the
    // launcher's own loop adds, apart from the guard's second shell on the server.
    auto bare_guarded = client_args(server);
    bare_guarded.push_back(command.args.back());
    std::vector<double> launcher, direct, direct_guarded;
    // The three take turns in a rotating order, so that each difference below is taken within
    // one iteration: the load of a shared machine shifts all three alike.
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            switch ((k + turn) % 3) {
                case 0: {
                    const auto t = Clock::now();
                    auto run =
                        ssh_manager::run_supervised(command, nullptr, std::chrono::seconds{30});
                    launcher.push_back(ms_since(t));
                    if (!run || run->exit_code != 0) state.SkipWithError("launcher run failed");
                    break;
                }
                case 1: {
                    const auto t = Clock::now();
                    auto child = process_group::spawn(bare);
                    if (!child || !child->wait()) state.SkipWithError("bare ssh failed");
                    direct.push_back(ms_since(t));
                    break;
                }
                default: {
                    auto child = ssh_manager::spawn_piped(bare_guarded);
                    const auto t = Clock::now();
                    if (!child || !child->child.wait())
                        state.SkipWithError("bare guarded ssh failed");
                    direct_guarded.push_back(ms_since(t));
                }
            }
        }
        turn = (turn + 1) % 3;
    }
    state.counters["launcher_ms_median"] = median(launcher);
    state.counters["bare_ms_median"] = median(direct);
    state.counters["bare_guarded_ms_median"] = median(direct_guarded);
    state.counters["added_ms_median"] = median(launcher) - median(direct);
    state.counters["added_by_loop_ms_median"] = median(launcher) - median(direct_guarded);
    state.counters["added_paired_ms_median"] = median_difference(launcher, direct);
    state.counters["added_by_guard_paired_ms_median"] = median_difference(direct_guarded, direct);
    state.counters["added_by_loop_paired_ms_median"] = median_difference(launcher, direct_guarded);
}

void BM_LauncherOverhead(benchmark::State& state) {
    launcher_overhead(state, sshd());
}
BENCHMARK(BM_LauncherOverhead)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_LauncherOverheadHeavyBashrc(benchmark::State& state) {
    launcher_overhead(state, heavy_bashrc_sshd());
}
BENCHMARK(BM_LauncherOverheadHeavyBashrc)->Iterations(40)->Unit(benchmark::kMillisecond);

// The guard's own cost on the server, without ssh's connection and its noise: the account's
// login shell started as sshd starts it for a command (a session of its own, SSH_CLIENT set, its
// input a pipe), once with the guarded command line and once bare, taking turns: in command
// mode a bare `true`, in script mode a bare "/bin/sh -s" fed the same script ("true"), its input
// then closed as a bare ssh closes it, where the guarded run's input is held open as the launcher
// holds it. Its ~/.bashrc is empty: the login shell reads it once in both, so a heavy one would
// only add noise here (BM_LauncherOverheadHeavyBashrc has it end to end). Counter:
// added_paired_ms_median (the median of the differences within one iteration).
void guard_on_the_server(benchmark::State& state, ssh_manager::RunMode mode) {
    static const test::TempDir home;
    test::write_file(home.path() / ".bashrc", "");
    const auto env = test::merged_environment({{"HOME", home.path().string()},
                                               {"SHELL", "/bin/bash"},
                                               {"SSH_CLIENT", "127.0.0.1 40000 22"},
                                               {"SHLVL", std::nullopt}});
    const bool script = mode == ssh_manager::RunMode::script;
    const auto wrapped = ssh_manager::remote_guard::wrap(mode, "true");
    std::vector<double> guarded_ms, bare_ms;
    bool flip = false;
    const auto run = [&](const std::string& text, const std::string& input, bool hold) {
        const auto t = Clock::now();
        auto child = ssh_manager::spawn_piped({"/bin/bash", "-c", text}, env, true);
        if (!child) {
            state.SkipWithError("the login shell failed to start");
            return 0.0;
        }
        if (!input.empty() &&
            ::write(child->stdin_fd.get(), input.data(), input.size()) != ssize_t(input.size()))
            state.SkipWithError("the input could not be written");
        if (!hold) child->stdin_fd.reset();
        if (!child->child.wait()) state.SkipWithError("the login shell failed");
        return ms_since(t);
    };
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == flip)
                guarded_ms.push_back(run(wrapped.remote_command, wrapped.input.value_or(""), true));
            else
                bare_ms.push_back(script ? run("/bin/sh -s", "true\n", false)
                                         : run("true", "", true));
        }
        flip = !flip;
    }
    state.counters["guarded_ms_median"] = median(guarded_ms);
    state.counters["bare_ms_median"] = median(bare_ms);
    state.counters["added_paired_ms_median"] = median_difference(guarded_ms, bare_ms);
}

void BM_GuardOnTheServerCommand(benchmark::State& state) {
    guard_on_the_server(state, ssh_manager::RunMode::command);
}
BENCHMARK(BM_GuardOnTheServerCommand)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_GuardOnTheServerScript(benchmark::State& state) {
    guard_on_the_server(state, ssh_manager::RunMode::script);
}
BENCHMARK(BM_GuardOnTheServerScript)->Iterations(200)->Unit(benchmark::kMillisecond);

std::string self_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

void BM_EndNoticed(benchmark::State& state) {
    std::vector<double> lag;
    for (auto _ : state) {
        auto child = ssh_manager::spawn_piped({self_exe(), "--exit-now"});
        if (!child) {
            state.SkipWithError("cannot start the child");
            break;
        }
        ssh_manager::detail::SuperviseOptions options;
        options.keep_stdin_open = true;
        options.limit = std::chrono::milliseconds{30000};
        auto run = ssh_manager::detail::supervise(std::move(*child), std::move(options));
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (!run) {
            state.SkipWithError("supervise failed");
            break;
        }
        const double exited_ns = std::stod(run->out.bytes);
        lag.push_back((double(now.tv_sec) * 1e9 + double(now.tv_nsec) - exited_ns) / 1e6);
    }
    state.counters["lag_ms_median"] = median(lag);
    state.counters["lag_ms_max"] = lag.empty() ? 0 : *std::max_element(lag.begin(), lag.end());
}
BENCHMARK(BM_EndNoticed)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_Memory100MiBEachStream(benchmark::State& state) {
    const auto command = guarded("head -c 104857600 /dev/zero; head -c 104857600 /dev/zero >&2");
    double above = 0, first = 0;
    bool warm = false;
    for (auto _ : state) {
        const long idle = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        auto run = ssh_manager::run_supervised(command, nullptr, std::chrono::seconds{120});
        const long peak = status_kib("VmHWM:");
        if (!run || run->exit_code != 0) state.SkipWithError("run failed");
        // The first run also pays for what any first run touches (threads' arenas, code pages).
        if (!warm)
            first = double(peak - idle) / 1024.0;
        else
            above = std::max(above, double(peak - idle) / 1024.0);
        warm = true;
    }
    state.counters["peak_above_idle_MiB"] = above;
    state.counters["first_run_peak_above_idle_MiB"] = first;
}
BENCHMARK(BM_Memory100MiBEachStream)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--exit-now") {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("%.0f", double(now.tv_sec) * 1e9 + double(now.tv_nsec));
        std::fflush(stdout);
        ::_exit(0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
