// The remote search and the text editor against a loopback sshd (internal-sftp), each beside
// OpenSSH's own client with the same key, known hosts and options, in interleaved runs
// (KLV_BENCH_RUNS, default 5); counters are medians in seconds and the ratios ours/theirs:
// - BM_SearchByName: the search script by name over a tree of 200,000 entries with fewer than
//   500 hits, over the warm master, beside `ssh host find DIR -xdev -iname '*x*'` (target: at
//   most 1.0).
// - BM_SearchByContent: the search script by text over 20,000 text files beside
//   `ssh host grep -rlIiF TEXT DIR` (target: at most 1.0).
// - BM_TextOpenAndSave: the editor's open of a 5 MiB text file (stat, download job, classify)
//   beside `sftp -b` get (target: at most 1.0), and its checked save (stat, version fetch,
//   upload, stat) beside `sftp -b` get then put (target: at most 1.0).
// KLV_BENCH_DIR chooses the folder of the trees and files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "files/commands/search.hpp"
#include "files/commands/text_editor.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "loopback_peer.hpp"
#include "os/shell.hpp"
#include "ssh/remote_search.hpp"
#include "ssh/remote_text.hpp"
#include "ssh/ssh_args.hpp"
#include "store/database.hpp"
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
using bench::timed;
void run_or_say(const std::vector<std::string>& argv) {
    const auto r = test::run_process(argv, {.timeout_seconds = 1200});
    if (r.exit_code != 0 && r.exit_code != 1)
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
}

// One loopback server with the manager's warm master, the application's state and OpenSSH's
// client set up with the same key and options.
struct World {
    test::Sshd server{[] {
        test::SshdOptions o;
        o.sftp_subsystem = "internal-sftp";
        return o;
    }()};
    test::TempDir store, control, db;
    fs::path dir;
    models::Server profile;
    std::shared_ptr<TransferManager> manager;
    std::shared_ptr<AppState> state;
    std::unique_ptr<test::TempDir> work;

    World() {
        bench::trust_peers(store.path(), {&server});
        if (const char* base = std::getenv("KLV_BENCH_DIR")) {
            dir = fs::path(base) / "klv-file-editor-bench";
            fs::remove_all(dir);
            fs::create_directories(dir);
        } else {
            work = std::make_unique<test::TempDir>();
            dir = work->path();
        }
        profile = bench::profile_of(server, "bench");
        fs::permissions(control.path(), fs::perms::owner_all, fs::perm_options::replace);
        manager = std::make_shared<TransferManager>(control.path());
        manager->set_self(manager);
        (void)manager->master_or_direct_with(profile, true);
        auto connection = database::open(db.path());
        if (!connection) std::abort();
        state = std::make_shared<AppState>(std::move(*connection), false);
    }
    ~World() {
        manager->shutdown();
        if (!work) fs::remove_all(dir);
    }
    std::vector<std::string> opts() const { return bench::openssh_options(profile); }
    void ssh(const std::string& command) const {
        std::vector<std::string> argv{"/usr/bin/ssh", "-p", std::to_string(profile.port)};
        const auto o = opts();
        argv.insert(argv.end(), o.begin(), o.end());
        argv.insert(argv.end(), {profile.username + "@" + profile.host, command});
        run_or_say(argv);
    }
    void sftp_batch(const std::string& commands) const {
        test::write_file(dir / "batch", commands);
        std::vector<std::string> argv{"/usr/bin/sftp",          "-q", "-b",
                                      (dir / "batch").string(), "-P", std::to_string(profile.port)};
        const auto o = opts();
        argv.insert(argv.end(), o.begin(), o.end());
        argv.push_back(profile.username + "@" + profile.host);
        run_or_say(argv);
    }
    // The search as sftp_search runs it: the script over the master, read by the parser.
    std::size_t search(const remote_search::SearchRequest& request) {
        const auto limit = commands::files::editor_open_limit(*state);
        const std::string script = commands::files::search_script(request, limit.value_or(0));
        const auto socket = manager->master_or_direct_with(profile, true);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto run = manager->run_over_master_bounded(profile, *socket, script, flag,
                                                    commands::files::kSearchLimit);
        if (!run) return 0;
        const remote_search::ParseHelpers helpers{
            [](std::string_view) { return false; },
            [](const ssh_manager::RemoteRun&, std::string_view lead) {
                return Error(std::string(lead));
            }};
        auto result = remote_search::parse(*run, request.path, std::nullopt, helpers);
        return result ? result->hits.size() : 0;
    }
};

