// The SFTP pane's changing work against loopback sshds (a root login; `Subsystem sftp
// internal-sftp`; one without a subsystem; one whose account may only run SFTP, so that its shell
// is unusable), beside OpenSSH's own ssh and sftp with the same key, known-hosts file and options.
// Runs are interleaved, KLV_BENCH_RUNS of each (default 5); counters are medians in seconds and
// ratios ours/theirs (target: at most 1.0 each):
// - BM_Duplicate: a KLV_BENCH_MIB file (default 1024) and a tree of KLV_BENCH_TREE files
//   (default 10,000) duplicated (the server's cp) beside `ssh host cp -pR`; the file's SFTP copy
//   on the server without a usable shell beside `sftp -b` "cp" (which asks the server to copy
//   without the bytes passing through the client).
// - BM_Delete: a tree of KLV_BENCH_TREE entries deleted over SFTP beside an `sftp -b` batch of
//   the same rm and rmdir requests, with `ssh host rm -rf` beside it; and without SFTP beside
//   `ssh host rm -rf`.
// - BM_Permissions: the count of KLV_BENCH_COUNT entries (default 250,000) beside the same
//   pipeline run bare over ssh; a recursive mode change of KLV_BENCH_CHMOD entries (default
//   100,000) beside `ssh host chmod -R`.
// KLV_BENCH_DIR chooses the folder of the files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/commands/file_ops.hpp"
#include "files/commands/permissions.hpp"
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

using bench::env_number;
using bench::median;

struct Peer {
    std::unique_ptr<test::Sshd> sshd;
    models::Server server;
};

// The peers, each saved as a profile; every host key trusted.
struct World {
    Peer sftp, shell, sftp_only;
    test::TempDir store;
    test::TempDir control;
    std::unique_ptr<TransferManager> transfers;
    fs::path dir;

