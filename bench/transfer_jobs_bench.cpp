// Transfer jobs:
// - BM_JobEachWay: a file (KLV_BENCH_MIB, default 1024) uploaded and downloaded as a job (start,
//   launch, worker, wait) over the warm master the manager keeps, against a loopback sshd with
//   internal-sftp, interleaved with OpenSSH's `sftp -b` put/get with the same key, known hosts
//   and options (target: at most 1.0); the same with the SHA-256 check beside `sftp` followed by
//   a remote and a local `sha256sum` one after the other (target: at most 1.0); and as an scp
//   job against an sshd without SFTP beside `scp -O` (target: at most 1.0). KLV_BENCH_RUNS runs
//   of each (default 5); counters are medians in seconds and the ratios ours/theirs.
// - BM_ManyFilesAsJobs: 100 files of 4 MiB, then 1,000 of 4 KiB, uploaded as that many jobs
//   (the manager runs three at a time per server) and downloaded the same way, beside one
//   `sftp -b` batch of the same puts and one of the same gets (targets: at most 1.0 and 2.0);
//   interleaved, KLV_BENCH_RUNS runs (default 5), medians in seconds and the ratios.
//   Uploads of 4 MiB cost 2.3 times the batch (35 ms a file against 15.5, three at a time) while
//   1 GiB uploads beat `sftp -b`. The cause, traced with strace on both sides of one job at a
//   time: OpenSSH's sshd reads up to 256 KiB of the connection per turn of its loop but hands the
//   SFTP child at most 64 KiB (its pipe), and queues the rest in a buffer that grows by one
//   32 KiB packet at a time, copying and clearing all it holds at each step (recallocarray:
//   mmap/munmap pairs of 0.8 to 2.4 MB, about 1 ms each, beside writes of 64 KiB out of 0.8 to
//   2 MiB pending). A client that leaves the whole 2 MiB channel window unanswered fills that
//   queue, the server then spends a millisecond per packet, and the master waited 13-27 ms at a
//   time for the window to reopen (its polls leave our pipe out); OPEN to the last status of a
//   4 MiB upload took 12 to 150 ms. `sftp -b` fills it too (pending 2 MiB in the same
//   trace), but in a batch the buffer, once grown, serves every later put of the channel, which
//   is why a fresh channel's first put was slower than later ones. Not the cause, as traced:
//   the local reads and our writer (the first 1 MiB went into the pipe in under 1 ms, and it
//   blocked only on a full pipe, never on answers), the requests before the data (under 1 ms).
//   An upload now leaves at most 512 KiB unanswered while the server answers within a few
//   milliseconds (the budget grows with the fastest answer, 200 MiB/s at its pace, so that a
//   distant server still gets the whole window from a 10 ms round trip on): OPEN to the last
//   status of a 4 MiB job took 15 ms (median of 40, 12 to 19), the whole job 32 ms one at a
//   time, where one `sftp` process per put over the same master took 33 ms; a 1 GiB upload
//   stays at 0.97 of `sftp -b` in the same run (0.99 before). The session's end is now woken by
//   its ssh's exit (a pidfd) instead of polled with growing sleeps: 4.2 to 2.8 ms a job three at
//   a time. Three at a time the jobs share one connection, one sshd process and one master, as
//   the batch has its own, and the batch moves at that connection's pace; what is left is each
//   job's start and end (below), during which its slot moves no data.
//   Where a small file's time goes, timed inside 40 jobs of 4 KiB one at a time (medians):
//   the master check `ssh -O check`, which every launch runs before it uses the master, 6.6 ms
//   (a process of ssh; 5-9 ms); the session's own ssh started 0.5 ms; its mux request, the
//   channel, the server's SFTP child and INIT 7.6 ms; the requests of the job (resolve, stat,
//   lstat, remove of a stale part, limits, OPEN, WRITE, CLOSE, RENAME: one round trip each)
//   1.4 ms; the session's end until its ssh has gone 1.8 ms: 18 ms a job, about 6 ms a file
//   three at a time, against 0.8 ms a put in one batch (13.6 ms for one `sftp` process per put
//   over the same master). Since then a job that ended well leaves its session idle, and the
//   server's next job over the same master takes it over without the check (its ssh still runs,
//   so the master does): the open, the check and the end are paid once per slot, not per file.
//   Figures (release build, loopback, 5 interleaved runs, medians, the machine shared with other
//   builds): 100 files of 4 MiB up 16.2 ms a file against 15.1 for the batch (1.08; 35.0
//   against 15.5, 2.27, before the budget), down 12.7 against 16.0 (0.79); 1,000 files of 4 KiB
//   before the idle sessions up 6.8 ms against 0.85 (8.0), down 7.0 against 1.08 (6.5). With
//   them, on a machine at a load of 50 to 70 (both sides slowed): before, up 27.3 ms against
//   1.21 (22.5) and down 33.1 against 2.56 (12.9); after, up 3.41 against 1.69 (2.02) and down
//   3.15 against 2.09 (1.51). BM_JobEachWay with KLV_BENCH_MIB=256: up 0.75 s against 1.22 s
//   (0.61), down 0.70 against 1.34 (0.52).
// - BM_RunningJobMemory: the peak resident growth (VmHWM, reset through clear_refs) of one
//   running job of KLV_BENCH_MIB (default 1024) each way, and of three at once (targets: 16 MiB
//   per job, 48 MiB for three).
// - One refresh with 200 finished jobs and three running SFTP workers on each of 20 servers
//   (target: under 1 ms), and the "transfer-jobs" payload of 250 jobs written (target: 2 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "loopback_peer.hpp"
#include "models/record.hpp"
#include "ssh/ssh_args.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "transfers/transfer_manager.hpp"

