// The Connect channel beside OpenSSL, in one run, interleaved (medians of 5 or more repetitions):
// - throughput: 1 MiB (and 16 KiB, 64-byte) records one way through a Channel over loopback TCP,
//   both ends in this process on their own threads, beside a TLS 1.3 stream with
//   TLS_CHACHA20_POLY1305_SHA256 from `openssl s_client` to `openssl s_server -quiet` moving the
//   same bytes (counter bytes_per_second); the same records through the Node relay (no target);
// - round trip: a Ping and its Pong through the channel beside one line through
//   `openssl s_server -rev` over TLS 1.3 with the same suite (the bench's own OpenSSL client);
// - sealing: seal and open of 16 KiB records on one thread beside the rate
//   `openssl speed -evp chacha20-poly1305 -bytes 16384` reports in the same run;
// - memory: a channel whose owner takes nothing while the peer sends 2 MiB records (resident
//   growth, and what is left after close), and 16 connections that each announce 2,097,216 bytes
//   to a host handshake (counters in KiB).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop/connect/channel/secure.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "support/connect_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

extern char** environ;

using namespace klv;
using namespace klv::remote_connect;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kStreamBytes = 256LL * 1024 * 1024;

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

struct Keys {
    vault_crypto::channel::ChannelKeys viewer, host;
};
Keys agree() {
    auto v = vault_crypto::channel::EphemeralKey::generate();
    auto h = vault_crypto::channel::EphemeralKey::generate();
    const auto vp = v->public_key, hp = h->public_key;
    const std::string id = "bench-session";
    const auto* c = reinterpret_cast<const std::uint8_t*>(id.data());
    auto vk = std::move(*v).derive(true, hp, {c, id.size()});
    auto hk = std::move(*h).derive(false, vp, {c, id.size()});
    return {std::move(*vk), std::move(*hk)};
}

struct ChannelPair {
    std::unique_ptr<secure::Channel> sender, receiver;
};
ChannelPair direct_pair() {
    std::uint16_t port = 0;
    const int l = listen_loopback(port);
    const int a = dial(port);
    const int b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    auto k = agree();
    auto s = secure::Channel::start(*transport::tcp_transport(a), k.viewer.sealer, k.viewer.opener);
    auto r = secure::Channel::start(*transport::tcp_transport(b), k.host.sealer, k.host.opener);
    return {std::move(*s), std::move(*r)};
}

struct RelayWorld {
    test::TestCa ca;
    test::TrustedRoots roots{ca.ca_pem()};
    test::ConnectService service{ca};
    int sessions = 0;
    ChannelPair pair() {
        const std::string id = fmt::format("bench-{}", ++sessions);
        service.relay_session(id, "bench-relay-token");
        auto h =
            transport::connect_relay(10s, service.relay_url(), id, "host", "bench-relay-token");
        auto v =
            transport::connect_relay(10s, service.relay_url(), id, "viewer", "bench-relay-token");
        auto k = agree();
        auto s = secure::Channel::start(std::move(*v), k.viewer.sealer, k.viewer.opener);
        auto r = secure::Channel::start(std::move(*h), k.host.sealer, k.host.opener);
        return {std::move(*s), std::move(*r)};
    }
};
RelayWorld& relay_world() {
    static RelayWorld world;
    return world;
}

// Moves `bytes` in records of `size` from sender to receiver; video records, so that no JSON is
// parsed on the way.
void move_records(ChannelPair& p, std::int64_t bytes, std::size_t size) {
    std::vector<std::uint8_t> body(size - 1, 0x42);
    const std::int64_t count = bytes / static_cast<std::int64_t>(size);
    std::thread send([&] {
        for (std::int64_t i = 0; i < count; ++i)
            if (!p.sender->send(protocol::Video{body})) return;
    });
    for (std::int64_t i = 0; i < count; ++i) {
        auto item = p.receiver->recv(30s);
        if (!item || !*item) break;
    }
    send.join();
}

void BM_ChannelThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::int64_t bytes = size >= 1024 * 1024 ? kStreamBytes : kStreamBytes / 8;
    auto p = direct_pair();
    for (auto _ : state)
        move_records(p, size < 1024 ? bytes / 32 : bytes, size);
    const std::int64_t moved = size < 1024 ? bytes / 32 : bytes;
    state.SetBytesProcessed(state.iterations() * moved);
    state.counters["records_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * (moved / static_cast<std::int64_t>(size))),
        benchmark::Counter::kIsRate);
    p.sender->close("bench");
    p.receiver->close("bench");
}

