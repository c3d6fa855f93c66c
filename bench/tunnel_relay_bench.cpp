// Bulk TCP throughput of a saved local forward whose ssh reaches the server through a SOCKS5
// proxy, against the same forward straight to the server, all to one loopback sshd in the same
// run. The ProxyCommand is the relay role (this executable stands in for the application's,
// running the same relay code). Two proxies: microsocks with user and password, which the relay
// reads from a real Secret Service (a private gnome-keyring), and Dante's danted without
// authentication. microsocks copies in small blocks and caps the transfer by itself, so each
// proxy is also measured alone (the bench's own SOCKS5 client straight into the sink).
// - BM_ThroughputThroughSocks5Relay: 1 GiB into a TCP sink per transfer, three rounds of each,
//   interleaved; medians tunnel_MiBps, relay_<proxy>_MiBps, <proxy>_alone_MiBps and the ratios
//   relay_<proxy>_vs_tunnel (target: at least 0.8 through a proxy that does not cap it: dante).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "ssh/ssh_args.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"
#include "support/proxy_peers.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "tunnels/manager/tunnel_manager.hpp"
#include "tunnels/relay/proxy_relay.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kRounds = 3;

// A listener that reads a given number of bytes from the connections it accepts (the readiness
// probes of a start reach it too, as connections that close at once).
class Sink {
  public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::listen(fd_, 64);
        socklen_t len = sizeof a;
        (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Sink() { ::close(fd_); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    std::uint16_t port() const { return port_; }
    std::uint64_t drain(std::uint64_t bytes) {
        std::vector<char> buf(1 << 20);
        std::uint64_t got = 0;
        while (got < bytes) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            while (got < bytes) {
                const ssize_t n = ::read(c, buf.data(), buf.size());
                if (n <= 0) break;
                got += std::uint64_t(n);
            }
            ::close(c);
        }
        return got;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Seconds to push 1 GiB through `port` into the sink; nothing when it did not all arrive.
std::optional<double> push(std::uint16_t port, Sink& sink) {
    std::uint64_t got = 0;
    std::thread reader([&] { got = sink.drain(kGiB); });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const auto t0 = Clock::now();
    std::uint64_t sent = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::vector<char> buf(1 << 20, 'x');
        while (sent < kGiB) {
            const ssize_t n =
                ::write(fd, buf.data(), std::min<std::uint64_t>(buf.size(), kGiB - sent));
            if (n <= 0) break;
            sent += std::uint64_t(n);
        }
    }
    ::shutdown(fd, SHUT_WR);
    if (sent < kGiB) ::shutdown(fd, SHUT_RDWR);  // the sink's read ends
    reader.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    if (got < kGiB) return std::nullopt;
    return s;
}

// A connection to 127.0.0.1:`dest` through the SOCKS5 proxy on `proxy`, as alice or without
// authentication (the proxy's own ceiling, without ssh); -1 when the proxy refuses.
int socks5_connect(std::uint16_t proxy, std::uint16_t dest, bool auth) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(proxy);
    auto exchange = [fd](const std::vector<std::uint8_t>& out, std::size_t reply) {
        if (::write(fd, out.data(), out.size()) != ssize_t(out.size())) return false;
        std::vector<std::uint8_t> in(reply);
        std::size_t got = 0;
        while (got < reply) {
            const ssize_t n = ::read(fd, in.data() + got, reply - got);
            if (n <= 0) return false;
            got += std::size_t(n);
        }
        return in[1] == 0x00 || (reply == 2 && in[0] == 0x05 && in[1] == 0x02);
    };
    const std::string user = "alice", pass = "s3cret";
    std::vector<std::uint8_t> login{0x01, std::uint8_t(user.size())};
    login.insert(login.end(), user.begin(), user.end());
    login.push_back(std::uint8_t(pass.size()));
    login.insert(login.end(), pass.begin(), pass.end());
    const std::vector<std::uint8_t> request{
        0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, std::uint8_t(dest >> 8), std::uint8_t(dest & 0xff)};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !exchange({0x05, 0x01, std::uint8_t(auth ? 0x02 : 0x00)}, 2) ||
        (auth && !exchange(login, 2)) || !exchange(request, 10)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Seconds to push 1 GiB over `fd` (already connected) into the sink.
std::optional<double> push_over(int fd, Sink& sink) {
    std::uint64_t got = 0;
    std::thread reader([&] { got = sink.drain(kGiB); });
    const auto t0 = Clock::now();
    std::vector<char> buf(1 << 20, 'x');
    std::uint64_t sent = 0;
    while (sent < kGiB) {
        const ssize_t n = ::write(fd, buf.data(), std::min<std::uint64_t>(buf.size(), kGiB - sent));
        if (n <= 0) break;
        sent += std::uint64_t(n);
    }
    ::shutdown(fd, sent < kGiB ? SHUT_RDWR : SHUT_WR);
    reader.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    if (got < kGiB) return std::nullopt;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

models::Tunnel forward(const std::string& id, std::uint16_t local_port, std::uint16_t dest) {
    models::Tunnel t;
    t.id = id;
    t.server_id = "bench";
    t.type = "local";
    t.local_port = local_port;
    t.remote_host = "127.0.0.1";
    t.remote_port = dest;
    return t;
}

void BM_ThroughputThroughSocks5Relay(benchmark::State& state) {
    test::SecretServiceEnvironment keyring(test::SecretServicePeer::Mode::Keyring);
    keyring.SetUp();
    {
        test::TempDir dir;
        test::Sshd sshd;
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
        ssh_manager::testing::set_relay_executable(
            std::filesystem::read_symlink("/proc/self/exe").string());
        redaction::finish_preload();

        models::Server direct;
        direct.id = "bench";
        direct.name = "bench";
        direct.host = sshd.host();
        direct.port = sshd.port();
        direct.username = sshd.user();
        direct.protocols = {"ssh"};
        direct.auth_type = "key";
        std::filesystem::copy_file(sshd.user_key(), dir / "id");
        std::filesystem::permissions(
            dir / "id", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        direct.private_key_path = (dir / "id").string();

        // The proxies: microsocks with user and password (read by the relay from the keyring),
        // and danted without authentication.
        struct Proxy {
            std::string name;
            bool auth;
            std::uint16_t port;
            std::unique_ptr<test::Daemon> daemon;
            models::Server server;
            std::vector<double> relay, alone;
        };
        std::vector<Proxy> proxies;
        for (const bool auth : {true, false}) {
            Proxy p{
                auth ? "microsocks" : "dante", auth, test::free_port(), nullptr, direct, {}, {}};
            p.daemon = auth ? test::start_microsocks(p.port, true)
                            : test::start_danted(dir.path(), p.port);
            p.server.ssh_options.proxy =
                models::SshProxy{models::ProxyKind::socks5, "127.0.0.1", p.port,
                                 auth ? std::optional<std::string>("alice") : std::nullopt};
            proxies.push_back(std::move(p));
        }
        const auto stored = vault::platform::set_secret(
            fmt::format("proxy::socks5://alice@127.0.0.1:{}", proxies[0].port), "s3cret");
        if (!stored) {
            state.SkipWithError(stored.error().display().c_str());
            return;
        }

        Sink sink;
        auto through = [&](const models::Server& server, std::vector<double>& out) -> bool {
            TunnelManager manager;
            const auto port = test::free_port();
            auto r = manager.start_via(server, {}, forward("t", port, sink.port()));
            if (!r) {
                state.SkipWithError(r.error().display().c_str());
                return false;
            }
            const auto s = push(port, sink);
            manager.shutdown();
            if (!s) {
                state.SkipWithError("the sink did not receive every byte");
                return false;
            }
            out.push_back(*s);
            return true;
        };
        auto alone = [&](Proxy& p) -> bool {
            const int fd = socks5_connect(p.port, sink.port(), p.auth);
            const auto s = fd < 0 ? std::nullopt : push_over(fd, sink);
            if (!s) {
                state.SkipWithError(
                    fmt::format("{} alone did not carry every byte", p.name).c_str());
                return false;
            }
            p.alone.push_back(*s);
            return true;
        };
        for (auto _ : state) {
            std::vector<double> tunnel;
            for (int i = 0; i < kRounds; ++i) {
                if (!through(direct, tunnel)) return;
                for (Proxy& p : proxies)
                    if (!through(p.server, p.relay) || !alone(p)) return;
            }
            const double ours = median(tunnel);
            state.counters["tunnel_MiBps"] = 1024 / ours;
            for (const Proxy& p : proxies) {
                state.counters[p.name + "_alone_MiBps"] = 1024 / median(p.alone);
                state.counters["relay_" + p.name + "_MiBps"] = 1024 / median(p.relay);
                state.counters["relay_" + p.name + "_vs_tunnel"] = ours / median(p.relay);
            }
            state.SetIterationTime(median(proxies[1].relay));
        }
        ssh_manager::testing::set_relay_executable(std::nullopt);
    }
    keyring.TearDown();
}
BENCHMARK(BM_ThroughputThroughSocks5Relay)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Started by ssh as the ProxyCommand: the relay role, with the password from the keyring.
    if (const auto code = proxy_tunnel::run_if_requested(
            argc, argv,
            [](std::string_view reference) { return vault::platform::get_secret(reference); }))
        return *code;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
