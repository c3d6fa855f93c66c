// FTP through curl beside the bare `curl` with the same options on the same vsftpd, with TLS and
// without: a 1 GiB download and upload (ours with its TLS attempt, part file, listing and rename),
// a listing of 10,000 entries, and the two listing readers on a 4 MiB listing. Each pair runs
// interleaved (random interleaving, five repetitions); compare the medians.
//
//   scripts/build release klv_bench_ftp && build/release/bench/klv_bench_ftp
//
// Needs root (vsftpd chroots) and vsftpd; the files live in a private folder under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/access/ftp.hpp"
#include "files/access/ftp_listing.hpp"
#include "files/access/ftp_ops.hpp"
#include "files/access/ftp_peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace klv;

constexpr off_t kBig = off_t(1) << 30;
constexpr int kMany = 10'000;

void sparse(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) std::abort();
    ::close(fd);
}

struct World {
    test::Vsftpd tls{true};
    test::Vsftpd plain{false};
    test::TempDir local;

    World() {
        ::setenv("CURL_CA_BUNDLE", tls.ca_file().c_str(), 1);
        for (auto* server : {&tls, &plain}) {
            sparse(server->pub() / "big", kBig);
            fs::create_directories(server->pub() / "many");
            for (int i = 0; i < kMany; ++i)
                std::ofstream(server->pub() / "many" / fmt::format("file-{:05}.txt", i)) << i;
        }
        sparse(local / "big", kBig);
    }
    test::Vsftpd& server(bool with_tls) { return with_tls ? tls : plain; }
    ftp_manager::FtpProfile profile(bool with_tls) {
        ftp_manager::FtpProfile p;
        p.server.id = "bench";
        p.server.host = "127.0.0.1";
        p.server.ftp_port = server(with_tls).port();
        p.server.username = "anonymous";
        p.server.protocols = {"ftp"};
        p.allow_plain = !with_tls;
        return p;
    }
    std::string url(bool with_tls, const std::string& path) {
        return fmt::format("ftp://127.0.0.1:{}{}", server(with_tls).port(), path);
    }
};

// Made on first use and dropped by main, so that the servers stop and the files go.
std::unique_ptr<World>& world_slot() {
    static std::unique_ptr<World> w;
    return w;
}
World& world() {
    auto& w = world_slot();
    if (!w) w = std::make_unique<World>();
    return *w;
}

// The bare curl run: the same fixed options, the credential line on its standard input.
bool bare_curl(bool with_tls, std::vector<std::string> tail, benchmark::State& state) {
    std::vector<std::string> argv{"/usr/bin/curl", "-q", "--config", "-"};
    if (with_tls) argv.push_back("--ssl-reqd");
    const bool limited = false;
    for (auto& a : ftp_manager::curl_args(limited))
        argv.push_back(a);
    for (auto& a : tail)
        argv.push_back(std::move(a));
    const auto run =
        test::run_process(argv, {.stdin_data = "user = \"anonymous:\"\n", .timeout_seconds = 600});
    if (run.exit_code == 0) return true;
    state.SkipWithError(("curl failed: " + run.err).c_str());
    return false;
}

void Download(benchmark::State& state, bool with_tls, bool ours) {
    auto& w = world();
    const auto profile = w.profile(with_tls);
    const fs::path target = w.local / "down";
    for (auto _ : state) {
        if (ours) {
            if (auto done = ftp_manager::download(profile, "/pub/big", target); !done) {
                state.SkipWithError(done.error().message().c_str());
                break;
            }
        } else {
            if (!bare_curl(with_tls, {"--output", target.string(), w.url(with_tls, "/pub/big")},
                           state))
                break;
        }
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kBig);
}

void Upload(benchmark::State& state, bool with_tls, bool ours) {
    auto& w = world();
    const auto profile = w.profile(with_tls);
    const fs::path folder = w.server(with_tls).pub() / "up";
    for (auto _ : state) {
        if (ours) {
            if (auto done = ftp_manager::upload(profile, w.local / "big", "/pub/up"); !done) {
                state.SkipWithError(done.error().message().c_str());
                break;
            }
        } else {
            if (!bare_curl(with_tls,
                           {"--ftp-create-dirs", "--upload-file", (w.local / "big").string(),
                            w.url(with_tls, "/pub/up/big")},
                           state))
                break;
        }
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kBig);
}

// One upload run through our runner alone (no part, listing or rename): where the upload's
// time goes.
void UploadOneRun(benchmark::State& state, bool with_tls) {
    auto& w = world();
    const auto profile = w.profile(with_tls);
    const fs::path target = w.server(with_tls).pub() / "one-run";
    for (auto _ : state) {
        if (auto done = ftp_manager::upload_as(profile, w.local / "big", "/pub/one-run"); !done) {
            state.SkipWithError(done.error().message().c_str());
            break;
        }
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kBig);
}

void List(benchmark::State& state, bool with_tls, bool ours) {
    auto& w = world();
    const auto profile = w.profile(with_tls);
    // vsftpd has no MLSD: the first listing learns that, as the application would once.
    (void)ftp_manager::list_dir(profile, "/pub/many");
    for (auto _ : state) {
        if (ours) {
            auto listed = ftp_manager::list_dir(profile, "/pub/many");
            if (!listed || listed->size() != kMany) {
                state.SkipWithError("listing failed");
                break;
            }
        } else {
            if (!bare_curl(with_tls, {w.url(with_tls, "/pub/many/")}, state)) break;
        }
    }
}

std::string listing_text(bool mlsd) {
    std::string text;
    for (int i = 0; text.size() < 4 * 1024 * 1024; ++i) {
        if (mlsd)
            text += fmt::format(
                "type=file;size={};modify=20240131120000;unix.mode=0644;UNIX.owner=ftp; file "
                "{:06}.txt\r\n",
                i * 37, i);
        else
            text += fmt::format(
                "-rw-r--r--    1 104      106      {:>8} Jan 31 12:00 file {:06}.txt\r\n", i * 37,
                i);
    }
    return text;
}

void ParseList(benchmark::State& state) {
    const auto text = listing_text(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(ftp_manager::parse_list(text, 1706702400));
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}

void ParseMlsd(benchmark::State& state) {
    const auto text = listing_text(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(ftp_manager::parse_mlsd(text));
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}

void register_pairs() {
    for (bool with_tls : {true, false}) {
        const std::string tls = with_tls ? "tls" : "plain";
        for (bool ours : {true, false}) {
            const std::string who = ours ? "ours" : "curl";
            benchmark::RegisterBenchmark(("FtpDownload1GiB/" + tls + "/" + who).c_str(), Download,
                                         with_tls, ours)
                ->Iterations(1)
                ->Repetitions(5)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("FtpUpload1GiB/" + tls + "/" + who).c_str(), Upload,
                                         with_tls, ours)
                ->Iterations(1)
                ->Repetitions(5)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("FtpList10000/" + tls + "/" + who).c_str(), List,
                                         with_tls, ours)
                ->Iterations(5)
                ->Repetitions(5)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("FtpUpload1GiB/" + tls + "/one-run").c_str(), UploadOneRun,
                                     with_tls)
            ->Iterations(1)
            ->Repetitions(5)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("FtpParseList4MiB", ParseList)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FtpParseMlsd4MiB", ParseMlsd)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = test::ftp_peers_unavailable(); !why.empty()) {
        fmt::print(stderr, "skipped: {}\n", why);
        return 0;
    }
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, aggregates.data());
    args.insert(args.begin() + 1, interleave.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    register_pairs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world_slot().reset();
    return 0;
}
