// The terminal history: the inline-secret test over 10,000 varied command lines beside Python's
// re testing the same 35 patterns on the same lines (target: at most 1.0x Python's time), the
// latency of terminal_history_record (one transaction each; p50 and p99 reported) and the list
// of a server's 500 lines (target: under 5 ms), over a real database file.
//
// Each repetition of the pattern benchmark times our pass and then Python's pass (Python times
// its own loop, so its start-up and compiling stay out), so the two take turns; run with
// --benchmark_repetitions=5 or more and compare the medians of the counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/history/commands.hpp"
#include "terminal/history/patterns/inline_secrets.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;

// 10,000 lines: ordinary commands of many shapes, with one in ten carrying an inline secret.
const std::vector<std::string>& lines() {
    static const std::vector<std::string> out = [] {
        const char* plain[] = {
            "ls -la /srv/app/releases/{n}",
            "cd /var/www/site{n} && git pull --ff-only",
            "sudo systemctl restart nginx.service",
            "journalctl -u app{n} -n 200 --no-pager | grep -i error",
            "docker compose -f deploy/compose.yml up -d --remove-orphans",
            "kubectl -n prod get pods -o wide | grep -v Running",
            "tar -czf backup-{n}.tgz /etc/nginx 2>/dev/null",
            "find /var/log -name '*.gz' -mtime +{n} -print",
            "awk -F: '{ print $1 }' /etc/passwd | sort | uniq -c",
            "curl -fsS https://status.example.com/api/v{n}/health",
            "rsync -avz ./dist/ deploy@web-{n}:/srv/app/",
            "echo caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC {n}",
            "python3 manage.py migrate --database replica{n}",
            "grep -rn TODO src/ | wc -l",
            "ssh deploy@db-{n} uptime",
        };
        const char* secret[] = {
            "mysql -u root -pS3cret{n} app",
            "export API_TOKEN=tok{n}",
            "curl -H 'Authorization: Bearer abc{n}' https://api",
            "git clone https://bob:pw{n}@git.example.com/repo",
            "cat <<EOF > /tmp/x{n}",
        };
        std::mt19937 rng(11);
        std::vector<std::string> v;
        for (int i = 0; i < 10000; ++i) {
            std::string line =
                (i % 10 == 9) ? secret[rng() % std::size(secret)] : plain[rng() % std::size(plain)];
            auto at = line.find("{n}");
            if (at != std::string::npos) line.replace(at, 3, std::to_string(rng() % 100000));
            v.push_back(std::move(line));
        }
        return v;
    }();
    return out;
}

constexpr int kPasses = 5;

const char* kPython = R"PY(
import json, re, sys, time
patterns = [re.compile(p) for p in open(sys.argv[1], encoding="utf-8").read().split("\n") if p]
lines = json.load(open(sys.argv[2], encoding="utf-8"))
passes = int(sys.argv[3])
start = time.perf_counter()
hits = 0
for _ in range(passes):
    for line in lines:
        if any(p.search(line) for p in patterns):
            hits += 1
print(time.perf_counter() - start, hits)
)PY";

void BM_InlineSecretsBesidePythonRe(benchmark::State& state) {
    test::TempDir dir;
    {
        std::ofstream p(dir / "patterns.txt");
        for (std::size_t i = 0; i < terminal_history::kInlineSecretPatternCount; ++i)
            p << terminal_history::inline_secret_pattern(i) << "\n";
        std::ofstream l(dir / "lines.json");
        l << "[";
        for (std::size_t i = 0; i < lines().size(); ++i) {
            l << (i ? "," : "") << "\"";
            for (char c : lines()[i]) {
                if (c == '"' || c == '\\') l << '\\';
                l << c;
            }
            l << "\"";
        }
        l << "]";
        std::ofstream(dir / "peer.py") << kPython;
    }
    double ours_s = 0, python_s = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        hits = 0;
        for (int pass = 0; pass < kPasses; ++pass)
            for (const auto& line : lines())
                hits += terminal_history::looks_like_inline_secret(line) ? 1 : 0;
        ours_s = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(ours_s);

        auto peer = test::run_process({"/usr/bin/python3", (dir / "peer.py").string(),
                                       (dir / "patterns.txt").string(),
                                       (dir / "lines.json").string(), std::to_string(kPasses)});
        if (peer.exit_code != 0) {
            state.SkipWithError(("python3 failed: " + peer.err).c_str());
            return;
        }
        python_s = std::stod(peer.out);
        const std::size_t python_hits = std::stoul(peer.out.substr(peer.out.find(' ') + 1));
        if (python_hits != hits) {
            state.SkipWithError("Python's re and ours disagree on the lines");
            return;
        }
    }
    const double per_pass = 1e3 / kPasses;
    state.counters["ours_ms_per_10k"] = ours_s * per_pass;
    state.counters["python_re_ms_per_10k"] = python_s * per_pass;
    state.counters["ratio_to_python"] = ours_s / python_s;
    state.counters["secret_lines"] = static_cast<double>(hits / kPasses);
}
BENCHMARK(BM_InlineSecretsBesidePythonRe)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

struct Store {
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    Store() {
        auto connection = database::open(dir.path());
        if (!connection) throw std::runtime_error(connection.error().display());
        state = std::make_shared<AppState>(std::move(*connection), false);
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_HistoryRecord(benchmark::State& state) {
    Store store;
    std::vector<double> micros;
    std::size_t n = 0;
    for (auto _ : state) {
        const std::string& line = lines()[n % lines().size()];
        const auto start = Clock::now();
        auto r = commands::history::record(*store.state, "srv-" + std::to_string(n % 4), line,
                                           clock::system());
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        micros.push_back(took);
        ++n;
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_HistoryRecord)->Iterations(4000)->Unit(benchmark::kMicrosecond);

void BM_HistoryListOf500(benchmark::State& state) {
    Store store;
    for (int i = 0; i < 600; ++i)
        (void)commands::history::record(*store.state, "srv", "echo line " + std::to_string(i),
                                        clock::system());
    std::size_t rows = 0;
    for (auto _ : state) {
        auto listed = commands::history::list(*store.state, "srv");
        if (!listed) {
            state.SkipWithError(listed.error().message().c_str());
            return;
        }
        rows = listed->size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_HistoryListOf500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
