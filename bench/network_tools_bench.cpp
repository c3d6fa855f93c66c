// The network tools beside the programs they stand for, in the same run, taking turns:
// - the local port scan of 1,024 ports of 127.0.0.1 (three of them listening) against
//   `nmap -sT -n -Pn -p <list>`, and again for a host in a network namespace (a veth pair away);
//   counters: both medians, ratio_median (ours / nmap), same_open_set (1 when every run found
//   nmap's set) and the process's peak resident growth over the scans;
// - the server scan of the same ports over a loopback sshd against the same script piped to a
//   bare `ssh ... /bin/sh -s`, with `ssh ... nmap -sT` beside it;
// - ping (count 1) and traceroute of 127.0.0.1 through run_local against the program started
//   directly;
// - tcp_probe of a listening port against one bare non-blocking connect;
// - the server end of the tunnel test (its script over our launcher and its reader) against a
//   bare `ssh ... bash -c 'exec 3<>/dev/tcp/...'`.
// Medians of at least five iterations; added_ms_median is ours minus theirs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "inventory/host_identity/known_hosts.hpp"
#include "models/server.hpp"
#include "network/commands/tool_commands.hpp"
#include "network/network_tools.hpp"
#include "network/tools.hpp"
#include "os/process_group.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/remote_run.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "tunnels/check.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct Listening {
    int fd = -1;
    std::uint16_t port = 0;
    Listening() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1024);
        // Non-blocking, so that draining its queue stops when the queue is empty.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
};

struct World {
    test::TempDir home;
    test::ScopedEnv env;
    std::unique_ptr<test::Sshd> sshd;
    models::Server server;
    std::vector<Listening> listening{3};
    std::vector<std::uint16_t> ports;  // 1,024, sorted, the three listeners among them
    std::vector<std::uint16_t> open;

    World() {
        env.set("HOME", home.path().string());
        std::set<std::uint16_t> chosen;
        for (auto& l : listening) {
            chosen.insert(l.port);
            open.push_back(l.port);
        }
        std::sort(open.begin(), open.end());
        for (std::uint16_t p = 20000; chosen.size() < 1024; ++p)
            chosen.insert(p);
        ports.assign(chosen.begin(), chosen.end());
        // A HOME of its own, so that no shell start-up file of this machine's account runs.
        sshd = std::make_unique<test::Sshd>(
            test::SshdOptions{.extra_config = {"SetEnv HOME=" + home.path().string()}});
        (void)host_identity::init(home / "known_hosts");
        test::write_file(home / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd->port()) + " " +
                             test::read_file(sshd->dir() / "hostkey.pub"),
                         0600);
        ssh_manager::testing::set_askpass_executable("/bin/false");
        server.id = "bench";
        server.name = "bench";
        server.host = "127.0.0.1";
        server.port = sshd->port();
        server.username = sshd->user();
        server.private_key_path = sshd->user_key().string();
    }

    std::vector<std::string> bare_ssh(const std::string& command) const {
        auto argv = sshd->ssh_args();
        argv.insert(argv.end(), {"-o", "BatchMode=yes", "-T", sshd->destination(), command});
        return argv;
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

std::string port_list(const std::vector<std::uint16_t>& ports) {
    std::string out;
    for (auto p : ports)
        out += (out.empty() ? "" : ",") + std::to_string(p);
    return out;
}

std::vector<std::uint16_t> nmap_open(const std::string& out) {
    std::vector<std::uint16_t> open;
    std::size_t at = 0;
    while ((at = out.find("/open/tcp", at)) != std::string::npos) {
        std::size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1])))
            --start;
        open.push_back(static_cast<std::uint16_t>(std::stoi(out.substr(start, at - start))));
        at += 9;
    }
    std::sort(open.begin(), open.end());
    return open;
}

