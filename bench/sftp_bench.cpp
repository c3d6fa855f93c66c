// The SFTP transfer engine against a loopback sshd running internal-sftp, beside OpenSSH's own
// sftp (batch mode) and scp with the same key, known-hosts file and options, and cp:
// - BM_Transfer1GiB: one 1 GiB file uploaded and downloaded through the engine over a session
//   opened as a transfer worker opens it (deadline extended by 6 hours), runs interleaved with
//   `sftp -b` put/get, `scp` and `cp`; counters are the medians in seconds, the ratios
//   ours/sftp (target: at most 1.0 both ways) and the growth of the peak resident size during
//   one of our transfers (VmHWM after a reset through /proc/self/clear_refs; target: 16 MiB);
//   ours also over the warm master the transfer manager keeps (master_*).
// - BM_List100k: a folder of 100,000 entries (names of 16 bytes) listed with list_dir over SFTP
//   beside `sftp -b` with "ls -1" (target: at most 1.0), with the peak growth (target: 64 MiB);
//   and the shell fallback on 50,000 entries beside a bare `ls -lAn --time-style=+%s` over ssh
//   (target: at most 1.5).
// - BM_Tree10k: 10,000 files of 4 KiB in 100 folders as a recursive upload and download through
//   the engine beside `sftp -b` "put -r" and "get -r" (target: at most 1.25 each way) and cp -r.
// - BM_OpenOverMaster: opening a session over a warm master's socket beside a direct open
//   (target: at most a quarter).
// KLV_BENCH_DIR chooses the folder of the files (a tmpfs for the second figure); KLV_BENCH_MIB
// the file size (default 1024); KLV_BENCH_RUNS the runs of each (default 5); KLV_BENCH_WINDOW
// the requests in flight (default 64, as the engine runs).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "files/access/listing.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/access/transfer.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "loopback_peer.hpp"
#include "ssh/remote_run.hpp"
#include "ssh/ssh_args.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "transfers/transfer_manager.hpp"

namespace {

using namespace klv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

test::Sshd& sshd() {
    static auto* server = [] {
        test::SshdOptions o;
        o.sftp_subsystem = "internal-sftp";
        return new test::Sshd(o);
    }();
    return *server;
}

using bench::env_number;
using bench::median;
using bench::profile_of;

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
    return profile_of(sshd(), "bench");
}

// The "-o" options and key of our own ssh child, for OpenSSH's sftp and scp.
std::vector<std::string> our_options(const models::Server& server) {
    return bench::openssh_options(server);
}

