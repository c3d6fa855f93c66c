// Screen capture and text typing on a private Xvfb (1920x1080x24), beside ffmpeg's x11grab and
// xdotool on the same server: CPU per grabbed frame of a screen that changes 60 times a second
// (MIT-SHM, and GetImage on a server without it), grabs and CPU over 10 s of a still screen, and
// characters per second typing 1,000 characters of mixed scripts.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "remote_desktop/media/x11/capture.hpp"
#include "remote_desktop/media/x11/input.hpp"
#include "remote_desktop/media/x11/x11_peer.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

using namespace klv::remote_connect::media;
using namespace klv::remote_connect::media::x11;

namespace {

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double children_cpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Draws a different row colour 60 times a second while it lives.
class Changer {
  public:
    Changer()
        : thread_([this] {
              klv::test::XPeer peer;
              std::uint32_t n = 0;
              auto next = std::chrono::steady_clock::now();
              while (!stop_) {
                  peer.fill_root(0, static_cast<std::int16_t>(n % 1080), 1920, 1,
                                 0x010101U * (n % 255));
                  ++n;
                  next += std::chrono::microseconds(16667);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Changer() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void capture_changing(benchmark::State& state, std::vector<std::string> options) {
    klv::test::Xvfb x("1920x1080x24", std::move(options));
    auto c = X11Capturer::open(0);
    if (!c) {
        state.SkipWithError(c.error().display().c_str());
        return;
    }
    state.SetLabel(std::string((*c)->backend()));
    Changer changer;
    for (auto _ : state) {
        const double start = thread_cpu();
        int frames = 0;
        for (int i = 0; i < 120; ++i) {
            auto f = (*c)->capture(std::chrono::milliseconds(100));
            if (f && *f) ++frames;
        }
        state.SetIterationTime((thread_cpu() - start) / std::max(1, frames));
    }
}
void BM_CaptureShm(benchmark::State& state) {
    capture_changing(state, {});
}
void BM_CaptureGetImage(benchmark::State& state) {
    capture_changing(state, {"-extension", "MIT-SHM"});
}
BENCHMARK(BM_CaptureShm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CaptureGetImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FfmpegX11grab(benchmark::State& state) {
    klv::test::Xvfb x("1920x1080x24");
    Changer changer;
    auto grab = [&](int frames) {
        const double before = children_cpu();
        klv::test::run_process({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "x11grab",
                                "-framerate", "60", "-video_size", "1920x1080", "-i", x.name(),
                                "-frames:v", std::to_string(frames), "-f", "null", "-"});
        return children_cpu() - before;
    };
    for (auto _ : state) {
        const double all = grab(121);
        const double one = grab(1);
        state.SetIterationTime(std::max(1e-9, (all - one) / 120));
    }
}
BENCHMARK(BM_FfmpegX11grab)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StillScreen10s(benchmark::State& state) {
    klv::test::Xvfb x("1920x1080x24");
    auto c = X11Capturer::open(0);
    if (!c) {
        state.SkipWithError(c.error().display().c_str());
        return;
    }
    (void)(*c)->capture(std::chrono::milliseconds(100));
    // Past the first second after the last change, as a screen that has been still a while.
    (void)(*c)->capture(std::chrono::milliseconds(1100));
    for (auto _ : state) {
        const auto grabs = (*c)->grabs();
        const double cpu = thread_cpu();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            (void)(*c)->capture(std::chrono::milliseconds(500));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["grabs_per_s"] = static_cast<double>((*c)->grabs() - grabs) / wall;
        state.counters["cpu_percent"] = 100 * (thread_cpu() - cpu) / wall;
    }
}
BENCHMARK(BM_StillScreen10s)->Iterations(1)->Unit(benchmark::kSecond);

// 1,000 characters: Latin, accented, Greek, Cyrillic, CJK and symbols.
std::string mixed_text() {
    const std::string piece =
        "Hello w\xc3\xb6rld \xce\xb1\xce\xb2\xce\xb3 \xd0\xbf\xd1\x80\xd0\xb8 "
        "\xe4\xbd\xa0\xe5\xa5\xbd \xe2\x82\xac!";  // 25 characters
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += piece;
    return text;
}

void BM_TypeText(benchmark::State& state) {
    klv::test::Xvfb x("1920x1080x24");
    auto inj = X11Injector::make();
    if (!inj) {
        state.SkipWithError(inj.error().display().c_str());
        return;
    }
    const DisplayInfo d{0, "Display 1", 1920, 1080, 0, 0, 1.0F, true};
    const std::string text = mixed_text();
    for (auto _ : state) {
        auto s = (*inj)->inject(d, Text{text});
        if (!s) state.SkipWithError(s.error().display().c_str());
    }
    state.counters["chars_per_s"] =
        benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TypeText)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void xdotool(benchmark::State& state, std::vector<std::string> delay) {
    klv::test::Xvfb x("1920x1080x24");
    std::vector<std::string> argv = {"/usr/bin/xdotool", "type"};
    argv.insert(argv.end(), delay.begin(), delay.end());
    argv.push_back(mixed_text());
    for (auto _ : state)
        klv::test::run_process(argv, {.timeout_seconds = 600});
    state.counters["chars_per_s"] =
        benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_XdotoolType(benchmark::State& state) {
    xdotool(state, {});
}
void BM_XdotoolTypeDelay0(benchmark::State& state) {
    xdotool(state, {"--delay", "0"});
}
BENCHMARK(BM_XdotoolType)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XdotoolTypeDelay0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