void scan_against_nmap(benchmark::State& state, const std::string& host,
                       const std::vector<std::uint16_t>& ports,
                       const std::vector<std::uint16_t>& expected) {
    const std::vector<std::string> nmap = {"/usr/bin/nmap",  "-sT", "-n", "-Pn", "-oG", "-", "-p",
                                           port_list(ports), host};
    std::vector<double> ours, theirs, ratios;
    bool same = true;
    const long rss_before = peak_rss_kib();
    int turn = 0;
    for (auto _ : state) {
        double o = 0, t = 0;
        for (int k = 0; k < 2; ++k) {
            const auto start = Clock::now();
            if ((k + turn) % 2 == 0) {
                auto r = commands::network::scan_local(host, ports, child_cancel::make_flag());
                o = ms_since(start);
                if (!r || r->open != expected) same = false;
            } else {
                const auto r = test::run_process(nmap);
                t = ms_since(start);
                if (r.exit_code != 0 || nmap_open(r.out) != expected) same = false;
            }
        }
        turn ^= 1;
        ours.push_back(o);
        theirs.push_back(t);
        ratios.push_back(o / t);
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["nmap_ms_median"] = median(theirs);
    state.counters["ratio_median"] = median(ratios);
    state.counters["same_open_set"] = same ? 1 : 0;
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - rss_before);
}

