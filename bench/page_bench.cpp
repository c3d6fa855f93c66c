// The page in the real window shell, on a private Xvfb and D-Bus session: the time from creating
// the window to the page's first interactive frame, and the memory once every screen has been
// opened. The backend is a stand-in that answers the page's start-up and screen calls with
// replies of the real shapes, so that only the shell, WebKit and the page are measured.
// - BM_WindowCreatedToInteractive: each iteration starts this executable again as a probe
//   ("--probe") that creates the window and times it to the moment the page marks itself ready
//   (an init script watches for the page's data-ready flag and calls the backend); counter
//   first_call_ms is the time to the page's first call, the part WebKit takes. Counters:
//   after opening every screen once from the rail and 1 s idle, the resident (RSS) and
//   proportional (PSS) sizes of the probe alone and with WebKit's helper processes.
// - BM_PageBundleSize: the bytes of the built-in page as packed into the asset table (zlib),
//   one iteration; counters packed_KiB and unpacked_KiB.
// Each timed benchmark makes $KLV_BENCH_STARTS starts (default 5).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/preflight/runtime_preflight.hpp"
#include "app/shell/asset_table.hpp"
#include "app/shell/shell.hpp"
#include "desktop_fixture.hpp"
#include "models/record.hpp"
#include "probe_support.hpp"
#include "store/settings/app_settings.hpp"

namespace {

using klv::bench::Memory;
using klv::bench::read_line;
using klv::bench::starts;
using klv::bench::tree_memory;

// Run in the page before its own scripts: reports the first frame after the page marked itself
// ready, then opens every screen of the rail once and reports that too.
constexpr const char* kWatcher = R"JS((function () {
  if (window.top !== window) return;
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const watch = new MutationObserver(async () => {
    if (document.body.dataset.ready !== "true") return;
    watch.disconnect();
    await frame();
    await window.__klv.invoke("bench_page_ready", {});
    for (const button of Array.from(document.querySelectorAll(".rail button"))) {
      button.click();
      await frame();
      await frame();
    }
    await window.__klv.invoke("bench_screens_opened", {});
  });
  document.addEventListener("DOMContentLoaded", () =>
    watch.observe(document.body, { attributes: true, attributeFilter: ["data-ready"] }));
})();)JS";

// Replies of the shapes the backend gives.
nlohmann::json reply_for(const std::string& name) {
    using nlohmann::json;
    if (name.starts_with("app_lock_"))
        return json{{"configured", false},
                    {"locked", false},
                    {"idle_lock_in_secs", nullptr},
                    {"recovery", nullptr}};
    if (name == "settings_get")
        return json::parse(klv::records::write(klv::settings::AppSettings{}));
    if (name == "workspace_tabs_take") return json::array();
    if (name == "audit_log_list") {
        json entries = json::array();
        for (int i = 50; i > 0; --i)
            entries.push_back(json{{"id", "e" + std::to_string(i)},
                                   {"occurred_at", "2026-12-19T10:00:00.000Z"},
                                   {"action", "settings.save"},
                                   {"outcome", "ok"},
                                   {"count", 1},
                                   {"server_id", nullptr},
                                   {"target", "settings"},
                                   {"detail", "a detail line of ordinary length"},
                                   {"seq", i},
                                   {"hash", std::string(64, 'a')}});
        return json{{"entries", entries}, {"total", 500}, {"offset", 0}, {"limit", 50}};
    }
    if (name == "runtime_preflight")
        return json{{"ready", true},
                    {"dependencies", json::array({json{{"id", "ssh"},
                                                       {"label", "OpenSSH client"},
                                                       {"required", true},
                                                       {"available", true},
                                                       {"detail", "ssh: /usr/bin/ssh"}}})}};
    return json::object();  // policy and preset views render any object
}

