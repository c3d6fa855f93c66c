// The host media of screen sharing beside ffmpeg and cjpeg on the same pictures: H.264 at 1080p
// (conversion included) beside libx264, the BGRA to I420 conversion beside swscale, JPEG tiles
// beside cjpeg, the 5K to 4K scaler beside swscale's bilinear filter, and the heap and resident
// size over 1,000 frames of either encoder.
//
// The pictures: a deterministic 1080p desktop (text lines, a window moving 8 pixels a frame, a
// scrolling region, a small video), 120 frames written as raw BGRA and the first as PPM into
// KLV_BENCH_DIR (default /dev/shm, a tmpfs). A peer's time per frame is the difference between a
// run over all frames and a run over one, divided by the frames between, so that its start-up
// is not counted. Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// (the defaults here) for interleaved medians.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live_heap.hpp"
#include "remote_desktop/media/codecs/h264.hpp"
#include "remote_desktop/media/codecs/jpeg_tiles.hpp"
#include "remote_desktop/media/desktop_sequence.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace klv::remote_connect::media;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 120;

struct Data {
    fs::path dir;
    std::vector<Frame> frames;
    fs::path raw, ppm, tiny_ppm, raw_5k;
    Frame big;           // 5120 x 2880
    Frame window_moved;  // frame 0 with only the window moved on by one step
};

Data& data() {
    static Data d = [] {
        Data d;
        const char* base = std::getenv("KLV_BENCH_DIR");
        d.dir = fs::path(base ? base : "/dev/shm") / "klv-remote-media-bench";
        fs::create_directories(d.dir);
        klv::test::DesktopSequence seq(kW, kH);
        d.frames.resize(kFrames);
        d.raw = d.dir / "desktop.bgra";
        std::ofstream raw(d.raw, std::ios::binary);
        for (int i = 0; i < kFrames; ++i) {
            seq.draw(static_cast<std::uint32_t>(i), d.frames[i]);
            raw.write(reinterpret_cast<const char*>(d.frames[i].pixels.data()),
                      static_cast<std::streamsize>(d.frames[i].pixels.size()));
        }
        auto write_ppm = [](const fs::path& p, const Frame& f) {
            std::ofstream out(p, std::ios::binary);
            out << "P6\n" << f.width << " " << f.height << "\n255\n";
            for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
                const char rgb[3] = {static_cast<char>(f.pixels[i + 2]),
                                     static_cast<char>(f.pixels[i + 1]),
                                     static_cast<char>(f.pixels[i])};
                out.write(rgb, 3);
            }
        };
        d.ppm = d.dir / "desktop.ppm";
        write_ppm(d.ppm, d.frames[0]);
        Frame tiny;
        std::vector<std::uint8_t> px(8 * 8 * 4, 128);
        (void)tiny.copy_from_rows(8, 8, px, 32);
        d.tiny_ppm = d.dir / "tiny.ppm";
        write_ppm(d.tiny_ppm, tiny);
        klv::test::DesktopSequence five_k(5120, 2880);
        five_k.draw(0, d.big);
        d.raw_5k = d.dir / "desktop-5k.bgra";
        std::ofstream big(d.raw_5k, std::ios::binary);
        big.write(reinterpret_cast<const char*>(d.big.pixels.data()),
                  static_cast<std::streamsize>(d.big.pixels.size()));
        // The window's box (see DesktopSequence) taken from frame 1 into frame 0.
        d.window_moved = d.frames[0];
        const std::uint32_t x0 = kW / 2, x1 = kW / 2 + kW / 4 + 8, y0 = kH / 6,
                            y1 = kH / 6 + kH / 3;
        for (std::uint32_t y = y0; y < y1; ++y)
            std::copy(d.frames[1].row(y).begin() + x0 * 4, d.frames[1].row(y).begin() + x1 * 4,
                      d.window_moved.pixels.begin() + y * d.window_moved.stride + x0 * 4);
        return d;
    }();
    return d;
}

double seconds_of(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    auto r = klv::test::run_process(argv, {.timeout_seconds = 600});
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    return s;
}

// ffmpeg over the first `frames` frames of a raw BGRA file of w x h.
std::vector<std::string> ffmpeg_raw(const fs::path& raw, std::uint32_t w, std::uint32_t h,
                                    int frames, std::vector<std::string> output) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                     "-v",
                                     "error",
                                     "-nostdin",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "bgra",
                                     "-s",
                                     std::to_string(w) + "x" + std::to_string(h),
                                     "-r",
                                     "30",
                                     "-i",
                                     raw.string(),
                                     "-frames:v",
                                     std::to_string(frames)};
    argv.insert(argv.end(), output.begin(), output.end());
    return argv;
}