void BM_ScanLocal1024Loopback(benchmark::State& state) {
    auto& w = world();
    scan_against_nmap(state, "127.0.0.1", w.ports, w.open);
}
BENCHMARK(BM_ScanLocal1024Loopback)->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_ScanLocal1024NetNs(benchmark::State& state) {
    test::NetNs ns;
    const std::vector<std::uint16_t> open = {20001, 20500, 21000};
    ns.start({"/usr/bin/python3", "-c",
              "import socket,time\nss=[]\nfor p in (20001,20500,21000):\n s=socket.socket();"
              "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('0.0.0.0',p));"
              "s.listen(1024);ss.append(s)\ntime.sleep(3600)\n"});
    for (auto p : open)
        if (!test::wait_for_port(ns.inside_address(), p, 10000)) {
            state.SkipWithError("the namespace's listeners did not start");
            return;
        }
    std::vector<std::uint16_t> ports;
    for (std::uint16_t p = 20000; p < 21024; ++p)
        ports.push_back(p);
    scan_against_nmap(state, ns.inside_address(), ports, open);
}
BENCHMARK(BM_ScanLocal1024NetNs)->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_ScanFromServer1024(benchmark::State& state) {
    auto& w = world();
    const auto markers = service_inventory::Markers::fresh();
    const std::string script = network_tools::scan_script(markers, "127.0.0.1", w.ports);
    const auto bare = w.bare_ssh("/bin/sh -s");
    const auto nmap_over_ssh =
        w.bare_ssh("nmap -sT -n -Pn -oG - -p " + port_list(w.ports) + " 127.0.0.1");
    std::vector<double> ours, theirs, nmaps, paired;
    bool same = true, nmap_same = true, bare_ok = true;
    int turn = 0;
    for (auto _ : state) {
        double o = 0, t = 0;
        for (int k = 0; k < 3; ++k) {
            const int which = (k + turn) % 3;
            const auto start = Clock::now();
            if (which == 0) {
                auto ran = ssh_manager::run_script_cancellable(
                    w.server, script, child_cancel::make_flag(), std::chrono::seconds(90));
                auto reading = ran ? network_tools::parse_scan(std::move(*ran).output(), markers)
                                   : std::unexpected(DomainError::remote("ssh failed"));
                o = ms_since(start);
                if (!reading || reading->open != w.open) same = false;
            } else if (which == 1) {
                const auto r = test::run_process(bare, {.stdin_data = script});
                t = ms_since(start);
                if (r.exit_code != 0) bare_ok = false;
            } else {
                const auto r = test::run_process(nmap_over_ssh);
                nmaps.push_back(ms_since(start));
                if (nmap_open(r.out) != w.open) nmap_same = false;
            }
        }
        turn = (turn + 1) % 3;
        ours.push_back(o);
        theirs.push_back(t);
        paired.push_back(o - t);
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["bare_ssh_ms_median"] = median(theirs);
    state.counters["ssh_nmap_ms_median"] = median(nmaps);
    state.counters["added_ms_median"] = median(ours) - median(theirs);
    state.counters["added_paired_ms_median"] = median(paired);
    state.counters["same_open_set"] = same ? 1 : 0;
    state.counters["nmap_same_open_set"] = nmap_same ? 1 : 0;
    state.counters["bare_ok"] = bare_ok ? 1 : 0;
}
BENCHMARK(BM_ScanFromServer1024)->Iterations(15)->Unit(benchmark::kMillisecond);

// A local tool through run_local against the same program started and waited for directly.
void local_against_direct(benchmark::State& state, const network_tools::Candidate& candidate,
                          std::chrono::seconds limit) {
    std::vector<std::string> argv{"/usr/bin/" + candidate.program};
    if (candidate.program == "traceroute") argv[0] = "/usr/sbin/traceroute";
    argv.insert(argv.end(), candidate.args.begin(), candidate.args.end());
    std::vector<double> ours, theirs, paired;
    int turn = 0;
    for (auto _ : state) {
        double o = 0, t = 0;
        for (int k = 0; k < 2; ++k) {
            const auto start = Clock::now();
            if ((k + turn) % 2 == 0) {
                auto r =
                    commands::network::run_local({candidate}, child_cancel::make_flag(), limit);
                o = ms_since(start);
                if (!r || r->exit_code != 0) state.SkipWithError("our run failed");
            } else {
                const auto r = test::run_process(argv);
                t = ms_since(start);
                if (r.exit_code != 0) state.SkipWithError("the direct run failed");
            }
        }
        turn ^= 1;
        ours.push_back(o);
        theirs.push_back(t);
        paired.push_back(o - t);
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["direct_ms_median"] = median(theirs);
    state.counters["added_ms_median"] = median(ours) - median(theirs);
    state.counters["added_paired_ms_median"] = median(paired);
}

void BM_PingCount1(benchmark::State& state) {
    local_against_direct(state, network_tools::ping_argv("127.0.0.1", 1, 1),
                         std::chrono::seconds(22));
}
BENCHMARK(BM_PingCount1)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_Traceroute(benchmark::State& state) {
    local_against_direct(state, network_tools::traceroute_argvs("127.0.0.1").front(),
                         std::chrono::seconds(120));
}
BENCHMARK(BM_Traceroute)->Iterations(15)->Unit(benchmark::kMillisecond);

bool bare_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        ok = ::poll(&p, 1, 4000) == 1 &&
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
    return ok;
}

void BM_TcpProbe(benchmark::State& state) {
    // A listener of its own, so that the accept queues of the scans' listeners do not fill.
    Listening l;
    std::vector<double> ours, theirs;
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const auto start = Clock::now();
            if ((k + turn) % 2 == 0) {
                auto r = commands::network::tcp_probe("127.0.0.1", l.port);
                ours.push_back(ms_since(start));
                if (!r || !r->reachable) state.SkipWithError("the probe failed");
            } else {
                const bool ok = bare_connect(l.port);
                theirs.push_back(ms_since(start));
                if (!ok) state.SkipWithError("the bare connect failed");
            }
        }
        turn ^= 1;
        // Drain what the two connections queued.
        for (int c; (c = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
            ::close(c);
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["bare_connect_ms_median"] = median(theirs);
    state.counters["added_ms_median"] = median(ours) - median(theirs);
}
BENCHMARK(BM_TcpProbe)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_TunnelTestServerEnd(benchmark::State& state) {
    auto& w = world();
    const std::uint16_t port = w.listening[0].port;
    const tunnel_check::Probe probe{"127.0.0.1", port, tunnel_check::Side::server};
    const auto bare =
        w.bare_ssh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "'");
    std::vector<double> ours, theirs, paired;
    int turn = 0;
    for (auto _ : state) {
        double o = 0, t = 0;
        for (int k = 0; k < 2; ++k) {
            const auto start = Clock::now();
            if ((k + turn) % 2 == 0) {
                auto run = ssh_manager::run_remote_with(
                    w.server, w.server.route, ssh_manager::RunMode::script,
                    tunnel_check::server_script(probe.host, probe.port), child_cancel::make_flag(),
                    std::chrono::seconds(30));
                const bool ok =
                    run && tunnel_check::read_server_run(probe, run->stdout_text, run->stderr_text,
                                                         run->interrupted)
                                   .state == tunnel_check::State::ok;
                o = ms_since(start);
                if (!ok) state.SkipWithError("our server end failed");
            } else {
                const auto r = test::run_process(bare);
                t = ms_since(start);
                if (r.exit_code != 0) state.SkipWithError("the bare ssh failed");
            }
        }
        turn ^= 1;
        ours.push_back(o);
        theirs.push_back(t);
        paired.push_back(o - t);
        for (int c; (c = ::accept4(w.listening[0].fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
            ::close(c);
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["bare_ssh_ms_median"] = median(theirs);
    state.counters["added_ms_median"] = median(ours) - median(theirs);
    state.counters["added_paired_ms_median"] = median(paired);
}
BENCHMARK(BM_TunnelTestServerEnd)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
