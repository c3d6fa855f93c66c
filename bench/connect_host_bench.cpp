// A hosted Connect session (`host::run`: the race, the channel, the capture loop and the encoders)
// against a viewer over loopback TCP that acknowledges every picture at once, on a private
// 1920x1080 Xvfb where a band 120 pixels high moves down the screen 60 times a second:
// - BM_HostEncoded/<codec>/<quality>: the pictures encoded and sent per second, and the bytes, over
//   KLV_CONNECT_HOST_SECONDS (10 by default);
// - BM_HostLiveHeap: the live heap of this process (bench/live_heap.hpp) after the first minute
//   and after KLV_CONNECT_HOST_SOAK seconds (600 by default) of the same session at balanced
//   JPEG; the target is no growth after the first minute.
// Measured on the benchmark build (a shared 15-core machine): JPEG 56.7 pictures/s at speed
// (3.5 Mbit/s), 29.9 at balanced (2.0 Mbit/s) and quality (2.8 Mbit/s); H.264 57.0 at speed
// (1.9 Mbit/s), 29.9 at balanced (342 kbit/s) and 30.0 at quality (360 kbit/s). Live heap
// 24.3 MiB after the first minute and no growth over the next nine (16,162 pictures).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "live_heap.hpp"
#include "remote_desktop/connect/connect_fixture.hpp"
#include "remote_desktop/connect/host/session.hpp"
#include "remote_desktop/media/x11/x11_peer.hpp"
#include "support/xvfb.hpp"

using namespace std::chrono_literals;
using namespace klv::remote_connect;