// The average PSNR of an H.264 stream file against the raw pictures, by ffmpeg's psnr filter with
// the BT.709 limited-range reference.
double stream_psnr(const fs::path& stream) {
    auto r = klv::test::run_process(
        {"/usr/bin/ffmpeg",
         "-v",
         "info",
         "-nostdin",
         "-r",
         "30",
         "-i",
         stream.string(),
         "-f",
         "rawvideo",
         "-pix_fmt",
         "bgra",
         "-s",
         std::to_string(kW) + "x" + std::to_string(kH),
         "-r",
         "30",
         "-i",
         data().raw.string(),
         "-lavfi",
         "[1:v]scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[ref];[0:v][ref]psnr",
         "-f",
         "null",
         "-"},
        {.timeout_seconds = 600});
    const auto at = r.err.rfind("average:");
    return at == std::string::npos ? 0 : std::atof(r.err.c_str() + at + 8);
}

// Manual time per frame of a peer: (all frames - one frame) / (frames - 1).
void peer_per_frame(benchmark::State& state,
                    const std::function<std::vector<std::string>(int)>& argv, int frames) {
    for (auto _ : state) {
        const double all = seconds_of(argv(frames));
        const double one = seconds_of(argv(1));
        state.SetIterationTime(std::max(1e-9, (all - one) / (frames - 1)));
    }
    state.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

const Quality kQualities[] = {Quality::speed, Quality::balanced, Quality::quality};
const char* const kPresets[] = {"speed", "balanced", "quality"};

unsigned h264_threads() {
    return std::clamp(available_processors(), 1U, 4U);
}

void BM_H264(benchmark::State& state) {
    const Quality q = kQualities[state.range(0)];
    state.SetLabel(kPresets[state.range(0)]);
    auto& d = data();
    for (auto _ : state) {
        H264Encoder enc(q == Quality::speed ? 60 : 30, target_bitrate_kbps(q, kW, kH), q);
        std::size_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            auto out = enc.encode(d.frames[i], false);
            if (out && *out) bytes += (*out)->bytes.size();
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
            kFrames);
        state.counters["kB"] = static_cast<double>(bytes) / 1000;
    }
    state.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    // The same stream again, written out for its PSNR.
    H264Encoder enc(q == Quality::speed ? 60 : 30, target_bitrate_kbps(q, kW, kH), q);
    const fs::path file = d.dir / "ours.h264";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < kFrames; ++i)
            if (auto unit = enc.encode(d.frames[i], false); unit && *unit)
                out.write(reinterpret_cast<const char*>((*unit)->bytes.data()),
                          static_cast<std::streamsize>((*unit)->bytes.size()));
    }
    state.counters["psnr"] = stream_psnr(file);
}
BENCHMARK(BM_H264)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void x264(benchmark::State& state, const char* preset) {
    const Quality q = kQualities[state.range(0)];
    state.SetLabel(std::string(kPresets[state.range(0)]) + " " + preset);
    const std::string kbps = std::to_string(target_bitrate_kbps(q, kW, kH)) + "k";
    peer_per_frame(
        state,
        [&](int n) {
            return ffmpeg_raw(
                data().raw, kW, kH, n,
                {"-vf",        "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                 "-c:v",       "libx264",
                 "-preset",    preset,
                 "-tune",      "zerolatency",
                 "-profile:v", "baseline",
                 "-bf",        "0",
                 "-g",         "100000",
                 "-b:v",       kbps,
                 "-threads",   std::to_string(h264_threads()),
                 "-f",         "null",
                 "-"});
        },
        kFrames);
    const fs::path file = data().dir / "x264.h264";
    auto argv =
        ffmpeg_raw(data().raw, kW, kH, kFrames,
                   {"-vf",        "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                    "-c:v",       "libx264",
                    "-preset",    preset,
                    "-tune",      "zerolatency",
                    "-profile:v", "baseline",
                    "-bf",        "0",
                    "-g",         "100000",
                    "-b:v",       kbps,
                    "-threads",   std::to_string(h264_threads()),
                    "-f",         "h264",
                    "-y",         file.string()});
    klv::test::run_process(argv, {.timeout_seconds = 600});
    state.counters["psnr"] = stream_psnr(file);
}
void BM_X264Veryfast(benchmark::State& state) {
    x264(state, "veryfast");
}
void BM_X264Ultrafast(benchmark::State& state) {
    x264(state, "ultrafast");
}
BENCHMARK(BM_X264Veryfast)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X264Ultrafast)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BgraToI420(benchmark::State& state) {
    const Frame& f = data().frames[0];
    std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
    for (auto _ : state) {
        auto s = bgra_to_i420(f, y, u, v, kW);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BgraToI420)->Unit(benchmark::kMillisecond);

void BM_SwscaleToI420(benchmark::State& state) {
    peer_per_frame(
        state,
        [](int n) {
            return ffmpeg_raw(data().raw, kW, kH, n,
                              {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                               "-f", "rawvideo", "-y", "/dev/null"});
        },
        kFrames);
}
BENCHMARK(BM_SwscaleToI420)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JpegKeyframe(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    JpegTileEncoder enc(6000, Quality::balanced, threads);  // quality 70, 4:2:0
    const Frame& f = data().frames[0];
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = enc.encode(f, true);
        bytes = out && *out ? (*out)->bytes.size() : 0;
    }
    state.counters["kB"] = static_cast<double>(bytes) / 1000;
}
BENCHMARK(BM_JpegKeyframe)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_JpegWindowMoved(benchmark::State& state) {
    JpegTileEncoder enc(6000, Quality::balanced, 8);
    const Frame& a = data().frames[0];
    const Frame& b = data().window_moved;
    (void)enc.encode(a, true);
    bool flip = false;
    for (auto _ : state) {
        auto out = enc.encode(flip ? a : b, false);
        benchmark::DoNotOptimize(out);
        flip = !flip;
    }
}
BENCHMARK(BM_JpegWindowMoved)->Unit(benchmark::kMillisecond);

