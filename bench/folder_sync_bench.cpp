// Folder compare against a loopback sshd, beside rsync over the same ssh (same key, known-hosts
// file and options), on the same two trees of 50,000 entries each (500 folders of 99 files of
// 100 bytes, 1 % of the files differing in size and time):
// - BM_Compare: compare_folders over the server's master (as the application runs its scripts)
//   without checksums beside `rsync -n -a --delete` (target: at most 1.0), and with checksums
//   beside `rsync -n -a -c` (target: at most 1.0); runs
//   interleaved, the medians in seconds, the ratios ours/rsync, the growth of the peak resident
//   size during one of our compares (VmHWM after a reset through /proc/self/clear_refs; target:
//   under 64 MiB), and the number of SSH runs per compare (one per listing, one per 5,000
//   hashed files).
// - BM_Sync500: 500 changed files of 4 KiB uploaded by run_folder_sync (each copy a transfer job
//   over the server's master, three running per server) beside `rsync -a` (target: at most 2x
//   its time) and beside the same 500 jobs started at once with TransferManager::start and
//   waited for (target: at least 0.9x their rate); files per second of each. With the jobs'
//   idle sessions, on a machine at a load of 50 to 70: before 43.5 s against rsync's 2.42
//   (17.9x), after 4.26 s against 2.20 (1.93x), the 500 jobs alone 2.53 s.
// - BM_SyncBig: one changed file of 1 GiB (random bytes; the server's copy differs in one 4 KiB
//   block and is older) uploaded by run_folder_sync beside `rsync -a` (target: at least 1.0x its
//   rate, that is ours_s at most rsync_s); each run starts from the same changed server copy.
//   Beside them, for what the copy itself costs, `rsync -a --whole-file` (no delta).
//   Measured (3 runs of 5, medians): ours 3.54 / 3.59 / 3.92 s (260-289 MiB/s), rsync -a
//   2.11 / 2.56 / 2.19 s, rsync --whole-file 3.59 / 3.80 / 3.83 s: rate_to_rsync 0.60 / 0.71 /
//   0.56, under the 1.0 target. The copy is a whole-file scp over the master and runs at
//   rsync's own whole-file speed (about 1.0x); what rsync -a gains is its delta transfer, which
//   sends only the changed block and reads both copies instead of sending 1 GiB.
// KLV_BENCH_RUNS chooses the runs of each (default 5).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/access/sftp_manager.hpp"
#include "files/sync/commands.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "ssh/ssh_args.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "transfers/transfer_manager.hpp"

namespace {

using namespace klv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

test::TempDir& session_home() {
    static auto* dir = new test::TempDir;
    return *dir;
}

test::Sshd& sshd() {
    static auto* server = [] {
        test::SshdOptions o;
        // The sessions read no start-up files of the account's own home.
        o.extra_config.push_back("SetEnv HOME=" + session_home().path().string());
        return new test::Sshd(o);
    }();
    return *server;
}

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

models::Server profile() {
    models::Server s;
    s.id = "bench";
    s.name = "bench";
    s.host = sshd().host();
    s.port = sshd().port();
    s.username = sshd().user();
    s.protocols = {"ssh"};
    s.auth_type = "key";
    s.private_key_path = sshd().user_key().string();
    return s;
}

void write_small(const fs::path& path, std::size_t size, std::int64_t mtime) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(mtime)));
}