    World() {
        auto make = [](const std::string& id, test::SshdOptions o) {
            Peer p{std::make_unique<test::Sshd>(std::move(o)), {}};
            p.server = bench::profile_of(*p.sshd, id);
            return p;
        };
        sftp = make("sftp", {.sftp_subsystem = "internal-sftp"});
        shell = make("shell", {.sftp_subsystem = std::nullopt});
        sftp_only = make("sftp-only", {.sftp_subsystem = "internal-sftp",
                                       .extra_config = {"ForceCommand internal-sftp"}});
        bench::trust_peers(store.path(), {sftp.sshd.get(), shell.sshd.get(), sftp_only.sshd.get()});
        fs::permissions(control.path(), fs::perms::owner_all, fs::perm_options::replace);
        transfers = std::make_unique<TransferManager>(control.path());
        for (const Peer* p : {&sftp, &shell, &sftp_only})
            (void)transfers->master_or_direct_with(p->server, true);
        const fs::path base = std::getenv("KLV_BENCH_DIR") ? fs::path(std::getenv("KLV_BENCH_DIR"))
                                                           : fs::temp_directory_path();
        dir = base / ("klv-file-ops-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The first connection to each peer, and the first run over each master, untimed.
        test::write_file(dir / "warm", "w");
        for (const Peer* p : {&sftp, &shell}) {
            const double plain = ssh(*p, "true");
            const double over = ours([&] {
                fs::remove(dir / "warm.dup");
                return commands::files::duplicate_on(*transfers, p->server, (dir / "warm").string(),
                                                     (dir / "warm.dup").string());
            });
            std::fprintf(stderr, "warm-up of %s: ssh %.2f s, ours %.2f s\n", p->server.id.c_str(),
                         plain, over);
        }
        fs::remove(dir / "warm.dup");
    }
    ~World() {
        transfers->shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::vector<std::string> options(const Peer& p) const {
        return bench::openssh_options(p.server);
    }
    // OpenSSH's ssh running one command on the peer.
    double ssh(const Peer& p, const std::string& command) const {
        std::vector<std::string> argv{"/usr/bin/ssh", "-p", std::to_string(p.server.port)};
        const auto o = options(p);
        argv.insert(argv.end(), o.begin(), o.end());
        argv.insert(argv.end(), {p.server.username + "@" + p.server.host, command});
        return timed(argv);
    }
    double sftp_batch(const Peer& p, const std::string& commands) const {
        test::write_file(dir / "batch", commands);
        std::vector<std::string> argv{
            "/usr/bin/sftp",          "-q", "-b",
            (dir / "batch").string(), "-P", std::to_string(p.server.port)};
        const auto o = options(p);
        argv.insert(argv.end(), o.begin(), o.end());
        argv.push_back(p.server.username + "@" + p.server.host);
        return timed(argv);
    }
    static double timed(const std::vector<std::string>& argv) {
        const auto t = Clock::now();
        const auto r = test::run_process(argv, {.timeout_seconds = 3600});
        if (r.exit_code != 0)
            std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
        return std::chrono::duration<double>(Clock::now() - t).count();
    }
    template <class F>
    static double ours(F&& work) {
        const auto t = Clock::now();
        auto r = std::forward<F>(work)();
        if (!r) std::fprintf(stderr, "ours failed: %s\n", r.error().message().c_str());
        return std::chrono::duration<double>(Clock::now() - t).count();
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

void make_big(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937_64 gen(1);
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const auto v = gen();
            std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), std::streamsize(block.size()));
    }
}

// `files` small files in folders of 100.
void make_tree(const fs::path& root, long files) {
    for (long i = 0; i < files; ++i) {
        const fs::path folder = root / fmt::format("d{:03}", i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        std::ofstream(folder / fmt::format("f{:05}", i)) << "0123456789abcdef\n";
    }
}

// The sftp batch that removes the tree as ours does: each folder's files, then the folder.
std::string rm_batch(const fs::path& root) {
    std::string batch;
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(root))
        if (e.is_directory()) folders.push_back(e.path());
    for (const auto& f : folders) {
        for (const auto& e : fs::directory_iterator(f))
            batch += "rm \"" + e.path().string() + "\"\n";
        batch += "rmdir \"" + f.string() + "\"\n";
    }
    batch += "rmdir \"" + root.string() + "\"\n";
    return batch;
}

void BM_Duplicate(benchmark::State& state) {
    auto& w = world();
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    const auto bytes = std::size_t(env_number("KLV_BENCH_MIB", 1024)) * 1024 * 1024;
    const long files = env_number("KLV_BENCH_TREE", 10'000);
    make_big(w.dir / "big.bin", bytes);
    make_tree(w.dir / "tree", files);
    (void)test::run_process({"/bin/cat", (w.dir / "big.bin").string()});
    const auto p = [&](const char* name) { return (w.dir / name).string(); };
    std::vector<double> file_ours, file_cp, tree_ours, tree_cp, sftp_ours, sftp_cp;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            fs::remove(p("big.dup"));
            file_ours.push_back(World::ours([&] {
                return commands::files::duplicate_on(*w.transfers, w.sftp.server, p("big.bin"),
                                                     p("big.dup"));
            }));
            fs::remove(p("big.dup"));
            file_cp.push_back(w.ssh(w.sftp, "cp -pR " + p("big.bin") + " " + p("big.dup")));
            fs::remove_all(p("tree.dup"));
            tree_ours.push_back(World::ours([&] {
                return commands::files::duplicate_on(*w.transfers, w.sftp.server, p("tree"),
                                                     p("tree.dup"));
            }));
            fs::remove_all(p("tree.dup"));
            tree_cp.push_back(w.ssh(w.sftp, "cp -pR " + p("tree") + " " + p("tree.dup")));
            fs::remove(p("big.dup"));
            sftp_ours.push_back(World::ours([&] {
                return commands::files::duplicate_on(*w.transfers, w.sftp_only.server, p("big.bin"),
                                                     p("big.dup"));
            }));
            fs::remove(p("big.dup"));
            sftp_cp.push_back(
                w.sftp_batch(w.sftp_only, "cp " + p("big.bin") + " " + p("big.dup") + "\n"));
        }
    }
    fs::remove(p("big.dup"));
    fs::remove_all(p("tree.dup"));
    state.counters["file_ours_s"] = median(file_ours);
    state.counters["file_ssh_cp_s"] = median(file_cp);
    state.counters["file_ratio"] = median(file_ours) / median(file_cp);
    state.counters["tree_ours_s"] = median(tree_ours);
    state.counters["tree_ssh_cp_s"] = median(tree_cp);
    state.counters["tree_ratio"] = median(tree_ours) / median(tree_cp);
    state.counters["sftp_copy_ours_s"] = median(sftp_ours);
    state.counters["sftp_b_cp_s"] = median(sftp_cp);
    state.counters["sftp_copy_ratio"] = median(sftp_ours) / median(sftp_cp);
}

