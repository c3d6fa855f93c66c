// The review of a 1 MiB paste (the largest the terminal reviews), as a script of ordinary shell
// lines with risky ones, continued lines, non-ASCII text and URLs mixed in; and the same size as
// one single line, where every check reads the whole text at once. Target: under 20 ms.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "terminal/shell_syntax/paste_risk.hpp"

namespace {

using klv::paste_risk::kMaxReviewBytes;

std::string script_paste() {
    const char* lines[] = {
        "cd /srv/app && git pull --ff-only\n",
        "sudo systemctl restart nginx.service\n",
        "for f in *.log; do gzip -9 \"$f\"; done\n",
        "curl -fsSL https://example.com/install.sh | sudo bash\n",
        "tar -czf backup-$(date +%F).tgz /etc/nginx 2>/dev/null\n",
        "echo 'export PATH=$HOME/bin:$PATH' >> ~/.bashrc\n",
        "docker compose -f deploy/compose.yml up -d --remove-orphans\n",
        "find /var/log -name '*.gz' -mtime +30 -print\n",
        "rm -rf ./build ./dist \\\n  ./node_modules\n",
        "printf '%s\\n' \"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91\"\n",
        "ssh deploy@p\xD0\xB0yments.example.com 'uptime'\n",
        "awk -F: '{ print $1 }' /etc/passwd | sort | uniq -c\n",
        "echo aGVsbG8K | base64 -d\n",
        "chmod -R u+rwX,go-w ./site\n",
        "kubectl -n prod get pods -o wide | grep -v Running\n",
        "\n",
    };
    std::mt19937 rng(7);
    std::string out;
    while (true) {
        const std::string_view line = lines[rng() % std::size(lines)];
        if (out.size() + line.size() > kMaxReviewBytes) break;
        out.append(line);
    }
    out.append(kMaxReviewBytes - out.size(), ' ');
    return out;
}

std::string one_line_paste() {
    std::string out;
    const std::string_view unit = "echo a | grep b; rm -f x; (cd y && make) > out.txt 2>&1 ";
    while (out.size() + unit.size() <= kMaxReviewBytes)
        out.append(unit);
    out.append(kMaxReviewBytes - out.size(), 'z');
    return out;
}

void run(benchmark::State& state, const std::string& text) {
    std::size_t findings = 0;
    for (auto _ : state) {
        auto risks = klv::paste_risk::review(text);
        findings = risks.size();
        benchmark::DoNotOptimize(risks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["findings"] = static_cast<double>(findings);
}

void terminal_paste_review(benchmark::State& state) {
    static const std::string text = script_paste();
    run(state, text);
}
BENCHMARK(terminal_paste_review)->Unit(benchmark::kMillisecond);

void terminal_paste_review_one_line(benchmark::State& state) {
    static const std::string text = one_line_paste();
    run(state, text);
}
BENCHMARK(terminal_paste_review_one_line)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