double run_timed(const std::vector<std::string>& argv) {
    const auto t = Clock::now();
    const auto r = test::run_process(argv, {.timeout_seconds = 600});
    if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_Transfer1GiB(benchmark::State& state) {
    const fs::path base = std::getenv("KLV_BENCH_DIR") ? fs::path(std::getenv("KLV_BENCH_DIR"))
                                                       : fs::temp_directory_path();
    const fs::path dir = base / ("klv-sftp-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    test::TempDir store;
    bench::trust_peers(store.path(), {&sshd()});
    const auto server = profile();
    const auto size = std::size_t(env_number("KLV_BENCH_MIB", 1024)) * 1024 * 1024;
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    sftp_client::testing::set_transfer_window(std::size_t(env_number("KLV_BENCH_WINDOW", 64)));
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
    (void)test::run_process({"/bin/cat", (dir / "src.bin").string()});  // warm the page cache

    const auto opts = our_options(server);
    const std::string dest = server.username + "@" + server.host;
    const auto sftp_batch = [&](const std::string& commands) {
        test::write_file(dir / "batch", commands);
        std::vector<std::string> argv{"/usr/bin/sftp",          "-q", "-b",
                                      (dir / "batch").string(), "-P", std::to_string(server.port)};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(dest);
        return run_timed(argv);
    };
    const auto scp = [&](const std::string& from, const std::string& to) {
        std::vector<std::string> argv{"/usr/bin/scp", "-q", "-P", std::to_string(server.port)};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.insert(argv.end(), {from, to});
        return run_timed(argv);
    };
    // The master the transfer manager keeps for the server, warm for the runs over it.
    test::TempDir control;
    fs::permissions(control.path(), fs::perms::owner_all, fs::perm_options::replace);
    TransferManager transfers(control.path());
    const auto master = transfers.master_or_direct_with(server, true);
    if (!master) std::fprintf(stderr, "no master: the runs over it go direct\n");
    const auto ours = [&](bool up, long& growth_kib, std::optional<fs::path> socket = {}) {
        sftp_manager::Route route{server, {}, std::move(socket)};
        const auto t = Clock::now();
        auto session = sftp_manager::open_transport(route, nullptr, sftp_manager::shutting_down());
        if (!session || !*session) {
            std::fprintf(stderr, "open failed\n");
            return 0.0;
        }
        (*session)->extend_deadline(21'600'000);
        std::atomic<std::uint64_t> progress{0}, total{0};
        sftp_manager::transfer::Request req;
        req.transfer_id = "0badc0de-0000-4000-8000-000000000000";
        req.source = (dir / (up ? "src.bin" : "up.bin")).string();
        req.destination = (dir / (up ? "up.bin" : "down.bin")).string();
        const long before = status_kib("VmRSS:");
        reset_peak();
        auto r = up ? sftp_manager::transfer::upload((*session)->client(), req,
                                                     {nullptr, &progress, &total})
                    : sftp_manager::transfer::download((*session)->client(), req,
                                                       {nullptr, &progress, &total});
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        (*session)->close();
        if (!r) std::fprintf(stderr, "transfer failed: %s\n", r.error().error.display().c_str());
        return std::chrono::duration<double>(Clock::now() - t).count();
    };

    std::vector<double> our_up, our_down, master_up, master_down, sftp_up, sftp_down, scp_up,
        scp_down, cp;
    long growth = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            fs::remove(dir / "up.bin");
            our_up.push_back(ours(true, growth));
            fs::remove(dir / "down.bin");
            our_down.push_back(ours(false, growth));
            fs::remove(dir / "up.bin");
            master_up.push_back(ours(true, growth, master));
            fs::remove(dir / "down.bin");
            master_down.push_back(ours(false, growth, master));
            sftp_up.push_back(sftp_batch("put " + (dir / "src.bin").string() + " " +
                                         (dir / "sftp-up.bin").string() + "\n"));
            sftp_down.push_back(sftp_batch("get " + (dir / "up.bin").string() + " " +
                                           (dir / "sftp-down.bin").string() + "\n"));
            scp_up.push_back(
                scp((dir / "src.bin").string(), dest + ":" + (dir / "scp-up.bin").string()));
            scp_down.push_back(
                scp(dest + ":" + (dir / "up.bin").string(), (dir / "scp-down.bin").string()));
            cp.push_back(
                run_timed({"/bin/cp", (dir / "src.bin").string(), (dir / "cp.bin").string()}));
        }
    }
    state.counters["ours_up_s"] = median(our_up);
    state.counters["ours_down_s"] = median(our_down);
    state.counters["sftp_up_s"] = median(sftp_up);
    state.counters["sftp_down_s"] = median(sftp_down);
    state.counters["scp_up_s"] = median(scp_up);
    state.counters["scp_down_s"] = median(scp_down);
    state.counters["cp_s"] = median(cp);
    state.counters["up_ratio"] = median(our_up) / median(sftp_up);
    state.counters["down_ratio"] = median(our_down) / median(sftp_down);
    state.counters["master_up_s"] = median(master_up);
    state.counters["master_down_s"] = median(master_down);
    state.counters["master_up_ratio"] = median(master_up) / median(sftp_up);
    state.counters["master_down_ratio"] = median(master_down) / median(sftp_down);
    state.counters["window"] = double(sftp_client::transfer_window());
    state.counters["peak_growth_mib"] = double(growth) / 1024.0;
    state.counters["vmhwm_total_mib"] = double(status_kib("VmHWM:")) / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_Transfer1GiB)->Iterations(1)->Unit(benchmark::kSecond);