void BM_RelayThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::int64_t bytes = kStreamBytes / 8;
    auto p = relay_world().pair();
    for (auto _ : state)
        move_records(p, bytes, size);
    state.SetBytesProcessed(state.iterations() * bytes);
    p.sender->close("bench");
    p.receiver->close("bench");
}

// ---- the OpenSSL peers --------------------------------------------------------------------

struct Pki {
    test::TempDir dir;
    std::string cert = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();
    std::string data = (dir / "data.bin").string();
    Pki() {
        std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                "-nodes -subj /CN=127.0.0.1 -days 1 -keyout {} -out {} 2>/dev/null",
                                key, cert)
                        .c_str());
        std::ofstream f(data, std::ios::binary);
        std::vector<char> chunk(1024 * 1024, 'x');
        for (std::int64_t i = 0; i < kStreamBytes / static_cast<std::int64_t>(chunk.size()); ++i)
            f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
};
Pki& pki() {
    static Pki p;
    return p;
}

// `in`: a file for standard input; none: a pipe held open until `held_input` is closed (s_server
// ends its connection when its own input ends).
pid_t spawn(const std::vector<std::string>& argv, const char* in, const char* out,
            int* held_input = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int hold[2] = {-1, -1};
    if (in) {
        posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
    } else if (held_input && ::pipe2(hold, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
        *held_input = hold[1];
    }
    if (out) posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (hold[0] >= 0) ::close(hold[0]);
    return pid;
}

std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(listen_loopback(port));
    return port;
}

// The probe is a connection of its own: the servers accept it and one more (-naccept 2).
bool wait_port(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        const int fd = dial(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        ::poll(nullptr, 0, 10);
    }
    return false;
}

