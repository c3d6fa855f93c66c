// Start-up of the window: the time from starting a program to the page's first command call, and
// the memory of the idle window, on a private Xvfb and D-Bus session.
// Each benchmark makes $KLV_BENCH_STARTS starts (default 5) and reports their mean and median.
// - BM_BareWebKitWindowToFirstMessage: WebKit's own cost. Each iteration starts this executable
//   again as a probe ("--bare-probe") that opens a plain GTK window with a WebKitGTK 4.1 view,
//   loads one small page and waits for the one script message that page posts; no code of the
//   application takes part.
// - BM_ShellStartToFirstCall: the window shell alone. Each iteration starts this executable again
//   as a probe ("--probe") that prepares the environment as the desktop role does and opens the
//   real window with the built-in page.
// - BM_AppStartToFirstCall: the real application (the kelvantrim executable next to the bench
//   folder, or $KLV_EXE) with an existing data folder, from its start to its log line of the
//   page's first call ("first call from the page: ..."), read from the data folder's start-up log.
//   Only the log line and the process tree are used, so the measure holds wherever the executable
//   keeps its window code (linked in, or a module it loads from beside itself: $KLV_EXE must then
//   name an executable with its module beside it, as in the build folder). Each iteration also
//   starts one bare window just before (counters bare_window_ms and ratio_to_bare_window), so the
//   ratio is taken under the same load; logged_ms is the start as the line itself gives it.
//   The page's script as built in: start_script_KiB is what the window reads before the frame's
//   first line runs (app.js and the chunks it imports, at any depth; the first call, sent by the
//   small first_call.js ahead of it, does not wait for it), largest_piece_KiB the most a screen's
//   first open reads beyond it; each piece's size goes to standard error.
// Memory: resident (RSS) and proportional (PSS: shared pages divided among the processes that map
// them) sizes of the program alone and with WebKit's helper processes, after 2 s idle.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/preflight/runtime_preflight.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/shell.hpp"
#include "desktop_fixture.hpp"
#include "probe_support.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using klv::bench::Memory;
using klv::bench::memory_of;
using klv::bench::read_line;
using klv::bench::starts;
using klv::bench::tree_memory;

void report(benchmark::State& state, const Memory& self, const Memory& tree) {
    state.counters["idle_rss_MiB_program"] = static_cast<double>(self.rss_kb) / 1024.0;
    state.counters["idle_rss_MiB_with_web_processes"] = static_cast<double>(tree.rss_kb) / 1024.0;
    state.counters["idle_pss_MiB_program"] = static_cast<double>(self.pss_kb) / 1024.0;
    state.counters["idle_pss_MiB_with_web_processes"] = static_cast<double>(tree.pss_kb) / 1024.0;
}

// With KLV_PROBE_TRACE set, either probe writes when each stage was reached (ms since exec) to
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

// A plain WebKitGTK window: one page that posts one script message as soon as its script runs.
// The renderer is chosen as the desktop role chooses it (configure_webkit_compositing), so that
// both starts measure the same WebKit.
int bare_probe() {
    trace("main");
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr)
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    gtk_init(nullptr, nullptr);
    trace("gtk ready");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "probe");
    g_signal_connect(content, "script-message-received::probe",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                         trace("first message");
                         std::fputs("first-call\n", stdout);
                         std::fflush(stdout);
                         gtk_main_quit();
                     }),
                     nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><p>bare</p><script>"
                              "window.webkit.messageHandlers.probe.postMessage('ready');"
                              "</script></body></html>",
                              "http://localhost/");
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_STARTED) trace("load started");
                         if (event == WEBKIT_LOAD_FINISHED) trace("load finished");
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    trace("window created");
    gtk_main();
    return 0;
}

std::string self_path;

struct ProbeRun {
    std::optional<double> seconds;  // to the "first-call" line; nothing when it never came
    std::string rest;               // the probe's next line
};

// Starts this executable with `flag` and times it to its "first-call" line.
ProbeRun run_probe(const char* flag, bool read_rest) {
    ProbeRun run;
    auto start = std::chrono::steady_clock::now();
    const klv::bench::Probe probe = klv::bench::start_probe(self_path, flag);
    if (probe.pid < 0) return run;
    std::string line = read_line(probe.out);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (read_rest) run.rest = read_line(probe.out);
    close(probe.out);
    waitpid(probe.pid, nullptr, 0);
    if (line == "first-call") run.seconds = std::chrono::duration<double>(elapsed).count();
    return run;
}

void BM_BareWebKitWindowToFirstMessage(benchmark::State& state) {
    klv::test::PrivateDisplay::get();
    klv::test::PrivateBus::get();
    for (auto _ : state) {
        const ProbeRun run = run_probe("--bare-probe", false);
        if (!run.seconds) {
            state.SkipWithError("the bare window's page never posted its message");
            break;
        }
        state.SetIterationTime(*run.seconds);
    }
}
// One start per repetition; the median is the figure to read.
BENCHMARK(BM_BareWebKitWindowToFirstMessage)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(starts())
    ->ReportAggregatesOnly(true);

