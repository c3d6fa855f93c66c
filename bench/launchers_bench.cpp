// The launchers' program choice beside the real program run alone: vnc_launch's viewer probe
// (the table tried in order, each probe "--help" under its limit) against `vncviewer --help`,
// and rdp_launch's client probe ("xfreerdp3", then "xfreerdp", with "--version") against
// `xfreerdp --version`. The peers run with the same null input and captured output. Pairs are
// registered one after the other so that their repetitions interleave.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "remote_desktop/rdp_adapter.hpp"
#include "remote_desktop/vnc_adapter.hpp"

namespace {

using namespace klv;

// The program run alone: standard input from the null device, its output read to the end.
void run_alone(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[4096];
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_VncViewerChoice(benchmark::State& state) {
    for (auto _ : state) {
        auto viewer = vnc_adapter::first_runnable(vnc_adapter::kViewers, "--help");
        if (!viewer) {
            state.SkipWithError("no VNC viewer installed (tigervnc-viewer)");
            return;
        }
        benchmark::DoNotOptimize(viewer);
    }
}
void BM_VncViewerHelpAlone(benchmark::State& state) {
    for (auto _ : state)
        run_alone({"vncviewer", "--help"});
}
void BM_RdpClientChoice(benchmark::State& state) {
    for (auto _ : state) {
        auto client = vnc_adapter::first_runnable(rdp_adapter::kClients, "--version");
        if (!client) {
            state.SkipWithError("no FreeRDP client installed (freerdp2-x11)");
            return;
        }
        benchmark::DoNotOptimize(client);
    }
}
void BM_XfreerdpVersionAlone(benchmark::State& state) {
    for (auto _ : state)
        run_alone({"xfreerdp", "--version"});
}

BENCHMARK(BM_VncViewerChoice)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_VncViewerHelpAlone)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_RdpClientChoice)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_XfreerdpVersionAlone)->Unit(benchmark::kMillisecond)->Repetitions(7);

}  // namespace

BENCHMARK_MAIN();