void BM_OpensslStream(benchmark::State& state) {
    auto& p = pki();
    for (auto _ : state) {
        state.PauseTiming();
        int held = -1;
        const auto port = free_port();
        const pid_t server = spawn({"openssl", "s_server", "-quiet", "-naccept", "2", "-accept",
                                    std::to_string(port), "-cert", p.cert, "-key", p.key, "-tls1_3",
                                    "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
                                   nullptr, "/dev/null", &held);
        wait_port(port);
        state.ResumeTiming();
        const pid_t client = spawn({"openssl", "s_client", "-quiet", "-no_ign_eof", "-connect",
                                    fmt::format("127.0.0.1:{}", port), "-tls1_3", "-ciphersuites",
                                    "TLS_CHACHA20_POLY1305_SHA256"},
                                   p.data.c_str(), "/dev/null");
        int status = 0;
        ::waitpid(server, &status, 0);
        state.PauseTiming();
        ::kill(client, SIGTERM);
        ::waitpid(client, &status, 0);
        ::close(held);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void BM_ChannelPingRoundTrip(benchmark::State& state) {
    auto p = direct_pair();
    std::atomic<bool> stop = false;
    std::thread answer([&] {
        while (!stop) {
            auto item = p.receiver->recv(100ms);
            if (!item) continue;
            if (!*item) return;
            if (const auto* ping = std::get_if<protocol::Ping>(&**item))
                (void)p.receiver->send(protocol::Pong{ping->value});
        }
    });
    std::uint64_t n = 0;
    for (auto _ : state) {
        (void)p.sender->send(protocol::Ping{++n});
        auto item = p.sender->recv(5s);
        if (!item || !*item) state.SkipWithError("no pong");
    }
    stop = true;
    answer.join();
    p.sender->close("bench");
    p.receiver->close("bench");
}

void BM_OpensslLineRoundTrip(benchmark::State& state) {
    auto& p = pki();
    int held = -1;
    const auto port = free_port();
    const pid_t server = spawn(
        {"openssl", "s_server", "-rev", "-naccept", "2", "-accept", std::to_string(port), "-cert",
         p.cert, "-key", p.key, "-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
        nullptr, "/dev/null", &held);
    wait_port(port);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256");
    const int fd = dial(port);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("no TLS");
    // Whatever the server says before its first answer is read along with that answer.
    std::string seen;
    char buf[4096];
    for (auto _ : state) {
        SSL_write(ssl, "pingpong\n", 9);
        while (seen.find("gnopgnip\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, static_cast<int>(sizeof buf));
            if (n <= 0) {
                state.SkipWithError("the server went away");
                break;
            }
            seen.append(buf, static_cast<std::size_t>(n));
        }
        seen.erase(0, seen.find("gnopgnip\n") + 9);
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    ::close(held);
}

void BM_SealAndOpen16K(benchmark::State& state) {
    auto k = agree();
    std::vector<std::uint8_t> record(16 * 1024, 0x33);
    for (auto _ : state) {
        auto sealed = k.viewer.sealer.seal(record);
        auto opened = k.host.opener.open(*sealed);
        benchmark::DoNotOptimize(opened);
    }
    // Each iteration is one seal and one open: twice the bytes through the cipher.
    state.SetBytesProcessed(state.iterations() * 2 * 16 * 1024);
}

void BM_OpensslSpeed16K(benchmark::State& state) {
    double rate = 0;
    for (auto _ : state) {
        FILE* f = ::popen(
            "openssl speed -seconds 1 -evp chacha20-poly1305 -bytes 16384 2>/dev/null", "r");
        char line[512];
        while (f && std::fgets(line, sizeof line, f)) {
            std::string l(line);
            if (l.starts_with("chacha20-poly1305") || l.starts_with("ChaCha20-Poly1305")) {
                const auto last = l.find_last_of(' ', l.find_last_not_of(" \n"));
                // "<name> <k/s>k": the figure is in thousands of bytes per second.
                rate = std::stod(l.substr(last + 1)) * 1000.0;
            }
        }
        if (f) ::pclose(f);
    }
    state.counters["openssl_bytes_per_second"] = rate;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(std::string(field) + ":"))
            return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}

void BM_ChannelMemoryUnread(benchmark::State& state) {
    for (auto _ : state) {
        const long before = status_kb("VmRSS");
        auto p = direct_pair();
        std::vector<std::uint8_t> body(protocol::kMaxRecord - 1, 0x11);
        // The owner takes nothing: the reader fills its 64 items, the writer's 16 wait behind;
        // the sender blocks (and gives up after its 5 s) once everything is full.
        std::thread flood([&] {
            for (int i = 0; i < 200; ++i)
                if (!p.sender->send(protocol::Video{body})) return;
        });
        flood.join();
        const long full = status_kb("VmRSS");
        p.sender->close("bench");
        p.receiver->close("bench");
        p = {};
        const long after = status_kb("VmRSS");
        state.counters["growth_kib"] = static_cast<double>(full - before);
        state.counters["left_after_close_kib"] = static_cast<double>(after - before);
    }
}

void BM_UnauthenticatedAnnouncements(benchmark::State& state) {
    for (auto _ : state) {
        auto k = agree();
        secure::PeerHelloGate gate(k.host.opener, protocol::Role::viewer, "bench-session");
        const std::vector<std::uint8_t> hello(64, 1);
        std::uint16_t port = 0;
        const int l = listen_loopback(port);
        const long before = status_kb("VmRSS");
        std::vector<int> clients;
        std::vector<std::future<void>> shakes;
        for (int i = 0; i < 16; ++i) {
            const int c = dial(port);
            const std::uint8_t len[4] = {0x00, 0x20, 0x00, 0x40};  // 2,097,216
            (void)!::write(c, len, 4);
            clients.push_back(c);
            const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            shakes.push_back(std::async(std::launch::async, [&, s] {
                (void)secure::host_handshake(*transport::tcp_transport(s), gate, hello, {});
            }));
        }
        for (auto& f : shakes)
            f.get();
        const long after = status_kb("VmRSS");
        for (int c : clients)
            ::close(c);
        ::close(l);
        state.counters["cost_kib"] = static_cast<double>(after - before);
    }
}

}  // namespace

BENCHMARK(BM_ChannelThroughput)->Arg(1024 * 1024)->Arg(16 * 1024)->Arg(64)->UseRealTime();
BENCHMARK(BM_OpensslStream)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RelayThroughput)->Arg(1024 * 1024)->Arg(16 * 1024)->UseRealTime();
BENCHMARK(BM_ChannelPingRoundTrip)->UseRealTime();
BENCHMARK(BM_OpensslLineRoundTrip)->UseRealTime();
BENCHMARK(BM_SealAndOpen16K);
BENCHMARK(BM_OpensslSpeed16K)->Iterations(1);
BENCHMARK(BM_ChannelMemoryUnread)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UnauthenticatedAnnouncements)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The allocator as the desktop process sets it (fixed thresholds): records of 2 MiB are
    // mapped and unmapped, so that what a closed channel held goes back to the system.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, aggregates.data());
    args.insert(args.begin() + 1, repetitions.data());
    args.insert(args.begin() + 1, interleave.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
