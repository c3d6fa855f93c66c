// The SFTP transfer engine against a loopback sshd running internal-sftp, beside OpenSSH's own
// sftp (batch mode) and scp with the same key, known-hosts file and options, and cp:
// - BM_Transfer1GiB: one 1 GiB file uploaded and downloaded through the engine over a session
//   opened as a transfer worker opens it (deadline extended by 6 hours), runs interleaved with
//   `sftp -b` put/get, `scp` and `cp`; counters are the medians in seconds, the ratios
//   ours/sftp (target: at most 1.0 both ways) and the growth of the peak resident size during
//   one of our transfers (VmHWM after a reset through /proc/self/clear_refs; target: 16 MiB).
// KLV_BENCH_DIR chooses the folder of the files (a tmpfs for the second figure); KLV_BENCH_MIB
// the file size (default 1024); KLV_BENCH_RUNS the runs of each (default 5); KLV_BENCH_WINDOW
// the requests in flight (default 32, as the engine runs).
#include <benchmark/benchmark.h>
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

#include "files/access/sftp_manager.hpp"
#include "files/access/transfer.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "ssh/ssh_args.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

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

// The "-o" options and key of our own ssh child, for OpenSSH's sftp and scp.
std::vector<std::string> our_options(const models::Server& server) {
    auto args = ssh_manager::base_opts_for(server, {});
    std::vector<std::string> out = args ? *args : std::vector<std::string>{};
    out.insert(out.end(), {"-o", "BatchMode=yes"});
    (void)ssh_manager::push_key_args(server, out);
    return out;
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
    host_identity::testing::forget_path();
    (void)host_identity::init(store.path() / "known_hosts");
    test::write_file(store.path() / "known_hosts",
                     "[127.0.0.1]:" + std::to_string(sshd().port()) + " " +
                         test::read_file(sshd().dir() / "hostkey.pub"),
                     0600);
    ssh_manager::set_interactive_prompts_available(false);
    const auto server = profile();
    const auto size = std::size_t(env_number("KLV_BENCH_MIB", 1024)) * 1024 * 1024;
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    sftp_client::testing::set_transfer_window(std::size_t(env_number("KLV_BENCH_WINDOW", 32)));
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
    const auto ours = [&](bool up, long& growth_kib) {
        sftp_manager::Route route{server, {}, std::nullopt};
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

    std::vector<double> our_up, our_down, sftp_up, sftp_down, scp_up, scp_down, cp;
    long growth = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            fs::remove(dir / "up.bin");
            our_up.push_back(ours(true, growth));
            fs::remove(dir / "down.bin");
            our_down.push_back(ours(false, growth));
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
    state.counters["window"] = double(sftp_client::transfer_window());
    state.counters["peak_growth_mib"] = double(growth) / 1024.0;
    state.counters["vmhwm_total_mib"] = double(status_kib("VmHWM:")) / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_Transfer1GiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
