// Start-up of the window: the time from starting a program to the page's first command call, and
// the memory of the idle window, on a private Xvfb and D-Bus session.
// - BM_ShellStartToFirstCall: the window shell alone. Each iteration starts this executable again
//   as a probe ("--probe") that prepares the environment as the desktop role does and opens the
//   real window with the built-in page.
// - BM_AppStartToFirstCall: the real application (the kelvantrim executable next to the bench
//   folder, or $KLV_EXE) with an existing data folder, from its start to its log line of the
//   page's first call.
// Memory: resident (RSS) and proportional (PSS: shared pages divided among the processes that map
// them) sizes of the program alone and with WebKit's helper processes, after 2 s idle.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/preflight/runtime_preflight.hpp"
#include "app/shell/shell.hpp"
#include "desktop_fixture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

// One field ("Rss:", "Pss:") of /proc/<pid>/smaps_rollup, in KiB.
long rollup_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
    }
    return 0;
}

struct Memory {
    long rss_kb = 0;
    long pss_kb = 0;
};

Memory memory_of(pid_t pid) {
    return {rollup_kb(pid, "Rss:"), rollup_kb(pid, "Pss:")};
}

// The program and every process below it (WebKit's web and network processes).
Memory tree_memory(pid_t root) {
    Memory total = memory_of(root);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return total;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == root) {
            Memory below = tree_memory(pid);
            total.rss_kb += below.rss_kb;
            total.pss_kb += below.pss_kb;
        }
    }
    closedir(proc);
    return total;
}

void report(benchmark::State& state, const Memory& self, const Memory& tree) {
    state.counters["idle_rss_MiB_program"] = static_cast<double>(self.rss_kb) / 1024.0;
    state.counters["idle_rss_MiB_with_web_processes"] = static_cast<double>(tree.rss_kb) / 1024.0;
    state.counters["idle_pss_MiB_program"] = static_cast<double>(self.pss_kb) / 1024.0;
    state.counters["idle_pss_MiB_with_web_processes"] = static_cast<double>(tree.pss_kb) / 1024.0;
}

// With KLV_PROBE_TRACE set, the probe writes when each stage was reached (ms since exec) to
// standard error.
void trace(const char* stage) {
    if (std::getenv("KLV_PROBE_TRACE") == nullptr) return;
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i)
        rest >> field;  // field 22: start time in clock ticks
    double started = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    std::fprintf(stderr, "%s +%.0f ms\n", stage,
                 (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - started) * 1000.0);
}

int probe() {
    using namespace klv::shell;
    trace("main");
    // The environment the desktop role sets before it builds the shell.
    klv::runtime_preflight::configure_webkit_compositing();
    klv::runtime_preflight::configure_runtime_path();
    klv::runtime_preflight::configure_gstreamer_runtime();
    bool first = true;
    AppOptions options;
    std::unique_ptr<App>* holder = nullptr;
    options.on_command = [&](std::string, nlohmann::json, std::string, Reply reply) {
        if (first) {
            first = false;
            trace("first call");
            std::fputs("first-call\n", stdout);
            std::fflush(stdout);
            // Let the page settle, then report what the idle window holds.
            g_timeout_add(
                2000,
                [](gpointer data) -> gboolean {
                    auto* app = static_cast<std::unique_ptr<App>*>(data);
                    Memory self = memory_of(getpid()), tree = tree_memory(getpid());
                    std::printf("memory %ld %ld %ld %ld\n", self.rss_kb, tree.rss_kb, self.pss_kb,
                                tree.pss_kb);
                    std::fflush(stdout);
                    (*app)->exit(0);
                    return G_SOURCE_REMOVE;
                },
                holder);
        }
        reply.send(nlohmann::json{{"locked", false}});
    };
    options.on_page_load = [](const std::string&, PageLoad load) {
        trace(load == PageLoad::Started ? "load started" : "load finished");
    };
    auto app = App::create(std::move(options));
    trace("app created");
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().display().c_str());
        return 1;
    }
    std::unique_ptr<App> owned = std::move(*app);
    holder = &owned;
    WindowOptions window;
    window.label = "main";
    window.title = "Kelvantrim";
    window.min_width = 1000;
    window.min_height = 640;
    if (!owned->create_window(window)) return 1;
    trace("window created");
    return owned->run();
}