void BM_Delete(benchmark::State& state) {
    auto& w = world();
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    const long files = env_number("KLV_BENCH_TREE", 10'000);
    const fs::path tree = w.dir / "del";
    const std::vector<std::string> paths{tree.string()};
    std::vector<double> sftp_ours, sftp_batch, rm_sftp, shell_ours, rm_shell;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            make_tree(tree, files);
            sftp_ours.push_back(World::ours(
                [&] { return commands::files::delete_on(*w.transfers, w.sftp.server, paths); }));
            make_tree(tree, files);
            sftp_batch.push_back(w.sftp_batch(w.sftp, rm_batch(tree)));
            make_tree(tree, files);
            rm_sftp.push_back(w.ssh(w.sftp, "rm -rf " + tree.string()));
            make_tree(tree, files);
            shell_ours.push_back(World::ours(
                [&] { return commands::files::delete_on(*w.transfers, w.shell.server, paths); }));
            make_tree(tree, files);
            rm_shell.push_back(w.ssh(w.shell, "rm -rf " + tree.string()));
        }
    }
    state.counters["sftp_ours_s"] = median(sftp_ours);
    state.counters["sftp_b_rm_s"] = median(sftp_batch);
    state.counters["sftp_ratio"] = median(sftp_ours) / median(sftp_batch);
    state.counters["ssh_rm_rf_s"] = median(rm_sftp);
    state.counters["shell_ours_s"] = median(shell_ours);
    state.counters["shell_ssh_rm_rf_s"] = median(rm_shell);
    state.counters["shell_ratio"] = median(shell_ours) / median(rm_shell);
}

void BM_Permissions(benchmark::State& state) {
    auto& w = world();
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    const fs::path many = w.dir / "count";
    const fs::path changed = w.dir / "chmod";
    make_tree(many, env_number("KLV_BENCH_COUNT", 250'000));
    make_tree(changed, env_number("KLV_BENCH_CHMOD", 100'000));
    remote_permissions::PermissionChange change{.path = changed.string(), .recursive = true};
    std::vector<double> count_ours, count_bare, chmod_ours, chmod_bare;
    int flip = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            count_ours.push_back(World::ours([&] {
                return commands::files::count_on(*w.transfers, w.sftp.server, many.string());
            }));
            count_bare.push_back(w.ssh(w.sftp, remote_permissions::count_script(many.string())));
            // Each run changes every mode, so none is a no-op.
            change.mode = (flip++ % 2) ? "0755" : "0775";
            chmod_ours.push_back(World::ours(
                [&] { return commands::files::change_on(*w.transfers, w.sftp.server, change); }));
            chmod_bare.push_back(w.ssh(
                w.sftp,
                fmt::format("chmod -R {} {}", (flip++ % 2) ? "0755" : "0775", changed.string())));
        }
    }
    state.counters["count_ours_s"] = median(count_ours);
    state.counters["count_bare_ssh_s"] = median(count_bare);
    state.counters["count_ratio"] = median(count_ours) / median(count_bare);
    state.counters["chmod_ours_s"] = median(chmod_ours);
    state.counters["ssh_chmod_R_s"] = median(chmod_bare);
    state.counters["chmod_ratio"] = median(chmod_ours) / median(chmod_bare);
}

BENCHMARK(BM_Duplicate)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Delete)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Permissions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
