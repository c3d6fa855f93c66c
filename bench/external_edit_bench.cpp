// External editing, with the real watcher thread on the real clock:
// - BM_FiftyWatchesPolled: 50 watched copies that do not change, polled for KLV_BENCH_SECONDS
//   (default 60); the process's CPU time over that span as a share of one core (target: at most
//   1%), beside the same look done by a shell loop (`stat` of the 50 copies, then `sleep 1`) over
//   the same span, whose children's CPU time is read the same way.
// - BM_SaveToServer: the time from a finished local save of a 64 KiB copy (written and closed)
//   to the loopback sshd (internal-sftp) holding its bytes, KLV_BENCH_RUNS times (default 5),
//   interleaved with OpenSSH's `sftp -b` put of the same bytes with the same key, known hosts and
//   options. The save waits for two polls that see the same stamp (one to two seconds, as the
//   save lands within a poll interval) and then the version check and the upload; counters are
//   medians in seconds and the ratio ours/theirs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "files/external/external_edit.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "loopback_peer.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/ssh_args.hpp"
#include "store/database.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "transfers/transfer_manager.hpp"

namespace {

using namespace klv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::env_number;
using bench::median;
double cpu_seconds(int who) {
    struct rusage u {};
    ::getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An unlocked AppState on a fresh database, every connection allowed.
std::shared_ptr<AppState> open_state(const fs::path& dir) {
    auto connection = database::open(dir);
    if (!connection) {
        std::fprintf(stderr, "database: %s\n", connection.error().display().c_str());
        std::abort();
    }
    auto state = std::make_shared<AppState>(std::move(*connection), true);
    state->app_lock.status()->locked = false;
    connect_server::install_connect_checks({
        .access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                     connect_server::GrantCapability) -> std::expected<void, DomainError> {
            return {};
        },
        .key_files = {},
    });
    return state;
}

void BM_FiftyWatchesPolled(benchmark::State& state) {
    test::TempDir dir;
    auto app = open_state(dir.path() / "db");
    auto transfers = std::make_shared<TransferManager>();
    auto edits = std::make_shared<ExternalEdits>(dir.path() / "external-edit");
    const remote_text::TextVersion base{5, 0, remote_text::sha256_hex("hello")};
    std::vector<std::string> copies;
    for (int i = 0; i < 50; ++i) {
        auto info = edits->add("srv", "/srv/file-" + std::to_string(i) + ".txt",
                               "file-" + std::to_string(i) + ".txt", "hello", base);
        if (!info) std::abort();
        copies.push_back(info->local_path);
    }
    const auto seconds = env_number("KLV_BENCH_SECONDS", 60);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        external_edit::ensure_poller(edits, app, transfers);
        const double before = cpu_seconds(RUSAGE_SELF);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        ours = cpu_seconds(RUSAGE_SELF) - before;

        std::string script =
            "i=0; while [ $i -lt " + std::to_string(seconds) + " ]; do stat -c '%s %Y' ";
        for (const auto& c : copies)
            script += "'" + c + "' ";
        script += ">/dev/null; sleep 1; i=$((i+1)); done";
        const double children = cpu_seconds(RUSAGE_CHILDREN);
        const auto r = test::run_process({"/bin/sh", "-c", script},
                                         {.timeout_seconds = int(seconds) * 2 + 30});
        if (r.exit_code != 0) std::fprintf(stderr, "the shell loop failed: %s\n", r.err.c_str());
        theirs = cpu_seconds(RUSAGE_CHILDREN) - children;
    }
    edits->clear();
    while (edits->running.load())
        std::this_thread::sleep_for(50ms);
    state.counters["seconds"] = double(seconds);
    state.counters["cpu_percent_of_one_core"] = 100.0 * ours / double(seconds);
    state.counters["shell_loop_cpu_percent"] = 100.0 * theirs / double(seconds);
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_FiftyWatchesPolled)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SaveToServer(benchmark::State& state) {
    test::SshdOptions options;
    options.sftp_subsystem = "internal-sftp";
    test::Sshd sshd(options);
    test::TempDir store, work, control, data;
    bench::trust_peers(store.path(), {&sshd});
    auto app = open_state(data.path() / "db");
    {
        auto db = app->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, private_key_path, created_at, "
            "updated_at) VALUES ('srv', 'srv', ?1, CAST(?2 AS INTEGER), ?3, ?4, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        if (!st) std::abort();
        (void)st->bind(1, sshd.host());
        (void)st->bind(2, std::to_string(sshd.port()));
        (void)st->bind(3, sshd.user());
        (void)st->bind(4, sshd.user_key().string());
        (void)st->run();
    }
    fs::permissions(control.path(), fs::perms::owner_all, fs::perm_options::replace);
    auto transfers = std::make_shared<TransferManager>(control.path());
    transfers->set_self(transfers);
    auto edits = std::make_shared<ExternalEdits>(data.path() / "external-edit");
    const fs::path remote = work.path() / "watched.bin";
    test::write_file(remote, "first\n");

    auto server = connect_server::connect_server(*app, "srv", {"protocols.sftp"},
                                                 connect_server::GrantCapability::files);
    if (!server) std::abort();
    auto fetched = commands::files::fetch_for_edit(*app, *transfers, *server, remote.string());
    if (!fetched) {
        std::fprintf(stderr, "fetch: %s\n", fetched.error().message().c_str());
        std::abort();
    }
    auto info = edits->add("srv", remote.string(), "watched.bin", fetched->bytes, fetched->version);
    if (!info) std::abort();
    const fs::path copy = info->local_path;
    external_edit::ensure_poller(edits, app, transfers);

    const auto opts = bench::openssh_options(*server);
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    std::mt19937_64 gen(7);
    std::vector<double> ours, theirs;
    for (auto _ : state)
        for (int i = 0; i < runs; ++i) {
            std::string bytes(64 * 1024, '\0');
            for (auto& c : bytes)
                c = char('a' + gen() % 26);
            // A finished save: written and closed in one go, as an editor's write ends.
            {
                std::ofstream out(copy, std::ios::binary | std::ios::trunc);
                out << bytes;
            }
            const auto t = Clock::now();
            const auto deadline = t + 60s;
            while (read_all(remote) != bytes && Clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            ours.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            while (edits->list()[0].status.kind != "watching" && Clock::now() < deadline)
                std::this_thread::sleep_for(2ms);

            test::write_file(work.path() / "put.bin", bytes);
            test::write_file(work.path() / "batch",
                             "put " + (work.path() / "put.bin").string() + " " +
                                 (work.path() / "sftp-put.bin").string() + "\n");
            std::vector<std::string> argv{"/usr/bin/sftp",
                                          "-q",
                                          "-b",
                                          (work.path() / "batch").string(),
                                          "-P",
                                          std::to_string(sshd.port())};
            argv.insert(argv.end(), opts.begin(), opts.end());
            argv.push_back(server->username + "@" + server->host);
            const auto s = Clock::now();
            const auto r = test::run_process(argv, {.timeout_seconds = 120});
            theirs.push_back(std::chrono::duration<double>(Clock::now() - s).count());
            if (r.exit_code != 0) std::fprintf(stderr, "sftp failed: %s\n", r.err.c_str());
        }
    edits->clear();
    while (edits->running.load())
        std::this_thread::sleep_for(50ms);
    transfers->shutdown();
    state.counters["save_to_server_s"] = median(ours);
    state.counters["sftp_put_s"] = median(theirs);
    state.counters["ratio"] = median(theirs) > 0 ? median(ours) / median(theirs) : 0;
    state.counters["runs"] = double(ours.size());
}
BENCHMARK(BM_SaveToServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
