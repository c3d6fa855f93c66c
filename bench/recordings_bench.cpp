// The recording library beside the programs an operator would use instead, on the same files in
// the same run: read_asciicast and read_plain_text of a 68 MiB recording beside `asciinema cat`
// of it to /dev/null (with the library's peak heap growth against the file's size), the list of
// 1,000 recordings of 1 MiB with 20 bookmarks each beside a bash loop of `head -n 1` and
// `tail -c 65536 | tail -n 1` over them, and 100 bookmark adds in a row (each synced to disk).
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true and compare the
// medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live_heap.hpp"
#include "recording/bookmarks.hpp"
#include "recording/format.hpp"
#include "recording/library.hpp"
#include "recording/plain_text.hpp"
#include "recording/retention.hpp"

namespace fs = std::filesystem;
using namespace klv::session_recording;

namespace {

fs::path bench_root() {
    const char* base = std::getenv("KLV_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : "/tmp") / "klv-recordings-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

std::string header(std::int64_t ts) {
    return header_line({.session_id = "term-1",
                        .kind = "ssh",
                        .server_id = "srv-1",
                        .server_name = "web01",
                        .environment = "production"},
                       200, 50, ts);
}

// A listing-like stream of coloured lines, about 4 KiB per output event.
std::string event_block(double& t, std::size_t& n) {
    std::string data;
    while (data.size() < 4096) {
        data += "\x1b[01;34mdir" + std::to_string(n) + "\x1b[0m  \x1b[01;32mrun.sh\x1b[0m  notes-" +
                std::to_string(n * 7) + ".txt  caf\xc3\xa9 \xe2\x82\xac\r\n";
        ++n;
    }
    t += 0.013;
    return event_line(t, 'o', data);
}

struct World {
    fs::path root = bench_root();
    fs::path big_folder = root / "big";
    std::string big_id = "a0000000-0000-4000-8000-000000000001";
    fs::path list_folder = root / "list";
    std::uint64_t big_size = 0;

    World() {
        fs::create_directories(big_folder);
        {
            std::ofstream out(recording_path(big_folder, big_id), std::ios::binary);
            std::string text = header(1740821400);
            double t = 0;
            std::size_t n = 0;
            while (text.size() < 68ull * 1048576 - 8192)
                text += event_block(t, n);
            out << text;
            big_size = text.size();
        }
        fs::create_directories(list_folder);
        std::string tail;
        {
            double t = 100;
            std::size_t n = 0;
            while (tail.size() < 65536)
                tail += event_block(t, n);
        }
        for (int i = 0; i < 1000; ++i) {
            char id[37];
            std::snprintf(id, sizeof id, "b0000000-0000-4000-8000-%012d", i);
            const fs::path p = recording_path(list_folder, id);
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const std::string head = header(1740821400 + i);
            (void)::write(fd, head.data(), head.size());
            // The middle is a hole: neither reader looks at it.
            (void)::pwrite(fd, tail.data(), tail.size(), 1048576 - static_cast<off_t>(tail.size()));
            ::close(fd);
            std::vector<Bookmark> marks;
            for (int b = 0; b < 20; ++b)
                marks.push_back({"c0000000-0000-4000-8000-0000000000" + std::to_string(10 + b),
                                 static_cast<std::uint64_t>(b) * 1000, "step " + std::to_string(b),
                                 "2025-03-01T09:30:00Z"});
            if (!write_bookmarks(list_folder, id, marks)) std::abort();
        }
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

World& world() {
    static World w;
    return w;
}

// `asciinema cat` on a pseudo-terminal of its own (it opens /dev/tty), its output to /dev/null.
void asciinema_cat(const fs::path& cast) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("asciinema", "asciinema", "cat", cast.c_str(), nullptr);
        ::_exit(127);
    }
    char buf[4096];
    while (::read(master, buf, sizeof buf) > 0) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_ReadAsciicast(benchmark::State& state) {
    auto& w = world();
    long long peak = 0;
    for (auto _ : state) {
        klv::bench::PeakWatch watch;
        auto text = read_asciicast(w.big_folder, w.big_id);
        if (!text) state.SkipWithError(text.error().display().c_str());
        benchmark::DoNotOptimize(text);
        peak = std::max(peak, watch.growth());
    }
    state.counters["file_MiB"] = static_cast<double>(w.big_size) / 1048576.0;
    state.counters["peak_heap_x_file"] =
        static_cast<double>(peak) / static_cast<double>(w.big_size);
}

void BM_ReadPlainText(benchmark::State& state) {
    auto& w = world();
    long long peak = 0;
    for (auto _ : state) {
        klv::bench::PeakWatch watch;
        auto text = read_plain_text(w.big_folder, w.big_id);
        if (!text) state.SkipWithError(text.error().display().c_str());
        benchmark::DoNotOptimize(text);
        peak = std::max(peak, watch.growth());
    }
    state.counters["peak_heap_x_file"] =
        static_cast<double>(peak) / static_cast<double>(w.big_size);
}

void BM_AsciinemaCat(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state)
        asciinema_cat(recording_path(w.big_folder, w.big_id));
}

// The file work of session_recordings_list: the prune (nothing to delete) and the list.
void BM_List1000(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto pruned = prune(w.list_folder, 1ull << 40, 3650, {}, retention_now());
        auto listed = list(w.list_folder, {});
        if (!pruned || !listed || listed->size() != 1000) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(listed);
    }
}

void BM_BashHeadTail1000(benchmark::State& state) {
    auto& w = world();
    const fs::path script = w.root / "peer.sh";
    {
        std::ofstream out(script);
        out << "cd '" << w.list_folder.string()
            << "' && for f in *.cast; do head -n 1 \"$f\"; tail -c 65536 \"$f\" | tail -n 1; "
               "done > /dev/null\n";
    }
    const std::string cmd = "bash '" + script.string() + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("bash failed");
}

void BM_HundredBookmarkAdds(benchmark::State& state) {
    auto& w = world();
    const std::string id = "d0000000-0000-4000-8000-000000000001";
    {
        std::ofstream out(recording_path(w.root, id));
        out << header(1740821400);
    }
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            if (!add_bookmark(w.root, id, static_cast<std::uint64_t>(i) * 10, "step"))
                state.SkipWithError("add failed");
        state.PauseTiming();
        (void)write_bookmarks(w.root, id, {});
        state.ResumeTiming();
    }
    state.counters["ms_per_add"] = benchmark::Counter(
        100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ReadAsciicast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadPlainText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AsciinemaCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_List1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BashHeadTail1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HundredBookmarkAdds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
