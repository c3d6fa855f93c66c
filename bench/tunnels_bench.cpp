// Saved tunnels against a loopback sshd, each beside its bare peer in the same run:
// - BM_StartToReady/local|dynamic|remote: the median of 20 starts through TunnelManager::start_via
//   against a bare `ssh -N` with the same forward reaching the same signal (its listener's first
//   accepted connection, or its "remote forward success" line). Counter added_ms_median (targets:
//   local and dynamic at most 360 ms: the 300 ms hold, one 50 ms poll and 10 ms; remote at most
//   60 ms).
// - BM_Throughput: 1 GiB through our local forward into a TCP sink, through a bare `ssh -N -L`
//   to the same server, and over a direct TCP connection (the ceiling). Counters in MiB/s and
//   ours_vs_bare (target: at least 0.95).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "os/process_group.hpp"
#include "store/redaction/redaction.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "tunnels/forward.hpp"
#include "tunnels/manager/stderr_tail.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

struct World {
    test::TempDir dir;
    test::Sshd sshd;
    models::Server server;

    World() {
        std::filesystem::create_directories(dir / "data");
        (void)host_identity::init(dir / "data" / "known_hosts");
        auto key = test::read_file(sshd.dir() / "hostkey.pub");
        while (!key.empty() && key.back() == '\n')
            key.pop_back();
        test::write_file(
            dir / "data" / "known_hosts",
            host_identity::reached_name(sshd.host(), sshd.port(), ssh_manager::Route{}) + " " +
                key + "\n",
            0600);
        ssh_manager::set_interactive_prompts_available(false);
        redaction::finish_preload();
        server.id = "bench";
        server.name = "bench";
        server.host = sshd.host();
        server.port = sshd.port();
        server.username = sshd.user();
        server.protocols = {"ssh"};
        server.auth_type = "key";
        std::filesystem::copy_file(sshd.user_key(), dir / "id");
        std::filesystem::permissions(
            dir / "id", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        server.private_key_path = (dir / "id").string();
    }
};

std::unique_ptr<World>& world_slot() {
    static std::unique_ptr<World> w;
    return w;
}
World& world() {
    if (!world_slot()) world_slot() = std::make_unique<World>();
    return *world_slot();
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool accepts(std::uint16_t port) {
    auto a = tunnel_manager::resolve_tcp("127.0.0.1", port);
    return !a.empty() && tunnel_manager::local_listener_ready(a[0]);
}

// A listener that accepts and either discards (sink) or closes at once.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Reads `bytes` in all from the connections it accepts (the readiness probes of a start
    // reach it too, as connections that close at once).
    void sink(std::uint64_t bytes) {
        std::vector<char> buf(1 << 20);
        std::uint64_t got = 0;
        while (got < bytes) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            while (got < bytes) {
                const ssize_t n = ::read(c, buf.data(), buf.size());
                if (n <= 0) break;
                got += std::uint64_t(n);
            }
            ::close(c);
        }
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::vector<std::string> bare_argv(const std::string& flag, const std::string& spec) {
    auto args = world().sshd.ssh_args();
    args.insert(args.end(), {"-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes"});
    // ssh keeps an option's first value, and the server's client line sets LogLevel=ERROR.
    if (flag == "-R") args.insert(args.begin() + 1, {"-o", "LogLevel=DEBUG1"});
    args.insert(args.end(), {flag, spec, world().sshd.destination()});
    return args;
}

// A bare ssh until it reaches the readiness signal; the time from its start.
struct Bare {
    process_group::Child child;
    std::shared_ptr<StderrTail> tail;
};
Bare start_bare(const std::string& flag, const std::string& spec, std::uint16_t port,
                double& elapsed_ms) {
    int fds[2];
    (void)::pipe2(fds, O_CLOEXEC);
    process_group::SpawnOptions options;
    options.stderr_fd = fds[1];
    const auto t0 = Clock::now();
    auto child = process_group::spawn(bare_argv(flag, spec), options);
    ::close(fds[1]);
    auto tail = std::make_shared<StderrTail>();
    (void)StderrTail::capture(tail, fds[0]);
    const auto give_up = t0 + std::chrono::seconds(15);
    while (Clock::now() < give_up) {
        if (flag == "-R" ? tail->forward_confirmed() : accepts(port)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    elapsed_ms = ms(Clock::now() - t0);
    return {std::move(*child), tail};
}

models::Tunnel make(const std::string& id, const std::string& type, std::uint16_t local_port,
                    std::optional<std::uint16_t> remote_port) {
    models::Tunnel t;
    t.id = id;
    t.server_id = "bench";
    t.type = type;
    t.local_port = local_port;
    if (remote_port) {
        t.remote_host = "127.0.0.1";
        t.remote_port = remote_port;
    }
    return t;
}

void BM_StartToReady(benchmark::State& state, const std::string type) {
    World& w = world();
    Listener dest;
    std::vector<double> ours, bare;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            const auto port = test::free_port();
            const std::optional<std::uint16_t> remote =
                type == "dynamic" ? std::nullopt : std::optional<std::uint16_t>(dest.port());
            TunnelManager manager;
            const auto t0 = Clock::now();
            auto r = manager.start_via(w.server, {}, make("t", type, port, remote));
            if (!r) {
                state.SkipWithError(r.error().display().c_str());
                return;
            }
            ours.push_back(ms(Clock::now() - t0));
            manager.shutdown();

            const auto port2 = test::free_port();
            auto spec = tunnel_manager::forward_args(make("b", type, port2, remote));
            double elapsed = 0;
            auto b = start_bare(spec->first, spec->second, port2, elapsed);
            bare.push_back(elapsed);
            process_group::kill_and_reap(b.child);
        }
        state.SetIterationTime(median(ours) / 1000.0);
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["bare_ms_median"] = median(bare);
    state.counters["added_ms_median"] = median(ours) - median(bare);
}
BENCHMARK_CAPTURE(BM_StartToReady, local, std::string("local"))->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_StartToReady, dynamic, std::string("dynamic"))->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_StartToReady, remote, std::string("remote"))->UseManualTime()->Iterations(1);

constexpr std::uint64_t kGiB = 1ull << 30;

// Seconds to push 1 GiB into the sink through `port`.
double push(std::uint16_t port, Listener& sink) {
    std::thread reader([&] { sink.sink(kGiB); });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const auto t0 = Clock::now();
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buf(1 << 20, 'x');
    std::uint64_t sent = 0;
    while (sent < kGiB) {
        const ssize_t n = ::write(fd, buf.data(), buf.size());
        if (n <= 0) break;
        sent += std::uint64_t(n);
    }
    reader.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return s;
}

void BM_Throughput(benchmark::State& state) {
    World& w = world();
    Listener sink;
    for (auto _ : state) {
        const double direct = push(sink.port(), sink);

        TunnelManager manager;
        const auto port = test::free_port();
        auto r = manager.start_via(w.server, {}, make("t", "local", port, sink.port()));
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
        const double ours = push(port, sink);
        manager.shutdown();

        const auto port2 = test::free_port();
        double unused = 0;
        auto b = start_bare("-L", fmt::format("127.0.0.1:{}:127.0.0.1:{}", port2, sink.port()),
                            port2, unused);
        const double bare = push(port2, sink);
        process_group::kill_and_reap(b.child);

        state.SetIterationTime(ours);
        state.counters["direct_MiBps"] = 1024 / direct;
        state.counters["ours_MiBps"] = 1024 / ours;
        state.counters["bare_MiBps"] = 1024 / bare;
        state.counters["ours_vs_bare"] = bare / ours;
    }
}
BENCHMARK(BM_Throughput)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world_slot().reset();  // the sshd stops with the run
    return 0;
}
