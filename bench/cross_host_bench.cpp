// The cross-host collection of ten servers beside parallel-ssh, in the same run, taking turns:
// ten loopback sshd instances, each showing a real journal file (written by
// systemd-journal-remote, put in place in the server's mount namespace) and finding a docker that
// replays container events; cross_host_collect over a real AppState on a SQLite file, beside
// `parallel-ssh -p 10 -I` feeding the same script (cross_host::script) to `/bin/sh -s` on the same
// ten servers with the same key and options. Counters: both medians and their ratio (target:
// ours at most 1.05 times parallel-ssh's), and the growth of the live heap during a collection
// (target: under 16 MiB). Medians of at least five iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "live_heap.hpp"
#include "measure.hpp"
#include "operations/incidents/commands/incident_commands.hpp"
#include "operations/incidents/cross_host.hpp"
#include "operations/incidents/server_records.hpp"
#include "ssh/askpass_env.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;
namespace records = test::server_records;

constexpr int kServers = 10;

struct World {
    test::TempDir home;
    test::TempDir journal_dir;
    test::TempDir fakes;
    test::ScopedEnv env;
    std::vector<std::unique_ptr<test::Sshd>> sshds;
    std::shared_ptr<AppState> state;
    std::vector<std::string> ids;
    std::filesystem::path known_hosts;
    std::filesystem::path hosts_file;

    World() {
        env.set("HOME", home.path().string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CONFIG_HOME", (home / "config").string());
        std::filesystem::create_directories(home / ".ssh");
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const auto journal = records::make_journal(journal_dir.path(), now, "bench");
        test::write_file(fakes / "docker", "#!/bin/sh\n" + records::docker_events_action() + "\n",
                         0755);
        std::string known;
        std::ofstream hosts(home / "hosts");
        for (int i = 0; i < kServers; ++i) {
            sshds.push_back(std::make_unique<test::Sshd>(test::SshdOptions{
                .extra_config = {"SetEnv HOME=" + home.path().string() + " PATH=" +
                                 fakes.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                .namespace_setup = records::journal_mount(journal)}));
            const auto& s = *sshds.back();
            known += "[127.0.0.1]:" + std::to_string(s.port()) + " " +
                     test::read_file(s.dir() / "hostkey.pub");
            hosts << s.user() << "@127.0.0.1:" << s.port() << "\n";
        }
        // Every server trusts the one key: the first server's.
        for (const auto& s : sshds)
            std::filesystem::copy_file(sshds.front()->user_key().string() + ".pub",
                                       s->dir() / "authorized_keys",
                                       std::filesystem::copy_options::overwrite_existing);
        hosts_file = home / "hosts";
        known_hosts = home / "known_hosts";
        test::write_file(known_hosts, known, 0600);
        host_identity::testing::forget_path();
        (void)host_identity::init(known_hosts);
        ssh_manager::testing::set_askpass_executable("/bin/false");
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                 return {};
             },
             .key_files = {}});
        auto connection = database::open(home / "db");
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), true);
        state->app_lock.status()->locked = false;
        auto db = state->db.lock();
        for (int i = 0; i < kServers; ++i) {
            const auto& s = *sshds[static_cast<std::size_t>(i)];
            ids.push_back("s" + std::to_string(i));
            auto st = db->prepare(
                "INSERT INTO servers (id, name, host, port, username, private_key_path, "
                "created_at, updated_at) VALUES (?1, ?1, '127.0.0.1', CAST(?2 AS INTEGER), ?3, ?4, "
                "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            if (!st || !st->bind(1, ids.back()) || !st->bind(2, std::to_string(s.port())) ||
                !st->bind(3, s.user()) || !st->bind(4, sshds.front()->user_key().string()) ||
                !st->run())
                std::abort();
        }
    }

    std::string pssh_options() const {
        return "-o BatchMode=yes -o UserKnownHostsFile=" + known_hosts.string() +
               " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -i " +
               sshds.front()->user_key().string();
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

std::string stamp(time::Clock::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kMillis, time::Offset::kZ);
}

void BM_TenServers(benchmark::State& state) {
    auto& w = world();
    std::vector<double> ours, theirs, heap;
    int n = 0;
    for (auto _ : state) {
        const auto now = time::Clock::now();
        const auto from = now - std::chrono::hours(1);
        for (int k = 0; k < 2; ++k) {
            const auto t = Clock::now();
            if ((k + n) % 2 == 0) {
                bench::PeakWatch peak;
                auto view = commands::incidents::cross_host_collect(*w.state, clock::system(),
                                                                    "bench-" + std::to_string(n),
                                                                    w.ids, stamp(from), stamp(now));
                const double took = ms_since(t);
                if (!view || view->hosts.size() != kServers || view->timeline.size() < 70) {
                    state.SkipWithError("the collection failed");
                    return;
                }
                for (const auto& h : view->hosts)
                    if (h.error || h.sources.at(0).events != 3) {
                        state.SkipWithError(("a host failed: " + h.server_id).c_str());
                        return;
                    }
                ours.push_back(took);
                heap.push_back(static_cast<double>(peak.growth()) / (1024.0 * 1024.0));
            } else {
                const std::string script = cross_host::script(from, now, time::Clock::now());
                const auto p =
                    test::run_process({"/usr/bin/parallel-ssh", "-p", "10", "-I", "-h",
                                       w.hosts_file.string(), "-x", w.pssh_options(), "/bin/sh -s"},
                                      {.stdin_data = script});
                if (p.exit_code != 0) {
                    state.SkipWithError(("parallel-ssh failed: " + p.out + p.err).c_str());
                    return;
                }
                theirs.push_back(ms_since(t));
            }
        }
        ++n;
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["pssh_ms_median"] = median(theirs);
    state.counters["ratio_pssh"] = median(ours) / std::max(1e-9, median(theirs));
    state.counters["heap_growth_mib_max"] = *std::max_element(heap.begin(), heap.end());
}
BENCHMARK(BM_TenServers)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
