// The askpass relay of a run:
// - BM_RelaySetUpAndRelease: making the private folder, binding the socket, drawing the token
//   and starting the accept thread, then stopping it and removing socket and folder. Target:
//   under 1 ms for the pair, so that it adds nothing visible to a run's own overhead.
// - BM_StoredPasswordAnswer: a stored password's answer end to end, from the start of the
//   executable's askpass client as ssh starts it (the prompt "root@db-1.example's password: " as
//   its only argument, SSH_ASKPASS_PROMPT unset, the run's endpoint and token in its
//   environment) to the answer read from its standard output, against a live relay whose
//   routing answers from the profile's stored password (in a memory keyring). Each iteration
//   sets up a run of its own, untimed, since a stored password is given once per run. Target: a
//   median under 20 ms. The executable is `kelvantrim` in the build folder above this program's
//   folder, or $KLV_EXE.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/server.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/askpass_relay.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"

namespace {

namespace fs = std::filesystem;
using klv::auth_prompt::Answer;
using klv::auth_prompt::AuthGuard;
using klv::auth_prompt::Request;

void BM_RelaySetUpAndRelease(benchmark::State& state) {
    for (auto _ : state) {
        auto guard = AuthGuard::start([](const Request&) { return Answer::decline(); });
        if (!guard) {
            state.SkipWithError(guard.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(guard->token().data());
        guard->release();
    }
}
BENCHMARK(BM_RelaySetUpAndRelease)->Unit(benchmark::kMicrosecond);

constexpr const char* kPrompt = "root@db-1.example's password: ";
constexpr const char* kStored = "bench-stored-password";
constexpr int kTimeoutMs = 30000;

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::string executable() {
    if (const char* path = std::getenv("KLV_EXE")) return path;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kelvantrim").string();
}

struct Answered {
    double ms = 0;  // from the spawn to the answer's newline
    std::string out;
    int status = 0;
};

// Starts `program` with `prompt` as ssh starts its askpass program (standard input /dev/null,
// exactly `env`), and reads its standard output until the answer's newline.
std::optional<Answered> ask(const std::string& program, const std::vector<std::string>& env,
                            std::string& error) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = "cannot make a pipe";
        return std::nullopt;
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(kPrompt),
                            nullptr};
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const long long start = now_ns();
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        error = "cannot start " + program + ": " + std::strerror(rc);
        return std::nullopt;
    }
    Answered a;
    char buf[512];
    const long long deadline = start + static_cast<long long>(kTimeoutMs) * 1000000;
    while (a.out.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        const int left = static_cast<int>((deadline - now_ns()) / 1000000);
        if (left < 0 || (::poll(&p, 1, left) < 0 && errno != EINTR)) break;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        a.out.append(buf, static_cast<std::size_t>(n));
    }
    a.ms = static_cast<double>(now_ns() - start) / 1e6;
    ::close(out[0]);
    if (a.out.find('\n') == std::string::npos) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &a.status, 0) < 0 && errno == EINTR) {
    }
    return a;
}

void BM_StoredPasswordAnswer(benchmark::State& state) {
    const std::string program = executable();
    if (::access(program.c_str(), X_OK) != 0) {
        state.SkipWithError(("no executable at " + program).c_str());
        return;
    }
    klv::vault::platform::ScopedMemoryKeyring keyring;
    klv::models::Server server;
    server.id = "srv-bench";
    server.name = "db-1";
    server.host = "db-1.example";
    server.port = 22;
    server.username = "root";
    server.auth_type = "password";
    if (auto ok = klv::vault::platform::set_secret("server::srv-bench", kStored); !ok) {
        state.SkipWithError(ok.error().display().c_str());
        return;
    }
    klv::ssh_manager::testing::set_askpass_executable(program);
    const std::vector<std::string> base_env{"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                            "HOME=" + fs::temp_directory_path().string()};

    std::vector<double> ms;
    for (auto _ : state) {
        klv::ssh_manager::SshCommand command{"ssh", {}, std::nullopt};
        command.env = base_env;
        auto guard = klv::ssh_manager::apply_auth_env_via(command, server, {}, true);
        if (!guard) {
            state.SkipWithError(guard.error().display().c_str());
            break;
        }
        // Only the client's run is timed (manual time); the set-up and release are not.
        std::string error;
        const auto answered = ask(program, *command.env, error);
        guard->release();
        if (!answered) {
            state.SkipWithError(error.c_str());
            break;
        }
        if (answered->out != std::string(kStored) + "\n" || !WIFEXITED(answered->status) ||
            WEXITSTATUS(answered->status) != 0) {
            state.SkipWithError(fmt::format("the askpass client printed \"{}\" (status {})",
                                            answered->out, answered->status)
                                    .c_str());
            break;
        }
        state.SetIterationTime(answered->ms / 1000.0);
        ms.push_back(answered->ms);
    }
    klv::ssh_manager::testing::set_askpass_executable(std::nullopt);
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const double median =
        ms.size() % 2 == 1 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = ms.back();
    state.SetLabel(fmt::format("target median < 20 ms: {}", median < 20 ? "met" : "missed"));
}
// Short runs, many of them: the median is the figure to read on a loaded machine.
BENCHMARK(BM_StoredPasswordAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