std::string self_path;

std::string read_line(int fd) {
    std::string out;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return out;
        if (read(fd, &c, 1) != 1 || c == '\n') return out;
        out += c;
    }
}

void BM_ShellStartToFirstCall(benchmark::State& state) {
    klv::test::PrivateDisplay::get();
    klv::test::PrivateBus::get();
    Memory self, tree;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        char* argv[] = {self_path.data(), const_cast<char*>("--probe"), nullptr};
        auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        posix_spawn(&pid, self_path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string line = read_line(fds[0]);
        auto elapsed = std::chrono::steady_clock::now() - start;
        std::string memory = read_line(fds[0]);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (line != "first-call") {
            state.SkipWithError("the probe's page never called");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        std::sscanf(memory.c_str(), "memory %ld %ld %ld %ld", &self.rss_kb, &tree.rss_kb,
                    &self.pss_kb, &tree.pss_kb);
    }
    report(state, self, tree);
}
// Five starts each; the median is the figure to read.
BENCHMARK(BM_ShellStartToFirstCall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

std::string app_path() {
    if (const char* exe = std::getenv("KLV_EXE")) return exe;
    // bench/klv_bench_shell_startup -> kelvantrim in the build folder
    auto slash = self_path.rfind('/');
    auto parent = self_path.rfind('/', slash == 0 ? 0 : slash - 1);
    return self_path.substr(0, parent) + "/kelvantrim";
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void BM_AppStartToFirstCall(benchmark::State& state) {
    klv::test::PrivateDisplay::get();
    klv::test::PrivateBus::get();
    const std::string exe = app_path();
    if (access(exe.c_str(), X_OK) != 0) {
        state.SkipWithError(("no executable at " + exe).c_str());
        return;
    }
    // One data folder for every repetition: the first start creates it.
    static klv::test::TempDir home;
    static bool warmed = false;
    const std::string run_dir = (home.path() / "run").string();
    mkdir(run_dir.c_str(), 0700);
    const std::string log = (home.path() / ".local/share/app.kelvantrim.desktop/logs/startup.log");
    std::vector<std::string> vars = {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + run_dir};
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        const std::string key = v.substr(0, v.find('='));
        if (key != "HOME" && key != "XDG_RUNTIME_DIR" && key != "XDG_DATA_HOME" &&
            key != "XDG_CONFIG_HOME" && key != "XDG_STATE_HOME")
            vars.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string marker = "first call from the page: ";

    // One run: start, wait for the first call's line, let the window idle, measure, stop.
    auto one = [&](bool timed) -> bool {
        const std::size_t before = read_text(log).size();
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        if (posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, envp.data()) != 0) return false;
        posix_spawnattr_destroy(&attr);
        bool called = false;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            std::string text = read_text(log);
            if (text.size() > before && text.find(marker, before) != std::string::npos) {
                called = true;
                break;
            }
            usleep(2000);
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (called && timed) {
            state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
            usleep(2000000);
            report(state, memory_of(pid), tree_memory(pid));
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        kill(-pid, SIGKILL);
        return called;
    };
    // The first start creates the data folder and the database; the runs measured open it.
    if (!warmed && !one(false)) {
        state.SkipWithError("the application's page never called");
        return;
    }
    warmed = true;
    for (auto _ : state) {
        if (!one(true)) {
            state.SkipWithError("the application's page never called");
            break;
        }
    }
}
BENCHMARK(BM_AppStartToFirstCall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return probe();
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    self_path.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