void BM_ShellStartToFirstCall(benchmark::State& state) {
    klv::test::PrivateDisplay::get();
    klv::test::PrivateBus::get();
    Memory self, tree;
    for (auto _ : state) {
        const ProbeRun run = run_probe("--probe", true);
        if (!run.seconds) {
            state.SkipWithError("the probe's page never called");
            break;
        }
        state.SetIterationTime(*run.seconds);
        std::sscanf(run.rest.c_str(), "memory %ld %ld %ld %ld", &self.rss_kb, &tree.rss_kb,
                    &self.pss_kb, &tree.pss_kb);
    }
    report(state, self, tree);
}
// One start per repetition; the median is the figure to read.
BENCHMARK(BM_ShellStartToFirstCall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(starts())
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

// The page's scripts in the asset table: a module's static imports, followed at any depth.
struct PageScripts {
    std::size_t start = 0;                      // app.js and what it imports
    std::map<std::string, std::size_t> pieces;  // each piece: what it reads beyond the start
};

std::string asset_body(const std::string& path) {
    auto found = klv::shell::assets::find(path);
    return found && *found ? *(*found)->body : std::string();
}

void module_closure(const std::string& path, std::set<std::string>& seen) {
    if (!seen.insert(path).second) return;
    static const std::regex imported(R"re((?:from|import)\s*"(\.{1,2}/[^"]+)")re");
    const std::string body = asset_body(path);
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    for (std::sregex_iterator it(body.begin(), body.end(), imported), end; it != end; ++it) {
        // The table knows plain paths: "pieces/features/x/../../chunks/c.js" is
        // "pieces/chunks/c.js".
        const std::string target =
            std::filesystem::path(folder + (*it)[1].str()).lexically_normal().generic_string();
        module_closure(target, seen);
    }
}

std::size_t bytes_of(const std::set<std::string>& paths, const std::set<std::string>& but = {}) {
    std::size_t total = 0;
    for (const auto& path : paths)
        if (!but.contains(path)) total += asset_body(path).size();
    return total;
}

PageScripts page_scripts() {
    PageScripts scripts;
    std::set<std::string> start;
    module_closure("app.js", start);
    scripts.start = bytes_of(start);
    for (const auto& path : klv::shell::assets::paths()) {
        if (!path.starts_with("pieces/") || path.starts_with("pieces/chunks/")) continue;
        std::set<std::string> piece;
        module_closure(path, piece);
        scripts.pieces[path] = bytes_of(piece, start);
    }
    return scripts;
}

void report_page_scripts(benchmark::State& state) {
    static const PageScripts scripts = [] {
        PageScripts s = page_scripts();
        std::fprintf(stderr, "start script (app.js and its imports): %zu bytes\n", s.start);
        for (const auto& [path, bytes] : s.pieces)
            std::fprintf(stderr, "piece %s: %zu bytes beyond the start script\n", path.c_str(),
                         bytes);
        return s;
    }();
    std::size_t largest = 0;
    for (const auto& [path, bytes] : scripts.pieces)
        largest = std::max(largest, bytes);
    state.counters["start_script_KiB"] = static_cast<double>(scripts.start) / 1024.0;
    state.counters["pieces"] = static_cast<double>(scripts.pieces.size());
    state.counters["largest_piece_KiB"] = static_cast<double>(largest) / 1024.0;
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
    static const std::regex since_launch(R"(\(\+(\d+) ms since launch\))");

    double first_call_seconds = 0;
    // One run: start, wait for the first call's line, let the window idle, measure, stop. The
    // error is what went wrong.
    auto one = [&](bool timed) -> std::optional<std::string> {
        std::size_t before = read_text(log).size();
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return "cannot start " + exe;
        bool called = false;
        std::optional<double> logged;  // the line's own figure, when it gives one
        int status = 0;
        bool ended = false;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            std::string text = read_text(log);
            if (text.size() < before) before = 0;  // the log was rotated
            if (const auto at = text.find(marker, before); at != std::string::npos) {
                called = true;
                const std::string line = text.substr(at, text.find('\n', at) - at);
                std::smatch m;
                if (std::regex_search(line, m, since_launch)) logged = std::stod(m[1].str());
                break;
            }
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            usleep(2000);
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (called && timed) {
            first_call_seconds = std::chrono::duration<double>(elapsed).count();
            state.SetIterationTime(first_call_seconds);
            if (logged) state.counters["logged_ms"] = *logged;
            usleep(2000000);
            report(state, memory_of(pid), tree_memory(pid));
        }
        if (!ended) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
        }
        kill(-pid, SIGKILL);
        if (called) return std::nullopt;
        if (!ended) return "the application's page never called";
        return "the application ended before its page called (wait status " +
               std::to_string(status) + ")";
    };
    // The first start creates the data folder and the database; the runs measured open it.
    if (!warmed) {
        if (auto error = one(false)) {
            state.SkipWithError(error->c_str());
            return;
        }
    }
    warmed = true;
    for (auto _ : state) {
        // A bare window under the same load, for the ratio.
        const ProbeRun bare = run_probe("--bare-probe", false);
        if (!bare.seconds) {
            state.SkipWithError("the bare window's page never posted its message");
            break;
        }
        if (auto error = one(true)) {
            state.SkipWithError(error->c_str());
            break;
        }
        state.counters["bare_window_ms"] = *bare.seconds * 1000.0;
        state.counters["ratio_to_bare_window"] = first_call_seconds / *bare.seconds;
    }
    report_page_scripts(state);
}
BENCHMARK(BM_AppStartToFirstCall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(starts())
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return probe();
    if (argc > 1 && std::strcmp(argv[1], "--bare-probe") == 0) return bare_probe();
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    self_path.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