struct Trusted {
    test::TempDir store;
    Trusted(const test::Sshd& server) { bench::trust_peers(store.path(), {&server}); }
};

void fill_folder(const fs::path& dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%010d", i);  // 16 bytes
        std::ofstream(dir / name).put('x');
    }
}

void BM_List100k(benchmark::State& state) {
    const fs::path base = std::getenv("KLV_BENCH_DIR") ? fs::path(std::getenv("KLV_BENCH_DIR"))
                                                       : fs::temp_directory_path();
    const fs::path dir = base / ("klv-list-bench-" + std::to_string(::getpid()));
    fill_folder(dir / "big", int(env_number("KLV_BENCH_ENTRIES", 100000)));
    fill_folder(dir / "half", int(env_number("KLV_BENCH_ENTRIES", 100000)) / 2);
    Trusted trusted(sshd());
    test::SshdOptions no_sftp;
    no_sftp.sftp_subsystem = std::nullopt;
    test::Sshd shell_sshd(no_sftp);
    {
        const auto line = "[127.0.0.1]:" + std::to_string(shell_sshd.port()) + " " +
                          test::read_file(shell_sshd.dir() / "hostkey.pub");
        const auto path = trusted.store.path() / "known_hosts";
        test::write_file(path, test::read_file(path) + line, 0600);
    }
    const auto server = profile_of(sshd(), "bench-sftp");
    const auto shell_server = profile_of(shell_sshd, "bench-shell");
    const auto runner = [&](const models::Server& s) {
        return
            [s](std::string_view script) { return ssh_manager::run_script_unattended(s, script); };
    };
    const auto opts = our_options(server);
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    std::vector<double> ours, sftp_ls, shell_ours, shell_bare;
    long growth = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            const long before = status_kib("VmRSS:");
            reset_peak();
            auto t = Clock::now();
            auto listed = sftp_manager::list_dir({server, {}, std::nullopt}, (dir / "big").string(),
                                                 runner(server));
            ours.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            growth = std::max(growth, status_kib("VmHWM:") - before);
            if (!listed)
                std::fprintf(stderr, "list failed: %s\n", listed.error().display().c_str());
            listed = {};

            test::write_file(dir / "batch", "ls -1 " + (dir / "big").string() + "\n");
            std::vector<std::string> argv{
                "/usr/bin/sftp",          "-q", "-b",
                (dir / "batch").string(), "-P", std::to_string(server.port)};
            argv.insert(argv.end(), opts.begin(), opts.end());
            argv.push_back(server.username + "@" + server.host);
            sftp_ls.push_back(run_timed(argv));

            t = Clock::now();
            auto shell = sftp_manager::list_dir({shell_server, {}, std::nullopt},
                                                (dir / "half").string(), runner(shell_server));
            shell_ours.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            if (!shell)
                std::fprintf(stderr, "shell list failed: %s\n", shell.error().display().c_str());

            t = Clock::now();
            auto bare = ssh_manager::run_script_unattended(
                shell_server, "ls -lAn --time-style=+%s -- " + (dir / "half").string() + "/");
            shell_bare.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            if (!bare) std::fprintf(stderr, "bare ls failed\n");
        }
    }
    state.counters["ours_sftp_s"] = median(ours);
    state.counters["sftp_ls_s"] = median(sftp_ls);
    state.counters["sftp_ratio"] = median(ours) / median(sftp_ls);
    state.counters["ours_shell_s"] = median(shell_ours);
    state.counters["bare_ls_s"] = median(shell_bare);
    state.counters["shell_ratio"] = median(shell_ours) / median(shell_bare);
    state.counters["peak_growth_mib"] = double(growth) / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_List100k)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Tree10k(benchmark::State& state) {
    const fs::path base = std::getenv("KLV_BENCH_DIR") ? fs::path(std::getenv("KLV_BENCH_DIR"))
                                                       : fs::temp_directory_path();
    const fs::path dir = base / ("klv-tree-bench-" + std::to_string(::getpid()));
    const std::string block(4096, 'k');
    for (int d = 0; d < 100; ++d) {
        const auto sub = dir / "src" / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < 100; ++f)
            std::ofstream(sub / ("f" + std::to_string(f))) << block;
    }
    Trusted trusted(sshd());
    const auto server = profile_of(sshd(), "bench-tree");
    const auto opts = our_options(server);
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    const auto ours = [&](bool up, const fs::path& from, const fs::path& to) {
        const auto t = Clock::now();
        auto session = sftp_manager::open_transport({server, {}, std::nullopt}, nullptr,
                                                    sftp_manager::shutting_down());
        if (!session || !*session) return 0.0;
        (*session)->extend_deadline(21'600'000);
        sftp_manager::transfer::Request req{from.string(), to.string(), true,
                                            "0badc0de-0000-4000-8000-000000000001", std::nullopt};
        std::atomic<std::uint64_t> progress{0}, total{0};
        auto r = up ? sftp_manager::transfer::upload((*session)->client(), req,
                                                     {nullptr, &progress, &total})
                    : sftp_manager::transfer::download((*session)->client(), req,
                                                       {nullptr, &progress, &total});
        (*session)->close();
        if (!r) std::fprintf(stderr, "tree failed: %s\n", r.error().error.display().c_str());
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    const auto sftp_batch = [&](const std::string& commands) {
        test::write_file(dir / "batch", commands);
        std::vector<std::string> argv{"/usr/bin/sftp",          "-q", "-b",
                                      (dir / "batch").string(), "-P", std::to_string(server.port)};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(server.username + "@" + server.host);
        return run_timed(argv);
    };
    std::vector<double> up, down, sftp_up, sftp_down, cp;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            for (const char* n : {"up", "down", "sftp-up", "sftp-down", "cp"})
                fs::remove_all(dir / n);
            up.push_back(ours(true, dir / "src", dir / "up"));
            down.push_back(ours(false, dir / "up", dir / "down"));
            sftp_up.push_back(sftp_batch("put -r " + (dir / "src").string() + " " +
                                         (dir / "sftp-up").string() + "\n"));
            sftp_down.push_back(sftp_batch("get -r " + (dir / "up").string() + " " +
                                           (dir / "sftp-down").string() + "\n"));
            cp.push_back(
                run_timed({"/bin/cp", "-r", (dir / "src").string(), (dir / "cp").string()}));
        }
    }
    state.counters["ours_up_s"] = median(up);
    state.counters["ours_down_s"] = median(down);
    state.counters["sftp_up_s"] = median(sftp_up);
    state.counters["sftp_down_s"] = median(sftp_down);
    state.counters["cp_s"] = median(cp);
    state.counters["up_ratio"] = median(up) / median(sftp_up);
    state.counters["down_ratio"] = median(down) / median(sftp_down);
    fs::remove_all(dir);
}
BENCHMARK(BM_Tree10k)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OpenOverMaster(benchmark::State& state) {
    Trusted trusted(sshd());
    const auto server = profile_of(sshd(), "bench-open");
    // The master the transfer manager keeps for the server, as file operations get it.
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    TransferManager transfers(dir.path());
    const auto socket = transfers.master_or_direct_with(server, true);
    if (!socket) {
        state.SkipWithError("no master");
        return;
    }
    const auto open_once = [&](std::optional<fs::path> sock) {
        const auto t = Clock::now();
        auto s = sftp_manager::open_transport({server, {}, sock}, nullptr,
                                              sftp_manager::shutting_down());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (!s || !*s) std::fprintf(stderr, "open failed\n");
        return ms;
    };
    std::vector<double> direct, over;
    for (auto _ : state) {
        direct.push_back(open_once(std::nullopt));
        over.push_back(open_once(socket));
    }
    state.counters["direct_ms"] = median(direct);
    state.counters["master_ms"] = median(over);
    state.counters["ratio"] = median(over) / median(direct);
}
BENCHMARK(BM_OpenOverMaster)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
