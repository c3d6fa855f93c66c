// The AI Control endpoint beside a plain HTTP server, in interleaved rounds of one run:
// - 2,000 authorised requests on one keep-alive connection to the stand-in, beside the same
//   requests to a cpp-httplib server in this process answering the same 503 text ("ratio");
// - the owner check of a new connection with 100 and with 10,000 other idle loopback sockets
//   open, beside a bare read of /proc/net/tcp and tcp6 into memory ("ratio"), and the whole round
//   trip of a refused request (connect, owner check, 401, close).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "ai/control/control.hpp"
#include "ai/control/peer.hpp"
#include "ai/control/server.hpp"
#include "ai_control_bench.hpp"
#include "app/dispatch/runtime.hpp"
#include "store/keyring/memory_backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using klv::bench::ai_bench::free_port;

// Reads one response with a Content-Length; false when the connection ended first.
bool read_response(int fd, std::string& buffer) {
    char chunk[8192];
    for (;;) {
        const auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            const auto p = buffer.find("ontent-Length: ");
            if (p != std::string::npos && p < end) length = std::stoul(buffer.substr(p + 15));
            if (buffer.size() >= end + 4 + length) {
                buffer.erase(0, end + 4 + length);
                return true;
            }
        }
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

double keep_alive_ms(std::uint16_t port, const std::string& request, int count) {
    const int fd = connect_to(port);
    std::string buffer;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (!read_response(fd, buffer)) break;
    }
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    return took;
}

struct World {
    klv::vault::platform::ScopedMemoryKeyring keyring;
    klv::dispatch::Runtime runtime{2};
    char folder[64] = "/tmp/klv-ai-bench-XXXXXX";
    std::shared_ptr<klv::ai_control::AiControl> control;
    std::uint16_t port = 0;
    std::string token;

    World() {
        ::mkdtemp(folder);
        control = klv::ai_control::AiControl::create({.data_folder = folder, .runtime = &runtime});
        port = free_port();
        (void)control->configure(true, port);
        token = keyring->items().at("ai-control::token");
    }
    ~World() {
        control.reset();
        std::filesystem::remove_all(folder);
    }
};

void BM_KeepAliveBesideHttplib(benchmark::State& state) {
    World w;
    httplib::Server plain;
    plain.Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content(std::string(klv::ai_control::server::kStandInText),
                        "text/plain; charset=utf-8");
    });
    const std::uint16_t plain_port = free_port();
    std::thread serving([&] { plain.listen("127.0.0.1", plain_port); });
    for (;;) {
        const int fd = connect_to(plain_port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::yield();
    }
    const std::string request =
        "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + w.token + "\r\n\r\n";
    constexpr int kRequests = 2000;
    for (auto _ : state) {
        const double ours = keep_alive_ms(w.port, request, kRequests);
        const double theirs = keep_alive_ms(plain_port, request, kRequests);
        state.counters["ours_ms"] = ours;
        state.counters["httplib_ms"] = theirs;
        state.counters["ratio"] = ours / theirs;
    }
    plain.stop();
    serving.join();
}
BENCHMARK(BM_KeepAliveBesideHttplib)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

klv::ai_control::peer::Address address_of(const sockaddr_in& a) {
    klv::ai_control::peer::Address out;
    std::memcpy(out.ip.data(), &a.sin_addr.s_addr, 4);
    out.port = ntohs(a.sin_port);
    return out;
}

void BM_OwnerCheckBesideProcRead(benchmark::State& state) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    World w;
    const auto idle = static_cast<std::size_t>(state.range(0));
    // Idle loopback pairs: a listener of our own and `idle / 2` connections to it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener, 4096);
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> sockets;
    for (std::size_t i = 0; i < idle / 2; ++i) {
        const int c = connect_to(ntohs(a.sin_port));
        if (c < 0) break;
        sockets.push_back(c);
        sockets.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    constexpr int kChecks = 200;
    const std::string refused = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        double check_ms = 0;
        double read_ms = 0;
        double round_trip_ms = 0;
        for (int i = 0; i < kChecks; ++i) {
            const int fd = connect_to(w.port);
            sockaddr_in local{};
            sockaddr_in remote{};
            socklen_t l1 = sizeof(local);
            socklen_t l2 = sizeof(remote);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1);
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &l2);
            // The server's view: its local end is our peer, the client is us.
            auto t0 = Clock::now();
            benchmark::DoNotOptimize(
                klv::ai_control::peer::check_owner(address_of(remote), address_of(local)));
            auto t1 = Clock::now();
            benchmark::DoNotOptimize(slurp("/proc/net/tcp").size() +
                                     slurp("/proc/net/tcp6").size());
            auto t2 = Clock::now();
            ::close(fd);
            const int trip = connect_to(w.port);
            (void)::send(trip, refused.data(), refused.size(), MSG_NOSIGNAL);
            std::string buffer;
            (void)read_response(trip, buffer);
            ::close(trip);
            auto t3 = Clock::now();
            check_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
            read_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
            round_trip_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
        }
        state.counters["check_us"] = check_ms * 1000 / kChecks;
        state.counters["proc_read_us"] = read_ms * 1000 / kChecks;
        state.counters["ratio"] = check_ms / read_ms;
        state.counters["round_trip_us"] = round_trip_ms * 1000 / kChecks;
    }
    state.counters["sockets"] = static_cast<double>(sockets.size());
    for (int fd : sockets)
        ::close(fd);
    ::close(listener);
}
BENCHMARK(BM_OwnerCheckBesideProcRead)
    ->Arg(100)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

std::int64_t resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    return 0;
}

// Memory: what an idle listening endpoint adds, what 200 refused connections at once add (the
// owner of each is unknown to an empty table, so every one is refused), and the activity log
// after 1,000 records.
void BM_Memory(benchmark::State& state) {
    for (auto _ : state) {
        klv::vault::platform::ScopedMemoryKeyring keyring;
        klv::dispatch::Runtime runtime{2};
        char folder[64] = "/tmp/klv-ai-bench-XXXXXX";
        ::mkdtemp(folder);
        auto control =
            klv::ai_control::AiControl::create({.data_folder = folder, .runtime = &runtime});
        const std::uint16_t port = free_port();
        (void)control->set_token(std::string(43, 't'));
        const auto before = resident_kib();
        (void)control->configure(true, port);
        const auto idle = resident_kib();
        char empty[64] = "/tmp/klv-ai-proc-XXXXXX";
        ::mkdtemp(empty);
        klv::ai_control::peer::testing::set_proc_root(empty);
        std::vector<int> refused;
        for (int i = 0; i < 200; ++i)
            refused.push_back(connect_to(port));
        while (control->monitor().refused.value_or(klv::ai_control::MonitorRefused{}).count < 200)
            std::this_thread::yield();
        const auto crowded = resident_kib();
        for (int fd : refused)
            ::close(fd);
        klv::ai_control::peer::testing::set_proc_root({});
        for (int i = 0; i < 1000; ++i)
            control->record({.at_ms = i, .tool = "tool" + std::to_string(i), .summary = "s"});
        state.counters["idle_endpoint_kib"] = static_cast<double>(idle - before);
        state.counters["refused_200_kib"] = static_cast<double>(crowded - idle);
        state.counters["activity_lines"] = static_cast<double>(control->monitor().activity.size());
        control.reset();
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(empty);
    }
}
BENCHMARK(BM_Memory)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