namespace {

double env_seconds(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

// A band of a new colour, one step further down, 60 times a second.
class Scene {
  public:
    Scene()
        : thread_([this] {
              klv::test::XPeer peer;
              std::uint32_t n = 0;
              auto next = std::chrono::steady_clock::now();
              while (!stop_) {
                  peer.fill_root(0, static_cast<std::int16_t>((n * 8) % 960), 1920, 120,
                                 0x030507U * (n % 50));
                  ++n;
                  next += std::chrono::microseconds(16667);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Scene() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::string kSession = "session-bench";

// One session: the host on its own thread, and a viewer that reads everything, answers pings
// and acknowledges each picture.
class Session {
  public:
    Session(media::Codec codec, media::Quality quality) : keys_(klv::test::agree(kSession)) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        host::HostRunInputs in;
        in.listener = fd;
        in.offered = {a.sin_addr};
        in.session_id = kSession;
        in.commands = commands_;
        in.sealer = keys_.host.sealer;
        in.opener = keys_.host.opener;
        in.relay = std::make_shared<Queue<signaling::Relay>>();
        in.relay->close();
        in.permissions = {false, false};
        in.codec = codec;
        auto world = host::system_host_world();
        world.run_blocking = [](std::function<void()> job) {
            std::thread(std::move(job)).detach();
        };
        world.hostname = [] { return std::string("bench-host"); };
        world.os_label = [] { return std::string("Debian GNU/Linux 12"); };
        host_ = std::thread(
            [in = std::move(in), world]() mutable { (void)host::run(std::move(in), world); });

        auto t = klv::test::direct(klv::test::dial(ntohs(a.sin_port)));
        if (!t.writer.send(klv::test::sealed(
                keys_.viewer.sealer, klv::test::hello_of(protocol::Role::viewer, kSession))))
            throw std::runtime_error("hello not sent");
        auto host_hello = t.reader.recv(4096, std::chrono::steady_clock::now() + 10s);
        if (!host_hello || !*host_hello || !keys_.viewer.opener.open(**host_hello))
            throw std::runtime_error("no host hello");
        if (!t.writer.send(klv::test::sealed(keys_.viewer.sealer, protocol::Start{})))
            throw std::runtime_error("start not sent");
        auto ch = secure::Channel::start(std::move(t), keys_.viewer.sealer, keys_.viewer.opener);
        if (!ch) throw std::runtime_error(ch.error().display());
        viewer_ = std::move(*ch);
        if (quality != media::Quality::balanced)
            (void)viewer_->send(protocol::Control{protocol::QualityChange{quality}});
        reader_ = std::thread([this] { read(); });
    }
    ~Session() {
        commands_->push({HostCommand::End{"local_ended"}});
        commands_->close();
        if (host_.joinable()) host_.join();
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        viewer_.reset();
    }
    std::uint64_t pictures() const { return pictures_.load(); }
    std::uint64_t bytes() const { return bytes_.load(); }

  private:
    void read() {
        while (!stop_) {
            auto item = viewer_->recv(100ms);
            if (!item) continue;
            if (!*item) return;
            if (auto* v = std::get_if<protocol::Video>(&**item); v && v->body.size() >= 5) {
                const std::uint32_t seq = (std::uint32_t{v->body[0]} << 24) |
                                          (std::uint32_t{v->body[1]} << 16) |
                                          (std::uint32_t{v->body[2]} << 8) | v->body[3];
                pictures_.fetch_add(1);
                bytes_.fetch_add(v->body.size());
                (void)viewer_->send(protocol::FrameAck{seq, 1});
            } else if (auto* p = std::get_if<protocol::Ping>(&**item)) {
                (void)viewer_->send(protocol::Pong{p->value});
            }
        }
    }

    klv::test::SessionKeys keys_;
    std::shared_ptr<Queue<HostCommand>> commands_ = std::make_shared<Queue<HostCommand>>();
    std::unique_ptr<secure::Channel> viewer_;
    std::thread host_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> pictures_{0};
    std::atomic<std::uint64_t> bytes_{0};
};

void BM_HostEncoded(benchmark::State& state) {
    const auto codec = static_cast<media::Codec>(state.range(0));
    const auto quality = static_cast<media::Quality>(state.range(1));
    const double seconds = env_seconds("KLV_CONNECT_HOST_SECONDS", 10);
    klv::test::Xvfb x("1920x1080x24");
    Scene scene;
    for (auto _ : state) {
        Session s(codec, quality);
        std::this_thread::sleep_for(2s);  // the first keyframe and the quality change settle
        const auto p0 = s.pictures();
        const auto b0 = s.bytes();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["pictures_per_s"] = static_cast<double>(s.pictures() - p0) / elapsed;
        state.counters["kbit_per_s"] = static_cast<double>(s.bytes() - b0) * 8 / 1000 / elapsed;
        state.SetIterationTime(elapsed);
    }
    state.SetLabel(std::string(codec == media::Codec::h264 ? "h264" : "jpeg") + " " +
                   (quality == media::Quality::speed      ? "speed"
                    : quality == media::Quality::balanced ? "balanced"
                                                          : "quality"));
}
BENCHMARK(BM_HostEncoded)
    ->ArgsProduct({{static_cast<long>(media::Codec::jpeg), static_cast<long>(media::Codec::h264)},
                   {static_cast<long>(media::Quality::speed),
                    static_cast<long>(media::Quality::balanced),
                    static_cast<long>(media::Quality::quality)}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_HostLiveHeap(benchmark::State& state) {
    const double soak = env_seconds("KLV_CONNECT_HOST_SOAK", 600);
    klv::test::Xvfb x("1920x1080x24");
    Scene scene;
    for (auto _ : state) {
        Session s(media::Codec::jpeg, media::Quality::balanced);
        std::this_thread::sleep_for(60s);
        const long long after_minute = klv::bench::g_live.load();
        const auto p0 = s.pictures();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, soak - 60)));
        const long long at_end = klv::bench::g_live.load();
        state.counters["live_after_minute_KiB"] = static_cast<double>(after_minute) / 1024;
        state.counters["growth_after_minute_KiB"] =
            static_cast<double>(at_end - after_minute) / 1024;
        state.counters["pictures"] = static_cast<double>(s.pictures() - p0);
        state.SetIterationTime(soak);
    }
}
BENCHMARK(BM_HostLiveHeap)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
