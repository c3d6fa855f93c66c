// The desktop start: the time from launch to "setup complete" as the application logs it, for an
// empty profile (a first start: the database is created) and for a profile whose database holds
// 10,000 servers. Each iteration starts the real executable on a private Xvfb with a private
// D-Bus session and a fresh home folder, waits for the line and ends the program with SIGTERM.
// The executable is the build's `kelvantrim` beside the bench folder, or $KLV_EXE.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_fixture.hpp"
#include "models/server.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string executable() {
    if (const char* path = std::getenv("KLV_EXE")) return path;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kelvantrim").string();
}

fs::path app_data(const fs::path& home) {
    return home / ".local/share/app.kelvantrim.desktop";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

fs::path template_home() {
    return fs::temp_directory_path() / ("klv-startup-bench-" + std::to_string(getpid()));
}

// A profile whose database holds `servers` servers, made once through the store's row functions.
const fs::path& filled_template(int servers) {
    static const fs::path dir = [servers] {
        fs::path home = template_home();
        fs::create_directories(app_data(home));
        auto c = klv::database::open(app_data(home));
        if (!c) std::abort();
        if (!c->exec("BEGIN")) std::abort();
        for (int i = 0; i < servers; ++i) {
            klv::models::ServerInput input;
            input.name = "server-" + std::to_string(i);
            input.host = "10." + std::to_string(i / 65536 % 256) + "." +
                         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
            input.port = 22;
            input.username = "root";
            input.protocols = {"ssh"};
            input.auth_type = "key";
            input.tags = {"bench"};
            input.group_name = "group-" + std::to_string(i % 50);
            if (!klv::database::upsert_server(*c, input)) std::abort();
        }
        if (!c->exec("COMMIT")) std::abort();
        return home;
    }();
    return dir;
}

struct Start {
    double setup_ms = -1;  // as logged
    double seen_ms = -1;   // from the spawn until the line was read here
};

Start start_once(const fs::path& home) {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("WAYLAND_DISPLAY");
    const std::string exe = executable();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const auto spawned = std::chrono::steady_clock::now();
    pid_t pid = -1;
    Start result;
    if (posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ) != 0) return result;
    posix_spawnattr_destroy(&attr);
    static const std::regex line(R"(setup complete \(\+(\d+) ms since launch\))");
    const fs::path log = app_data(home) / "logs/startup.log";
    for (int i = 0; i < 6000; ++i) {
        std::smatch m;
        const std::string text = read_file(log);
        if (std::regex_search(text, m, line)) {
            result.setup_ms = std::stod(m[1].str());
            result.seen_ms = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - spawned)
                                 .count();
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    // The program is ended once its start-up threads are through with the keyring (a thread
    // still inside a D-Bus call when the process exits is not what is measured here).
    for (int i = 0; i < 1000; ++i) {
        if (read_file(log).find("preloaded stored credentials") != std::string::npos) break;
        std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid, SIGKILL);
    if (done == 0) ::waitpid(pid, &status, 0);
    return result;
}

void run(benchmark::State& state, int servers) {
    klv::test::PrivateDisplay::get();
    klv::test::PrivateBus::get();
    const fs::path base =
        fs::temp_directory_path() / ("klv-startup-bench-run-" + std::to_string(getpid()));
    double seen = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(base);
        fs::create_directories(base);
        if (servers > 0) {
            fs::create_directories(app_data(base));
            fs::copy(app_data(filled_template(servers)), app_data(base),
                     fs::copy_options::recursive);
        }
        state.ResumeTiming();
        const Start s = start_once(base);
        if (s.setup_ms < 0) {
            state.SkipWithError("no \"setup complete\" line");
            break;
        }
        state.SetIterationTime(s.setup_ms / 1000.0);
        seen = s.seen_ms;
    }
    state.counters["spawn_to_line_ms"] = seen;
    fs::remove_all(base);
}

void BM_LaunchToSetupCompleteEmptyProfile(benchmark::State& state) {
    run(state, 0);
}
void BM_LaunchToSetupComplete10000Servers(benchmark::State& state) {
    run(state, 10000);
}

BENCHMARK(BM_LaunchToSetupCompleteEmptyProfile)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_LaunchToSetupComplete10000Servers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(template_home(), ec);
    return 0;
}