int probe() {
    using namespace klv::shell;
    klv::runtime_preflight::configure_webkit_compositing();
    klv::runtime_preflight::configure_runtime_path();
    klv::runtime_preflight::configure_gstreamer_runtime();
    std::chrono::steady_clock::time_point created;
    std::optional<std::chrono::steady_clock::time_point> first_call;
    std::unique_ptr<App>* holder = nullptr;
    AppOptions options;
    options.init_scripts.push_back(kWatcher);
    options.on_command = [&](std::string name, nlohmann::json, std::string, Reply reply) {
        if (!first_call) first_call = std::chrono::steady_clock::now();
        // With KLV_PROBE_TRACE set, each call's time since the window's creation.
        if (std::getenv("KLV_PROBE_TRACE") != nullptr)
            std::fprintf(stderr, "%8.1f ms %s\n",
                         std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - created)
                             .count(),
                         name.c_str());
        if (name == "bench_page_ready") {
            using Ms = std::chrono::duration<double, std::milli>;
            auto ms = Ms(std::chrono::steady_clock::now() - created);
            std::printf("ready %.3f %.3f\n", ms.count(), Ms(*first_call - created).count());
            std::fflush(stdout);
        } else if (name == "bench_screens_opened") {
            g_timeout_add(
                1000,
                [](gpointer data) -> gboolean {
                    Memory self = klv::bench::memory_of(getpid());
                    Memory tree = tree_memory(getpid());
                    std::printf("memory %ld %ld %ld %ld\n", self.rss_kb, tree.rss_kb, self.pss_kb,
                                tree.pss_kb);
                    std::fflush(stdout);
                    (*static_cast<std::unique_ptr<App>*>(data))->exit(0);
                    return G_SOURCE_REMOVE;
                },
                holder);
        }
        reply.send(reply_for(name));
    };
    auto app = App::create(std::move(options));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().display().c_str());
        return 1;
    }
    std::unique_ptr<App> owned = std::move(*app);
    holder = &owned;
    WindowOptions window;
    window.label = "main";
    window.title = "Kelvantrim";
    created = std::chrono::steady_clock::now();
    if (!owned->create_window(window)) return 1;
    return owned->run();
}

std::string self_path;

void BM_WindowCreatedToInteractive(benchmark::State& state) {
    klv::test::PrivateDisplay::get();
    klv::test::PrivateBus::get();
    Memory self, tree;
    std::vector<double> first_calls;
    for (auto _ : state) {
        const klv::bench::Probe probe = klv::bench::start_probe(self_path, "--probe");
        if (probe.pid < 0) {
            state.SkipWithError("cannot start the probe");
            break;
        }
        const std::string ready = read_line(probe.out, 60000);
        const std::string memory = read_line(probe.out, 60000);
        close(probe.out);
        waitpid(probe.pid, nullptr, 0);
        double ms = 0, first = 0;
        if (std::sscanf(ready.c_str(), "ready %lf %lf", &ms, &first) != 2 ||
            std::sscanf(memory.c_str(), "memory %ld %ld %ld %ld", &self.rss_kb, &tree.rss_kb,
                        &self.pss_kb, &tree.pss_kb) != 4) {
            state.SkipWithError("the probe's page never became interactive");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        first_calls.push_back(first);
    }
    // From creating the window to the page's first call: WebKit's share of the time.
    std::sort(first_calls.begin(), first_calls.end());
    if (!first_calls.empty()) state.counters["first_call_ms"] = first_calls[first_calls.size() / 2];
    state.counters["all_screens_rss_MiB_program"] = static_cast<double>(self.rss_kb) / 1024.0;
    state.counters["all_screens_rss_MiB_with_web_processes"] =
        static_cast<double>(tree.rss_kb) / 1024.0;
    state.counters["all_screens_pss_MiB_program"] = static_cast<double>(self.pss_kb) / 1024.0;
    state.counters["all_screens_pss_MiB_with_web_processes"] =
        static_cast<double>(tree.pss_kb) / 1024.0;
}
BENCHMARK(BM_WindowCreatedToInteractive)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(starts())
    ->ReportAggregatesOnly(true);

void BM_PageBundleSize(benchmark::State& state) {
    std::size_t packed = 0, unpacked = 0;
    for (auto _ : state) {
        packed = unpacked = 0;
        for (std::size_t i = 0; i < klv::shell::assets::kTableSize; ++i) {
            packed += klv::shell::assets::kTable[i].packed_size;
            unpacked += klv::shell::assets::kTable[i].size;
        }
        benchmark::DoNotOptimize(packed);
    }
    state.counters["packed_KiB"] = static_cast<double>(packed) / 1024.0;
    state.counters["unpacked_KiB"] = static_cast<double>(unpacked) / 1024.0;
}
BENCHMARK(BM_PageBundleSize)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    self_path = "/proc/self/exe";
    {
        char buffer[4096];
        ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n > 0) self_path.assign(buffer, static_cast<std::size_t>(n));
    }
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return probe();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