namespace {

using namespace klv;

TransferJob job(int n, std::string server, std::string status) {
    TransferJob j;
    j.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
    j.server_id = std::move(server);
    j.direction = n % 2 ? "upload" : "download";
    j.source = "/home/deploy/releases/build-" + std::to_string(n) + "/artifact.tar.gz";
    j.destination = "/srv/incoming/";
    j.status = std::move(status);
    j.total_bytes = 1u << 30;
    j.transferred_bytes = 1u << 29;
    j.progress_percent = 50.0;
    j.started_at = time::store_now();
    if (j.status != "running") j.ended_at = time::store_now();
    j.transport = "sftp";
    return j;
}

// 200 finished jobs and 60 running ones, each with a worker whose thread waits to be released.
struct Busy {
    TransferManager manager;
    std::latch release{1};
    std::vector<std::shared_ptr<WorkerSlot>> slots;

    Busy() {
        manager.set_launch_job(
            [](TransferManager&, const QueuedTransfer&) -> Status { return {}; });
        int n = 0;
        for (int i = 0; i < 200; ++i, ++n) {
            auto j = job(n, "srv-" + std::to_string(i % 20), "completed");
            manager.jobs.emplace(j.id, j);
        }
        for (int s = 0; s < 20; ++s)
            for (int k = 0; k < 3; ++k, ++n) {
                auto j = job(n, "srv-" + std::to_string(s), "running");
                SftpWorker w;
                w.cancel = std::make_shared<std::atomic<bool>>(false);
                w.transferred = std::make_shared<std::atomic<std::uint64_t>>(1u << 28);
                w.total = std::make_shared<std::atomic<std::uint64_t>>(1u << 30);
                w.slot = std::make_shared<WorkerSlot>();
                w.thread = std::thread([this] { release.wait(); });
                slots.push_back(w.slot);
                manager.workers.emplace(j.id, std::move(w));
                manager.jobs.emplace(j.id, j);
            }
    }
    ~Busy() {
        release.count_down();
        std::lock_guard g(manager.workers_lock);
        for (auto& [id, w] : manager.workers)
            if (w.thread.joinable()) w.thread.join();
    }
};

void BM_RefreshWithSixtyRunningAndTwoHundredFinished(benchmark::State& state) {
    Busy busy;
    for (auto _ : state)
        busy.manager.refresh();
    state.counters["jobs"] = double(busy.manager.jobs.size());
}
BENCHMARK(BM_RefreshWithSixtyRunningAndTwoHundredFinished)->Unit(benchmark::kMicrosecond);

void BM_TransferJobsPayloadOf250Jobs(benchmark::State& state) {
    TransferManager manager;
    for (int n = 0; n < 250; ++n) {
        auto j = job(n, "srv-" + std::to_string(n % 20), n < 10 ? "running" : "completed");
        manager.jobs.emplace(j.id, j);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = records::write(manager.snapshot());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["payload_bytes"] = double(bytes);
}
BENCHMARK(BM_TransferJobsPayloadOf250Jobs)->Unit(benchmark::kMicrosecond);

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::env_number;
using bench::median;
using bench::profile_of;
using bench::timed;
void run_or_say(const std::vector<std::string>& argv) {
    const auto r = test::run_process(argv, {.timeout_seconds = 1200});
    if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
}

void BM_JobEachWay(benchmark::State& state) {
    test::SshdOptions with_sftp;
    with_sftp.sftp_subsystem = "internal-sftp";
    test::Sshd sftp_server(with_sftp);
    test::SshdOptions without;
    without.sftp_subsystem = std::nullopt;
    test::Sshd scp_server(without);
    test::TempDir store, work, control;
    bench::trust_peers(store.path(), {&sftp_server, &scp_server});
    const auto a = profile_of(sftp_server, "sftp"), b = profile_of(scp_server, "scp");
    const fs::path dir = work.path();
    const auto size = std::size_t(env_number("KLV_BENCH_MIB", 1024)) * 1024 * 1024;
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    {
        std::ofstream out(dir / "src.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        std::mt19937_64 gen(1);
        for (std::size_t done = 0; done < size; done += block.size()) {
            for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
                const auto v = gen();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    fs::permissions(control.path(), fs::perms::owner_all, fs::perm_options::replace);
    auto manager = std::make_shared<TransferManager>(control.path());
    manager->set_self(manager);
    (void)manager->master_or_direct_with(a, true);
    (void)manager->master_or_direct_with(b, true);
    const auto job = [&](const models::Server& server, bool up, bool verify) {
        const std::string src = up ? (dir / "src.bin").string() : (dir / "up.bin").string();
        const std::string dst = up ? (dir / "up.bin").string() : (dir / "down.bin").string();
        fs::remove(dst);
        return timed([&] {
            auto started = manager->start(
                server, {server.id, up ? TransferDirection::upload : TransferDirection::download,
                         src, dst, false, verify, std::nullopt});
            if (!started) {
                std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
                return;
            }
            if (auto w = manager->wait(started->id); !w)
                std::fprintf(stderr, "job failed: %s\n", w.error().display().c_str());
        });
    };
    const auto opts_of = [](const models::Server& server) {
        return bench::openssh_options(server);
    };
    const auto sftp_batch = [&](const std::string& commands) {
        test::write_file(dir / "batch", commands);
        std::vector<std::string> argv{"/usr/bin/sftp",          "-q", "-b",
                                      (dir / "batch").string(), "-P", std::to_string(a.port)};
        const auto o = opts_of(a);
        argv.insert(argv.end(), o.begin(), o.end());
        argv.push_back(a.username + "@" + a.host);
        run_or_say(argv);
    };
    const auto remote_sha = [&](const fs::path& file) {
        std::vector<std::string> argv{"/usr/bin/ssh", "-p", std::to_string(a.port)};
        const auto o = opts_of(a);
        argv.insert(argv.end(), o.begin(), o.end());
        argv.insert(argv.end(), {a.username + "@" + a.host, "sha256sum < " + file.string()});
        run_or_say(argv);
    };
    const auto scp_o = [&](const std::string& from, const std::string& to) {
        std::vector<std::string> argv{"/usr/bin/scp", "-q", "-O", "-P", std::to_string(b.port)};
        const auto o = opts_of(b);
        argv.insert(argv.end(), o.begin(), o.end());
        argv.insert(argv.end(), {from, to});
        run_or_say(argv);
    };
    const std::string b_dest = b.username + "@" + b.host + ":";
    std::vector<double> up, down, sftp_up, sftp_down, vup, vdown, sha_up, sha_down, scp_up,
        scp_down, oscp_up, oscp_down;
    for (auto _ : state)
        for (int i = 0; i < runs; ++i) {
            up.push_back(job(a, true, false));
            down.push_back(job(a, false, false));
            sftp_up.push_back(timed([&] {
                sftp_batch("put " + (dir / "src.bin").string() + " " +
                           (dir / "sftp-up.bin").string() + "\n");
            }));
            sftp_down.push_back(timed([&] {
                sftp_batch("get " + (dir / "up.bin").string() + " " +
                           (dir / "sftp-down.bin").string() + "\n");
            }));
            vup.push_back(job(a, true, true));
            vdown.push_back(job(a, false, true));
            sha_up.push_back(timed([&] {
                sftp_batch("put " + (dir / "src.bin").string() + " " +
                           (dir / "sftp-up.bin").string() + "\n");
                remote_sha(dir / "sftp-up.bin");
                run_or_say({"/bin/sh", "-c", "sha256sum < " + (dir / "src.bin").string()});
            }));
            sha_down.push_back(timed([&] {
                sftp_batch("get " + (dir / "up.bin").string() + " " +
                           (dir / "sftp-down.bin").string() + "\n");
                remote_sha(dir / "up.bin");
                run_or_say({"/bin/sh", "-c", "sha256sum < " + (dir / "sftp-down.bin").string()});
            }));
            scp_up.push_back(job(b, true, false));
            scp_down.push_back(job(b, false, false));
            oscp_up.push_back(timed([&] {
                scp_o((dir / "src.bin").string(), b_dest + (dir / "scp-up.bin").string());
            }));
            oscp_down.push_back(timed([&] {
                scp_o(b_dest + (dir / "up.bin").string(), (dir / "scp-down.bin").string());
            }));
        }
    auto put = [&](const char* name, const std::vector<double>& ours,
                   const std::vector<double>& theirs) {
        state.counters[std::string(name) + "_s"] = median(ours);
        state.counters[std::string(name) + "_peer_s"] = median(theirs);
        state.counters[std::string(name) + "_ratio"] = median(ours) / median(theirs);
    };
    put("sftp_up", up, sftp_up);
    put("sftp_down", down, sftp_down);
    put("verified_up", vup, sha_up);
    put("verified_down", vdown, sha_down);
    put("scp_up", scp_up, oscp_up);
    put("scp_down", scp_down, oscp_down);
    state.counters["mib"] = double(size >> 20);
    manager->shutdown();
}
BENCHMARK(BM_JobEachWay)->Iterations(1)->Unit(benchmark::kSecond);

// A loopback sshd with internal-sftp trusted by the application's store, and a manager whose
// master to it is warm.
struct SftpPeer {
    test::Sshd server{[] {
        test::SshdOptions o;
        o.sftp_subsystem = "internal-sftp";
        return o;
    }()};
    test::TempDir store, work, control;
    models::Server profile = profile_of(server, "sftp");
    std::shared_ptr<TransferManager> manager;

    SftpPeer() {
        bench::trust_peers(store.path(), {&server});
        fs::permissions(control.path(), fs::perms::owner_all, fs::perm_options::replace);
        manager = std::make_shared<TransferManager>(control.path());
        manager->set_self(manager);
        (void)manager->master_or_direct_with(profile, true);
    }
    ~SftpPeer() { manager->shutdown(); }

    // Starts one job per pair and waits for them all; a job pruned from the table after it
    // ended is no longer tracked, which counts as ended (the caller checks the files).
    void jobs(const std::vector<std::pair<std::string, std::string>>& pairs, bool up) {
        std::vector<std::string> ids;
        ids.reserve(pairs.size());
        for (const auto& [from, to] : pairs) {
            auto started = manager->start(
                profile, {profile.id, up ? TransferDirection::upload : TransferDirection::download,
                          from, to, false, false, std::nullopt});
            if (!started) {
                std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
                continue;
            }
            ids.push_back(started->id);
        }
        for (const auto& id : ids)
            if (auto w = manager->wait(id);
                !w && w.error().display() != "the transfer is no longer tracked")
                std::fprintf(stderr, "job failed: %s\n", w.error().display().c_str());
    }
    void sftp_batch(const std::string& commands) {
        test::write_file(work.path() / "batch", commands);
        std::vector<std::string> argv{"/usr/bin/sftp",
                                      "-q",
                                      "-b",
                                      (work.path() / "batch").string(),
                                      "-P",
                                      std::to_string(profile.port)};
        const auto o = bench::openssh_options(profile);
        argv.insert(argv.end(), o.begin(), o.end());
        argv.push_back(profile.username + "@" + profile.host);
        run_or_say(argv);
    }
};

void write_random(const fs::path& path, std::size_t size, std::mt19937_64& gen) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = gen();
        std::memcpy(data.data() + i, &v, 8);
    }
    test::write_file(path, data);
}

std::size_t files_of_size(const fs::path& dir, std::size_t size) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.file_size() == size) ++n;
    return n;
}

void BM_ManyFilesAsJobs(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    const auto size = std::size_t(state.range(1));
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    SftpPeer peer;
    const fs::path dir = peer.work.path();
    for (const auto* sub : {"src", "up", "down", "peer-up", "peer-down"})
        fs::create_directory(dir / sub);
    std::mt19937_64 gen(7);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back("f" + std::to_string(i) + ".bin");
        write_random(dir / "src" / names.back(), size, gen);
    }
    const auto pairs = [&](const char* from, const char* to) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& n : names)
            out.emplace_back((dir / from / n).string(), (dir / to / n).string());
        return out;
    };
    const auto batch = [&](const char* verb, const char* from, const char* to) {
        std::string text;
        for (const auto& [a, b] : pairs(from, to))
            text += std::string(verb) + " " + a + " " + b + "\n";
        return text;
    };
    const auto clear = [&](const char* sub) {
        fs::remove_all(dir / sub);
        fs::create_directory(dir / sub);
    };
    const std::string peer_puts = batch("put", "src", "peer-up");
    const std::string peer_gets = batch("get", "up", "peer-down");
    std::vector<double> up, down, peer_up, peer_down;
    std::size_t complete = 0;
    for (auto _ : state)
        for (int i = 0; i < runs; ++i) {
            clear("up");
            clear("down");
            clear("peer-up");
            clear("peer-down");
            up.push_back(timed([&] { peer.jobs(pairs("src", "up"), true); }));
            peer_up.push_back(timed([&] { peer.sftp_batch(peer_puts); }));
            down.push_back(timed([&] { peer.jobs(pairs("up", "down"), false); }));
            peer_down.push_back(timed([&] { peer.sftp_batch(peer_gets); }));
            complete = std::min(files_of_size(dir / "up", size), files_of_size(dir / "down", size));
        }
    const auto put = [&](const char* name, const std::vector<double>& ours,
                         const std::vector<double>& theirs) {
        state.counters[std::string(name) + "_s"] = median(ours);
        state.counters[std::string(name) + "_peer_s"] = median(theirs);
        state.counters[std::string(name) + "_ratio"] = median(ours) / median(theirs);
        state.counters[std::string(name) + "_ms_per_file"] = 1000 * median(ours) / double(count);
        state.counters[std::string(name) + "_peer_ms_per_file"] =
            1000 * median(theirs) / double(count);
    };
    put("up", up, peer_up);
    put("down", down, peer_down);
    state.counters["files"] = double(count);
    state.counters["files_complete"] = double(complete);
}
BENCHMARK(BM_ManyFilesAsJobs)
    ->Args({100, 4 << 20})
    ->Args({1000, 4 << 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// VmRSS or VmHWM of this process in KiB.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
}

void BM_RunningJobMemory(benchmark::State& state) {
    const int parallel = int(state.range(0));
    const auto size = std::size_t(env_number("KLV_BENCH_MIB", 1024)) * 1024 * 1024;
    SftpPeer peer;
    const fs::path dir = peer.work.path();
    {
        std::ofstream out(dir / "src.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        std::mt19937_64 gen(3);
        for (std::size_t done = 0; done < size; done += block.size()) {
            for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
                const auto v = gen();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    // Run once untimed, so that threads, arenas and the SFTP code are warm as in a running app.
    peer.jobs({{(dir / "src.bin").string(), (dir / "warm.bin").string()}}, true);
    fs::remove(dir / "warm.bin");
    const auto growth_mib = [&](bool up) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int k = 0; k < parallel; ++k) {
            const auto n = std::to_string(k);
            if (up)
                pairs.emplace_back((dir / "src.bin").string(), (dir / ("up" + n)).string());
            else
                pairs.emplace_back((dir / ("up" + n)).string(), (dir / ("down" + n)).string());
        }
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";
        }
        const long before = status_kib("VmRSS:");
        peer.jobs(pairs, up);
        const long peak = status_kib("VmHWM:");
        return double(peak - before) / 1024.0;
    };
    std::vector<double> up, down;
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    for (auto _ : state)
        for (int i = 0; i < runs; ++i) {
            up.push_back(growth_mib(true));
            down.push_back(growth_mib(false));
            for (int k = 0; k < parallel; ++k)
                fs::remove(dir / ("down" + std::to_string(k)));
        }
    state.counters["jobs"] = parallel;
    state.counters["mib_each"] = double(size >> 20);
    state.counters["up_peak_growth_mib"] = median(up);
    state.counters["down_peak_growth_mib"] = median(down);
    state.counters["up_max_growth_mib"] = *std::max_element(up.begin(), up.end());
    state.counters["down_max_growth_mib"] = *std::max_element(down.begin(), down.end());
}
BENCHMARK(BM_RunningJobMemory)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