void report(benchmark::State& state, const char* name, const std::vector<double>& ours,
            const std::vector<double>& theirs) {
    state.counters[std::string(name) + "_s"] = median(ours);
    state.counters[std::string(name) + "_peer_s"] = median(theirs);
    state.counters[std::string(name) + "_ratio"] = median(ours) / median(theirs);
}

void BM_SearchByNameAndContent(benchmark::State& state) {
    World w;
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    // 2,000 folders of 99 files: 200,000 entries, 400 of them named with an "x".
    const fs::path names = w.dir / "names";
    for (int d = 0; d < 2000; ++d) {
        const fs::path folder = names / fmt::format("d{:04}", d);
        fs::create_directories(folder);
        for (int f = 0; f < 99; ++f)
            std::ofstream(folder / (d % 5 == 0 && f == 0 ? fmt::format("box{:02}", f)
                                                         : fmt::format("f{:02}", f)));
    }
    // 20,000 small text files, 300 of which hold the text.
    const fs::path texts = w.dir / "texts";
    for (int d = 0; d < 200; ++d) {
        const fs::path folder = texts / fmt::format("t{:03}", d);
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f)
            std::ofstream(folder / fmt::format("n{:02}.txt", f))
                << "line one\nline two of some text\n"
                << ((d * 100 + f) % 67 == 0 ? "needle Found here\n" : "nothing\n");
    }
    std::vector<double> by_name, find_peer, by_content, grep_peer;
    std::size_t name_hits = 0, content_hits = 0;
    for (auto _ : state)
        for (int i = 0; i < runs; ++i) {
            by_name.push_back(timed([&] { name_hits = w.search({names.string(), "x", ""}); }));
            find_peer.push_back(timed(
                [&] { w.ssh("find " + shell::quote(names.string()) + " -xdev -iname '*x*'"); }));
            by_content.push_back(timed([&] {
                content_hits = w.search({texts.string(), "", "NEEDLE found"});
            }));
            grep_peer.push_back(timed(
                [&] { w.ssh("grep -rlIiF 'NEEDLE found' " + shell::quote(texts.string())); }));
        }
    report(state, "search_name", by_name, find_peer);
    report(state, "search_content", by_content, grep_peer);
    state.counters["name_hits"] = double(name_hits);
    state.counters["content_hits"] = double(content_hits);
}
BENCHMARK(BM_SearchByNameAndContent)->Unit(benchmark::kSecond)->Iterations(1);

void BM_TextOpenAndSave(benchmark::State& state) {
    World w;
    const int runs = int(env_number("KLV_BENCH_RUNS", 5));
    const fs::path file = w.dir / "five.txt";
    std::string text;
    for (int i = 0; text.size() < 5 * 1024 * 1024 - 64; ++i)
        text += fmt::format("{:08} the quick brown fox jumps over the lazy dog\n", i);
    test::write_file(file, text);
    std::vector<double> open, get_peer, save, get_put_peer;
    for (auto _ : state)
        for (int i = 0; i < runs; ++i) {
            std::optional<remote_text::TextVersion> version;
            open.push_back(timed([&] {
                const auto limit = commands::files::editor_open_limit(*w.state);
                const auto st =
                    commands::files::editable_stat(*w.manager, w.profile, file.string());
                auto bytes = commands::files::fetch_remote(*w.manager, w.profile, file.string());
                if (!limit || !st || !bytes) return;
                auto opened = remote_text::classify(std::move(*bytes), *limit, st->modified);
                if (auto* t = std::get_if<remote_text::OpenText>(&opened)) version = t->version;
            }));
            get_peer.push_back(timed([&] {
                w.sftp_batch("get " + file.string() + " " + (w.dir / "got.txt").string() + "\n");
            }));
            if (!version) {
                std::fprintf(stderr, "the open failed\n");
                continue;
            }
            text[i] = char('a' + i);
            save.push_back(timed([&] {
                auto saved = commands::files::save_text(*w.state, *w.manager, w.profile,
                                                        file.string(), text, *version, false);
                if (!saved || !std::holds_alternative<remote_text::SaveDone>(*saved))
                    std::fprintf(stderr, "the save did not save\n");
            }));
            test::write_file(w.dir / "put.txt", text);
            get_put_peer.push_back(timed([&] {
                w.sftp_batch("get " + file.string() + " " + (w.dir / "got.txt").string() +
                             "\nput " + (w.dir / "put.txt").string() + " " +
                             (w.dir / "peer.txt").string() + "\n");
            }));
        }
    report(state, "open_5mib", open, get_peer);
    report(state, "save_5mib", save, get_put_peer);
}
BENCHMARK(BM_TextOpenAndSave)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