void BM_Cjpeg(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        const double full = seconds_of(
            {"/bin/sh", "-c",
             "/usr/bin/cjpeg -quality 70 -sample 2x2 " + d.ppm.string() + " > /dev/null"});
        const double tiny = seconds_of(
            {"/bin/sh", "-c",
             "/usr/bin/cjpeg -quality 70 -sample 2x2 " + d.tiny_ppm.string() + " > /dev/null"});
        state.SetIterationTime(std::max(1e-9, full - tiny));
    }
}
BENCHMARK(BM_Cjpeg)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Scale5kTo4k(benchmark::State& state) {
    Frame out;
    for (auto _ : state) {
        scale::scale_with_threads(data().big, out, {3840, 2160}, 8);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}
BENCHMARK(BM_Scale5kTo4k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwscaleBilinear5kTo4k(benchmark::State& state) {
    peer_per_frame(
        state,
        [](int n) {
            auto argv = ffmpeg_raw(data().raw_5k, 5120, 2880, n,
                                   {"-filter_threads", "8", "-vf", "scale=3840:2160:flags=bilinear",
                                    "-f", "rawvideo", "-y", "/dev/null"});
            // One picture on file, looped.
            argv.insert(argv.begin() + 4, {"-stream_loop", "-1"});
            return argv;
        },
        10);
}
BENCHMARK(BM_SwscaleBilinear5kTo4k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// After 10 warm-up frames, 1,000 more: growth of the live heap and of the resident size.
void BM_EncoderMemory(benchmark::State& state) {
    auto& d = data();
    const bool h264 = state.range(0) == 0;
    state.SetLabel(h264 ? "h264" : "jpeg");
    for (auto _ : state) {
        std::unique_ptr<VideoEncoder> enc;
        if (h264)
            enc = std::make_unique<H264Encoder>(30, 6000, Quality::balanced);
        else
            enc = std::make_unique<JpegTileEncoder>(6000, Quality::balanced, 8);
        for (int i = 0; i < 10; ++i)
            (void)enc->encode(d.frames[i], false);
        const long long heap_before = klv::bench::g_live.load();
        const long rss_before = rss_kib();
        for (int i = 10; i < 1010; ++i)
            (void)enc->encode(d.frames[i % kFrames], false);
        state.counters["heap_growth_B"] =
            static_cast<double>(klv::bench::g_live.load() - heap_before);
        state.counters["rss_growth_KiB"] = static_cast<double>(rss_kib() - rss_before);
    }
}
BENCHMARK(BM_EncoderMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!given) {
        args.push_back(reps.data());
        args.push_back(interleave.data());
        args.push_back(aggregates.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
