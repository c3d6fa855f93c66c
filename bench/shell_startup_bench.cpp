// The window shell's start-up: the time from starting the program to the page's first command
// call, and the resident memory of the idle window (the program plus its web processes). Each
// iteration starts this executable again as a probe ("--probe") that opens the real window on a
// private Xvfb.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/shell/shell.hpp"
#include "desktop_fixture.hpp"

extern char** environ;

namespace {

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// The program and every process below it (WebKit's web and network processes).
long tree_rss_kb(pid_t root) {
    long total = rss_kb(root);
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
        if (ppid == root) total += tree_rss_kb(pid);
    }
    closedir(proc);
    return total;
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
                    std::printf("rss %ld %ld\n", rss_kb(getpid()), tree_rss_kb(getpid()));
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
    double rss_self = 0, rss_total = 0;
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
        std::string rss = read_line(fds[0]);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (line != "first-call") {
            state.SkipWithError("the probe's page never called");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        long self_kb = 0, total_kb = 0;
        std::sscanf(rss.c_str(), "rss %ld %ld", &self_kb, &total_kb);
        rss_self = static_cast<double>(self_kb) / 1024.0;
        rss_total = static_cast<double>(total_kb) / 1024.0;
    }
    state.counters["idle_rss_MiB_program"] = rss_self;
    state.counters["idle_rss_MiB_with_web_processes"] = rss_total;
}
BENCHMARK(BM_ShellStartToFirstCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