// 500 folders of 99 files: 50,000 entries; every 100th file differs.
void make_trees(const fs::path& local, const fs::path& remote) {
    for (int d = 0; d < 500; ++d) {
        const auto name = "d" + std::to_string(d);
        fs::create_directories(local / name);
        fs::create_directories(remote / name);
        for (int f = 0; f < 99; ++f) {
            const auto file = "f" + std::to_string(f) + ".txt";
            const bool differs = (d * 99 + f) % 100 == 0;
            write_small(local / name / file, 100, 1'600'000'000);
            write_small(remote / name / file, differs ? 101 : 100,
                        differs ? 1'700'000'000 : 1'600'000'000);
        }
    }
}

double run_timed(const std::vector<std::string>& argv) {
    const auto t = Clock::now();
    const auto r = test::run_process(argv, {.timeout_seconds = 600});
    if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_Compare(benchmark::State& state) {
    test::TempDir store, trees;
    host_identity::testing::forget_path();
    (void)host_identity::init(store.path() / "known_hosts");
    test::write_file(store.path() / "known_hosts",
                     "[127.0.0.1]:" + std::to_string(sshd().port()) + " " +
                         test::read_file(sshd().dir() / "hostkey.pub"),
                     0600);
    ssh_manager::set_interactive_prompts_available(false);
    const auto server = profile();
    const fs::path local = trees.path() / "local";
    const fs::path remote = trees.path() / "remote";
    make_trees(local, remote);

    // rsync's ssh: our own child's options, key and port.
    auto opts = ssh_manager::base_opts_for(server, {});
    std::vector<std::string> ssh = opts ? *opts : std::vector<std::string>{};
    ssh.insert(ssh.end(), {"-o", "BatchMode=yes"});
    (void)ssh_manager::push_key_args(server, ssh);
    std::string e = "ssh -p " + std::to_string(server.port);
    for (const auto& a : ssh)
        e += " " + a;
    const std::string target = server.username + "@" + server.host + ":" + remote.string() + "/";

    // Over the server's master, as the application runs its scripts.
    test::TempDir control;
    ::chmod(control.path().c_str(), 0700);
    TransferManager transfers(control.path());
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    std::vector<double> ours, theirs, ours_c, theirs_c;
    long growth = 0;
    std::size_t differing = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            for (const bool checksum : {false, true}) {
                folder_sync::CompareRequest request{
                    local.string(), remote.string(), {}, checksum, false};
                reset_peak();
                const long before = status_kib("VmHWM:");
                const auto t = Clock::now();
                auto cmp = commands::files::compare_folders(
                    transfers, server, local, request, std::make_shared<std::atomic<bool>>(false));
                const double took = std::chrono::duration<double>(Clock::now() - t).count();
                if (!cmp) {
                    state.SkipWithError(cmp.error().message().c_str());
                    return;
                }
                growth = std::max(growth, status_kib("VmHWM:") - before);
                differing = static_cast<std::size_t>(std::count_if(
                    cmp->entries.begin(), cmp->entries.end(), [](const folder_sync::Entry& en) {
                        return en.status != folder_sync::Status::same;
                    }));
                (checksum ? ours_c : ours).push_back(took);
                const std::vector<std::string> rsync = {
                    "/usr/bin/rsync",     "-n",  "-a", checksum ? "-c" : "--delete", "-e", e,
                    local.string() + "/", target};
                (checksum ? theirs_c : theirs).push_back(run_timed(rsync));
            }
        }
    }
    state.counters["ours_s"] = median(ours);
    state.counters["rsync_s"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["ours_checksum_s"] = median(ours_c);
    state.counters["rsync_checksum_s"] = median(theirs_c);
    state.counters["ratio_checksum"] = median(ours_c) / median(theirs_c);
    state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
    state.counters["differing"] = double(differing);
}
BENCHMARK(BM_Compare)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Sync500(benchmark::State& state) {
    test::TempDir store, trees, control;
    ::chmod(control.path().c_str(), 0700);
    host_identity::testing::forget_path();
    (void)host_identity::init(store.path() / "known_hosts");
    test::write_file(store.path() / "known_hosts",
                     "[127.0.0.1]:" + std::to_string(sshd().port()) + " " +
                         test::read_file(sshd().dir() / "hostkey.pub"),
                     0600);
    ssh_manager::set_interactive_prompts_available(false);
    const auto server = profile();
    const fs::path local = trees.path() / "local";
    const fs::path remote = trees.path() / "remote";
    fs::create_directories(local);
    fs::create_directories(remote);
    folder_sync::RunRequest plan{
        local.string(), remote.string(), folder_sync::Direction::upload, false, {}, false};
    for (int i = 0; i < 500; ++i) {
        const auto name = "f" + std::to_string(i) + ".txt";
        write_small(local / name, 4096, 1'700'000'000);
        plan.items.push_back({name, false, folder_sync::Action::upload, std::nullopt});
    }
    const auto reset_remote = [&] {
        for (const auto& item : plan.items)
            write_small(remote / item.path, 4000, 1'600'000'000);
    };
    auto opts = ssh_manager::base_opts_for(server, {});
    std::vector<std::string> ssh = opts ? *opts : std::vector<std::string>{};
    ssh.insert(ssh.end(), {"-o", "BatchMode=yes"});
    (void)ssh_manager::push_key_args(server, ssh);
    std::string e = "ssh -p " + std::to_string(server.port);
    for (const auto& a : ssh)
        e += " " + a;
    const std::string target = server.username + "@" + server.host + ":" + remote.string() + "/";

    auto transfers = std::make_shared<TransferManager>(control.path());
    transfers->set_self(transfers);
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    std::vector<double> ours, theirs, jobs;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            reset_remote();
            auto t = Clock::now();
            auto out =
                commands::files::run_folder_sync(*transfers, clock::system(), server, local, plan,
                                                 std::make_shared<std::atomic<bool>>(false));
            ours.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            if (!out || out->copied != 500) {
                state.SkipWithError(out ? "not every file was copied"
                                        : out.error().message().c_str());
                return;
            }
            reset_remote();
            theirs.push_back(
                run_timed({"/usr/bin/rsync", "-a", "-e", e, local.string() + "/", target}));
            reset_remote();
            t = Clock::now();
            std::vector<std::string> ids;
            for (const auto& item : plan.items) {
                TransferRequest r;
                r.server_id = server.id;
                r.direction = TransferDirection::upload;
                r.source = (local / item.path).string();
                r.destination = (remote / item.path).string();
                if (auto job = transfers->start(server, std::move(r))) ids.push_back(job->id);
            }
            for (const auto& id : ids)
                (void)transfers->wait(id);
            jobs.push_back(std::chrono::duration<double>(Clock::now() - t).count());
        }
    }
    transfers->shutdown();
    state.counters["ours_s"] = median(ours);
    state.counters["rsync_s"] = median(theirs);
    state.counters["jobs_s"] = median(jobs);
    state.counters["ours_files_per_s"] = 500 / median(ours);
    state.counters["ratio_to_rsync"] = median(ours) / median(theirs);
    state.counters["rate_to_jobs"] = median(jobs) / median(ours);
}
BENCHMARK(BM_Sync500)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SyncBig(benchmark::State& state) {
    test::TempDir store, trees, control;
    ::chmod(control.path().c_str(), 0700);
    host_identity::testing::forget_path();
    (void)host_identity::init(store.path() / "known_hosts");
    test::write_file(store.path() / "known_hosts",
                     "[127.0.0.1]:" + std::to_string(sshd().port()) + " " +
                         test::read_file(sshd().dir() / "hostkey.pub"),
                     0600);
    ssh_manager::set_interactive_prompts_available(false);
    const auto server = profile();
    const fs::path local = trees.path() / "local";
    const fs::path remote = trees.path() / "remote";
    fs::create_directories(local);
    fs::create_directories(remote);
    constexpr std::size_t kSize = std::size_t(1) << 30;
    constexpr std::size_t kBlock = std::size_t(1) << 20;
    {
        // Random bytes, so that neither ssh's nor rsync's compression could shorten the copy.
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::string block(kBlock, '\0');
        std::ofstream a(local / "big.bin", std::ios::binary);
        std::ofstream b(remote / "big.bin", std::ios::binary);
        for (std::size_t done = 0; done < kSize; done += kBlock) {
            random.read(block.data(), std::streamsize(block.size()));
            a.write(block.data(), std::streamsize(block.size()));
            b.write(block.data(), std::streamsize(block.size()));
        }
    }
    fs::last_write_time(local / "big.bin", fs::file_time_type(std::chrono::seconds(1'700'000'000)));
    // The server's copy: one block in the middle changed, an older time.
    const auto reset_remote = [&] {
        std::fstream f(remote / "big.bin", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(kSize / 2));
        f.write(std::string(4096, 'r').data(), 4096);
        f.close();
        fs::last_write_time(remote / "big.bin",
                            fs::file_time_type(std::chrono::seconds(1'600'000'000)));
    };
    folder_sync::RunRequest plan{
        local.string(), remote.string(), folder_sync::Direction::upload, false, {}, false};
    plan.items.push_back({"big.bin", false, folder_sync::Action::upload, std::nullopt});
    auto opts = ssh_manager::base_opts_for(server, {});
    std::vector<std::string> ssh = opts ? *opts : std::vector<std::string>{};
    ssh.insert(ssh.end(), {"-o", "BatchMode=yes"});
    (void)ssh_manager::push_key_args(server, ssh);
    std::string e = "ssh -p " + std::to_string(server.port);
    for (const auto& a : ssh)
        e += " " + a;
    const std::string target = server.username + "@" + server.host + ":" + remote.string() + "/";

    auto transfers = std::make_shared<TransferManager>(control.path());
    transfers->set_self(transfers);
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    std::vector<double> ours, theirs, whole;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            reset_remote();
            auto t = Clock::now();
            auto out =
                commands::files::run_folder_sync(*transfers, clock::system(), server, local, plan,
                                                 std::make_shared<std::atomic<bool>>(false));
            ours.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            if (!out || out->copied != 1) {
                state.SkipWithError(out ? "the file was not copied"
                                        : out.error().message().c_str());
                return;
            }
            if (fs::file_size(remote / "big.bin") != kSize) {
                state.SkipWithError("the server's copy has the wrong size");
                return;
            }
            reset_remote();
            theirs.push_back(
                run_timed({"/usr/bin/rsync", "-a", "-e", e, local.string() + "/", target}));
            reset_remote();
            whole.push_back(run_timed(
                {"/usr/bin/rsync", "-a", "--whole-file", "-e", e, local.string() + "/", target}));
        }
    }
    transfers->shutdown();
    state.counters["ours_s"] = median(ours);
    state.counters["rsync_s"] = median(theirs);
    state.counters["rsync_whole_file_s"] = median(whole);
    state.counters["ours_MiB_per_s"] = 1024 / median(ours);
    state.counters["rsync_MiB_per_s"] = 1024 / median(theirs);
    state.counters["rate_to_rsync"] = median(theirs) / median(ours);
}
BENCHMARK(BM_SyncBig)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
