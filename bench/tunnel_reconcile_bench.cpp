// Reconciliation of 100 saved tunnels against a loopback sshd, in one run:
// - a pass that must start all 100 (4 at a time), beside 25 x the median of single starts
//   measured first (target: at most 1.2 x that);
// - a pass over the 100 that all run (target: under 50 ms), the median of 20 passes;
// - this process's resident growth per running tunnel, not counting the ssh children (target: at
//   most 128 KiB).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "operations/tunnel_policies.hpp"
#include "store/database.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "tunnels/commands/resilience.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A destination that accepts and holds connections (the readiness probes).
class Holder {
  public:
    Holder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 512);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Holder() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

void BM_Reconcile100(benchmark::State& state) {
    test::TempDir dir;
    test::Sshd sshd;
    Holder dest;
    std::filesystem::create_directories(dir / "data");
    (void)host_identity::init(dir / "data" / "known_hosts");
    auto key = test::read_file(sshd.dir() / "hostkey.pub");
    while (!key.empty() && key.back() == '\n')
        key.pop_back();
    test::write_file(dir / "data" / "known_hosts",
                     host_identity::reached_name(sshd.host(), sshd.port(), ssh_manager::Route{}) +
                         " " + key + "\n",
                     0600);
    std::filesystem::copy_file(sshd.user_key(), dir / "id");
    std::filesystem::permissions(
        dir / "id", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ssh_manager::set_interactive_prompts_available(false);
    redaction::finish_preload();
    auto connection = database::open(dir / "db");
    if (!connection) {
        state.SkipWithError(connection.error().display().c_str());
        return;
    }
    AppState app(std::move(*connection), false);
    TunnelManager tunnels;
    {
        auto c = app.db.lock();
        (void)c->exec(fmt::format(
            "INSERT INTO servers (id, name, host, port, username, auth_type, private_key_path, "
            "created_at, updated_at) VALUES ('srv', 'srv', '127.0.0.1', {}, '{}', 'key', '{}', "
            "'x', 'x')",
            sshd.port(), sshd.user(), (dir / "id").string()));
        std::set<std::uint16_t> ports;  // free_port may hand out the same port twice
        for (int i = 0; i < 100; ++i) {
            const std::string id = fmt::format("t{:03}", i);
            std::uint16_t port = test::free_port();
            while (!ports.insert(port).second || port == dest.port())
                port = test::free_port();
            (void)c->exec(fmt::format(
                "INSERT INTO tunnels (id, server_id, type, local_port, remote_host, remote_port, "
                "status, created_at, sort_order) VALUES ('{}', 'srv', 'local', {}, '127.0.0.1', "
                "{}, 'failed', 'x', {})",
                id, port, dest.port(), i));
            (void)operations::save_tunnel_policy(*c, {id, false, true, 60});
        }
    }
    const auto never = [] { return false; };

    for (auto _ : state) {
        // Single starts of the same kind, for the reference.
        std::vector<double> singles;
        auto server = [&] {
            auto c = app.db.lock();
            return *database::get_server(*c, "srv");
        }();
        for (int i = 0; i < 5; ++i) {
            models::Tunnel t;
            t.id = "single";
            t.server_id = "srv";
            t.type = "local";
            t.local_port = test::free_port();
            t.remote_host = "127.0.0.1";
            t.remote_port = dest.port();
            TunnelManager one;
            const auto t0 = Clock::now();
            if (!one.start_via(server, {}, t)) continue;
            singles.push_back(ms(Clock::now() - t0));
        }
        const long before_kib = resident_kib();
        const auto t0 = Clock::now();
        auto starting = tunnel_resilience::reconcile_shared(app.db, tunnels, false, never);
        const double start_all_ms = ms(Clock::now() - t0);
        if (!starting || starting->restarted != 100) {
            state.SkipWithError(
                fmt::format("the starting pass started {}", starting ? starting->restarted : 0)
                    .c_str());
            tunnels.shutdown();
            return;
        }
        const long after_kib = resident_kib();
        std::vector<double> running;
        for (int i = 0; i < 20; ++i) {
            const auto p0 = Clock::now();
            auto r = tunnel_resilience::reconcile_shared(app.db, tunnels, false, never);
            running.push_back(ms(Clock::now() - p0));
            benchmark::DoNotOptimize(r);
        }
        state.SetIterationTime(median(running) / 1000.0);
        state.counters["running_pass_ms_median"] = median(running);
        state.counters["start_all_ms"] = start_all_ms;
        state.counters["single_start_ms_median"] = median(singles);
        state.counters["start_all_vs_25_singles"] = start_all_ms / (25 * median(singles));
        state.counters["rss_kib_per_tunnel"] = double(after_kib - before_kib) / 100.0;
    }
    tunnels.shutdown();
}
BENCHMARK(BM_Reconcile100)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
