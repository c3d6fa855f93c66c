// The server inspections end to end against a loopback sshd: the network inspection, the process
// list, the services inventory (a fake systemctl listing 3,000 units under a private
// /run/systemd) and disk usage over a tree of 10,000 files. Each iteration runs, in turn, our
// launcher with the command's reader (without the command's database lookup and audit), the
// same script piped to a plain `ssh ... /bin/sh -s`, and the ssh command line our launcher
// builds, started directly. Counters: the median of each, added_ms_median (what ours adds to the
// plain run) and added_by_argv_ms_median (what the command line's options and remote guard add
// to it; the rest is the launcher's own). The three take turns, and added_paired_ms_median and
// added_by_argv_paired_ms_median are the medians of the differences within one iteration,
// steadier on a loaded machine than differences of medians. The plain run reads no ssh
// configuration (-F /dev/null) while ours reads the machine's: its GSSAPIAuthentication, SendEnv
// and HashKnownHosts cost nothing measurable against this sshd, which offers only public keys.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "inventory/host_identity/known_hosts.hpp"
#include "models/server.hpp"
#include "network/commands/disk_usage.hpp"
#include "network/commands/network_inspector.hpp"
#include "operations/hosts/process_explorer.hpp"
#include "operations/hosts/services.hpp"
#include "os/process_group.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/remote_run.hpp"
#include "ssh/ssh_args.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct World {
    test::TempDir home;
    test::TempDir fakes;
    test::TempDir tree;
    test::ScopedEnv env;
    std::unique_ptr<test::Sshd> sshd;
    models::Server server;

    World() {
        env.set("HOME", home.path().string());
        // A systemctl that lists 3,000 units and their files.
        std::string units, files;
        for (int i = 0; i < 3000; ++i) {
            units += "unit-" + std::to_string(i) + ".service loaded active running Unit " +
                     std::to_string(i) + "\n";
            files += "unit-" + std::to_string(i) + ".service enabled enabled\n";
        }
        test::write_file(fakes / "units", units);
        test::write_file(fakes / "files", files);
        test::write_file(fakes / "systemctl",
                         "#!/bin/sh\ncase \"$1\" in list-units) cat '" +
                             (fakes / "units").string() + "';; list-unit-files) cat '" +
                             (fakes / "files").string() + "';; esac\n",
                         0755);
        for (int d = 0; d < 100; ++d) {
            fs::create_directories(tree / std::to_string(d));
            for (int f = 0; f < 100; ++f)
                test::write_file(tree / std::to_string(d) / std::to_string(f), "x");
        }
        sshd = std::make_unique<test::Sshd>(test::SshdOptions{
            .extra_config = {"SetEnv HOME=" + home.path().string() +
                             " PATH=" + fakes.path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
            .namespace_setup = "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system"});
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
};

World& world() {
    static auto* w = new World();
    return *w;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median of the differences taken within each iteration.
double median_difference(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
        d.push_back(a[k] - b[k]);
    return median(std::move(d));
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs the ssh command line of our launcher directly: its input written and held open (the guard
// reads its end as the client gone) until ssh ends, both outputs drained.
bool run_same_argv(const ssh_manager::SshCommand& command) {
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    auto child = ssh_manager::spawn_piped(argv);
    if (!child) return false;
    auto out = ssh_manager::collect_reader(child->stdout_fd.release());
    auto err = ssh_manager::collect_reader(child->stderr_fd.release());
    if (!out || !err) return false;
    const std::string input = command.input.value_or("");
    for (std::size_t at = 0; at < input.size();) {
        const auto n = ::write(child->stdin_fd.get(), input.data() + at, input.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    auto status = child->child.wait();
    child->stdin_fd.reset();
    return status && out->wait() && err->wait() && status->exit_code == 0;
}

template <class Parse>
void compare(benchmark::State& state, const std::string& script, Parse parse) {
    auto& w = world();
    auto bare = w.sshd->ssh_args();
    bare.insert(bare.end(), {"-o", "BatchMode=yes", "-T", w.sshd->destination(), "/bin/sh -s"});
    std::vector<double> ours, theirs, same_argv;
    const auto cancel = child_cancel::make_flag();
    // The three take turns in a rotating order, so that each difference is also taken within one
    // iteration, where the load of a shared machine shifts all three alike.
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int which = (k + turn) % 3;
            auto t = Clock::now();
            if (which == 0) {
                auto ran = ssh_manager::run_script_cancellable(w.server, script, cancel,
                                                               std::chrono::seconds(150));
                if (!ran || !parse(*ran)) {
                    state.SkipWithError("the run or its reading failed");
                    return;
                }
                ours.push_back(ms_since(t));
            } else if (which == 1) {
                const auto r = test::run_process(bare, {.stdin_data = script});
                if (r.exit_code != 0) {
                    state.SkipWithError("the bare run failed");
                    return;
                }
                theirs.push_back(ms_since(t));
            } else {
                auto command = ssh_manager::exec_argv_with(
                    w.server, w.server.route, ssh_manager::RunMode::script, script, false);
                t = Clock::now();
                if (!command || !run_same_argv(*command)) {
                    state.SkipWithError("the run of our command line failed");
                    return;
                }
                same_argv.push_back(ms_since(t));
            }
        }
        turn = (turn + 1) % 3;
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["bare_ms_median"] = median(theirs);
    state.counters["same_argv_ms_median"] = median(same_argv);
    state.counters["added_ms_median"] = median(ours) - median(theirs);
    state.counters["added_by_argv_ms_median"] = median(same_argv) - median(theirs);
    state.counters["added_paired_ms_median"] = median_difference(ours, theirs);
    state.counters["added_by_argv_paired_ms_median"] = median_difference(same_argv, theirs);
}

// The markers of every run here: the readers need the token their script was made with.
const auto kMarkers = service_inventory::Markers::fresh();

void BM_NetworkInspect(benchmark::State& state) {
    compare(state, network_inspector::script(kMarkers), [](const ssh_manager::RemoteRun& r) {
        return network_inspector::parse(r, kMarkers, 0).has_value();
    });
}
BENCHMARK(BM_NetworkInspect)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ProcessList(benchmark::State& state) {
    compare(state, process_explorer::list_script(kMarkers), [](const ssh_manager::RemoteRun& r) {
        return process_explorer::parse_list(r, kMarkers, 0).has_value();
    });
}
BENCHMARK(BM_ProcessList)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ServicesInventory3000(benchmark::State& state) {
    compare(state, service_inventory::inventory_script(kMarkers),
            [](const ssh_manager::RemoteRun& r) {
                auto inv = service_inventory::parse_inventory(r, kMarkers, 0);
                return inv && inv->units.size() == 3000;
            });
}
BENCHMARK(BM_ServicesInventory3000)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_DiskUsage10000Files(benchmark::State& state) {
    const std::string path = world().tree.path().string();
    compare(state, disk_usage::script(kMarkers, path, false), [&](const ssh_manager::RemoteRun& r) {
        auto usage = disk_usage::parse(r, kMarkers, path, 0);
        return usage && usage->entries.size() == 50;
    });
}
BENCHMARK(BM_DiskUsage10000Files)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
