// The container commands' runs and readers. Against a loopback sshd whose sessions find a fake
// engine that prints prepared outputs at once (200 containers): the inventory and the stats
// sample through our launcher and reader, each beside a bare `ssh ... /bin/sh -s` of the same
// engine commands, taking turns (counters: the medians of 20 and their ratio; for the stats also
// the ratio to `docker stats --no-stream` alone); a log stream of 200,000 lines to a counting
// channel beside `ssh ... docker logs` read to its end (lines per second of each). And the
// readers beside `jq` over the same text in the same run: the inventory of 1,000 containers,
// 5,000 images through json_values and parse_images, and inspect masking of 4 MiB against
// `jq -S .`; compose masking of 1 MiB in MB/s. Each reader also reports its peak heap growth as a
// share of three times its input plus its result.
//
// Measured on the release build (a 15-core machine shared with other builds; medians of 20):
// inventory of 200 ours 241 ms, bare 236 ms, ratio 1.02 (target 1.05; an earlier run 1.08);
// stats ours 239 ms, bare 236 ms, ratio 1.02, 1.04 to `docker stats --no-stream` alone; logs of
// 200,000 lines ours 509k lines/s, bare 726k, ratio 0.70 (target 1.0: missed, the cost is the
// streamed run's framing of each piece, which this module does not own); the inventory of 1,000
// (626 KiB) 46.5 MiB/s against jq's 14.6 (3.2x), peak 0.78 of three times input plus result;
// 5,000 images 58.7 against 19.1 MiB/s (3.1x), peak 0.99; inspect masking of 4 MiB 23.5 against
// jq -S's 11.7 MiB/s (2.0x), peak 2.03 (target 1: missed, the whole document is held as a tree);
// compose masking of 1 MiB 294 MB/s (target 200).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dispatch/channel.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "live_heap.hpp"
#include "models/server.hpp"
#include "operations/containers/scripts.hpp"
#include "operations/docker_inventory.hpp"
#include "os/process_group.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_run.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
namespace di = docker_inventory;
using Clock = std::chrono::steady_clock;

std::string container_row(int i) {
    const std::string n = std::to_string(i);
    return R"({"Command":"\"nginx -g 'daemon off;'\"","CreatedAt":"2024-05-01 10:00:00 +0000 UTC","ID":")" +
           std::string(60, 'a') + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n +
           R"(","Image":"registry.example.com/team/app-)" + n +
           R"(:1.2.3","Labels":"com.docker.compose.project=shop,com.docker.compose.service=svc)" +
           n +
           R"(,com.docker.compose.project.config_files=/srv/shop/compose.yml,com.docker.compose.project.working_dir=/srv/shop,maintainer=ops@example.com","LocalVolumes":"1","Mounts":"data)" +
           n + R"(","Names":"app-)" + n + R"(","Networks":"shop_default","Ports":"0.0.0.0:)" +
           std::to_string(8000 + i) + R"(->80/tcp, :::)" + std::to_string(8000 + i) +
           R"J(->80/tcp","RunningFor":"2 weeks ago","Size":"2B","State":"running","Status":"Up 2 weeks (healthy)"})J";
}

std::string stats_row(int i) {
    return R"({"BlockIO":"12.3MB / 4.1kB","CPUPerc":"1.50%","Container":"abc","ID":"abc","MemPerc":"9.77%","MemUsage":"100MiB / 1GiB","Name":"app-)" +
           std::to_string(i) + R"(","NetIO":"1.2kB / 648B","PIDs":"5"})";
}

std::string image_row(int i) {
    const std::string n = std::to_string(i);
    return R"({"Containers":"N/A","CreatedAt":"2024-05-01 10:00:00 +0000 UTC","CreatedSince":"2 weeks ago","Digest":"<none>","ID":"sha256:)" +
           std::string(60, 'b') + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n +
           R"(","Repository":"registry.example.com/team/app-)" + n +
           R"(","SharedSize":"N/A","Size":"187MB","Tag":"1.2.3","UniqueSize":"N/A","VirtualSize":"187MB"})";
}

std::string lines_of(int count, std::string (*row)(int)) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += row(i) + "\n";
    return out;
}

struct World {
    test::TempDir home;
    test::TempDir fakes;
    test::ScopedEnv env;
    std::unique_ptr<test::Sshd> sshd;
    models::Server server;

    World() {
        env.set("HOME", home.path().string());
        const auto& d = fakes.path();
        test::write_file(d / "version",
                         R"({"Client":{"Version":"26.1"},"Server":{"Version":"26.0"}})"
                         "\n");
        test::write_file(d / "ps", lines_of(200, container_row));
        test::write_file(
            d / "compose",
            R"J([{"Name":"shop","Status":"running(200)","ConfigFiles":"/srv/shop/compose.yml"}])J"
            "\n");
        test::write_file(d / "stats", lines_of(200, stats_row));
        std::string ids, restarts, logs;
        for (int i = 0; i < 200; ++i) {
            ids += "id" + std::to_string(i) + "\n";
            restarts += "/app-" + std::to_string(i) + " 0 false\n";
        }
        test::write_file(d / "ids", ids);
        test::write_file(d / "restarts", restarts);
        for (int i = 0; i < 200000; ++i)
            // Short enough that 200,000 of them stay within the stream's 8 MiB.
            logs += "2024-05-01T10:00:00Z GET /i/" + std::to_string(i) + " 200\n";
        test::write_file(d / "logs", logs);
        // An engine that prints the prepared outputs at once.
        test::write_file(d / "docker",
                         "#!/bin/sh\nd=" + d.string() +
                             "\ncase \"$1\" in\nversion) cat \"$d/version\";;\n"
                             "ps) case \"$2\" in -aq) cat \"$d/ids\";; *) cat \"$d/ps\";; esac;;\n"
                             "compose) cat \"$d/compose\";;\nstats) cat \"$d/stats\";;\n"
                             "inspect) cat \"$d/restarts\";;\nlogs) cat \"$d/logs\";;\nesac\n",
                         0755);
        sshd = std::make_unique<test::Sshd>(
            test::SshdOptions{.extra_config = {"SetEnv HOME=" + home.path().string() +
                                               " PATH=" + d.string() + ":/usr/bin:/bin"}});
        (void)host_identity::init(home / "known_hosts");
        test::write_file(home / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd->port()) + " " +
                             test::read_file(sshd->dir() / "hostkey.pub"),
                         0600);
        ssh_manager::testing::set_askpass_executable("/bin/false");
        server.id = "bench";
        server.name = "bench";
        server.host = "127.0.0.1";
        server.port = sshd->port();
        server.username = sshd->user();
        server.private_key_path = sshd->user_key().string();
    }

    std::vector<std::string> bare(const std::string& command) const {
        auto args = sshd->ssh_args();
        args.insert(args.end(), {"-o", "BatchMode=yes", "-T", sshd->destination(), command});
        return args;
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

const auto kMarkers = di::Markers::fresh();

// Ours (the launcher and the reader) and the bare script (and a second bare command when given),
// taking turns; 20 iterations.
template <class Parse>
void compare(benchmark::State& state, const std::string& script, Parse parse,
             const std::string& bare_script, const std::string& alone = {}) {
    auto& w = world();
    std::vector<double> ours, bare, only;
    const auto cancel = child_cancel::make_flag();
    int turn = 0;
    const int kinds = alone.empty() ? 2 : 3;
    for (auto _ : state) {
        for (int k = 0; k < kinds; ++k) {
            const int which = (k + turn) % kinds;
            const auto t = Clock::now();
            if (which == 0) {
                auto ran = ssh_manager::run_script_cancellable(w.server, script, cancel,
                                                               std::chrono::seconds(150));
                if (!ran || !parse(*ran))
                    return state.SkipWithError("our run or its reading failed");
                ours.push_back(ms_since(t));
            } else if (which == 1) {
                if (test::run_process(w.bare("/bin/sh -s"), {.stdin_data = bare_script})
                        .exit_code != 0)
                    return state.SkipWithError("the bare run failed");
                bare.push_back(ms_since(t));
            } else {
                if (test::run_process(w.bare("/bin/sh -s"), {.stdin_data = alone}).exit_code != 0)
                    return state.SkipWithError("the bare single command failed");
                only.push_back(ms_since(t));
            }
        }
        turn = (turn + 1) % kinds;
    }
    state.counters["ours_ms_median"] = median(ours);
    state.counters["bare_ms_median"] = median(bare);
    state.counters["ratio"] = median(ours) / median(bare);
    if (!only.empty()) {
        state.counters["alone_ms_median"] = median(only);
        state.counters["ratio_to_alone"] = median(ours) / median(only);
    }
}

void BM_InventoryOf200(benchmark::State& state) {
    compare(
        state, di::inventory_script(kMarkers),
        [](const ssh_manager::RemoteRun& r) {
            auto inv = di::parse_inventory(r, kMarkers, 0);
            return inv && inv->containers.size() == 200;
        },
        "docker version --format '{{json .}}'; docker ps -a --no-trunc --format '{{json .}}'; "
        "docker compose ls -a --format json\n");
}
BENCHMARK(BM_InventoryOf200)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_StatsOf200(benchmark::State& state) {
    compare(
        state, di::stats_script(kMarkers),
        [](const ssh_manager::RemoteRun& r) {
            auto s = di::parse_stats(r, kMarkers, 0);
            return s && s->containers.size() == 200;
        },
        "docker stats --no-stream --format '{{json .}}'; ids=$(docker ps -aq --no-trunc); "
        "docker inspect --type container --format '{{.Name}} {{.RestartCount}} "
        "{{.State.OOMKilled}}' $ids\n",
        "docker stats --no-stream --format '{{json .}}'\n");
}
BENCHMARK(BM_StatsOf200)->Iterations(20)->Unit(benchmark::kMillisecond);

// Counts the lines of the output frames it is sent.
class CountingChannel final : public dispatch::OutputChannel {
  public:
    const std::string& id() const override { return id_; }
    Status send_frame(dispatch::FrameKind, std::string_view body) override {
        // A line feed inside the frame's JSON text is written "\n".
        for (auto at = body.find("\\n"); at != std::string_view::npos;
             at = body.find("\\n", at + 2))
            ++lines;
        return {};
    }
    Status try_send_frame(dispatch::FrameKind kind, std::string_view body) override {
        return send_frame(kind, body);
    }
    void close() override { closed_ = true; }
    bool closed() const override { return closed_; }
    long lines = 0;

  private:
    std::string id_ = "bench";
    bool closed_ = false;
};

void BM_Logs200000Lines(benchmark::State& state) {
    auto& w = world();
    std::vector<double> ours, bare;
    int n = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const int which = (k + n) % 2;
            const auto t = Clock::now();
            if (which == 0) {
                CountingChannel channel;
                auto summary = commands::remote::stream_log(
                    w.server, "bench-" + std::to_string(n),
                    di::logs_command("web", 0, std::nullopt, false), channel);
                if (!summary || summary->exit_code != 0 || channel.lines < 200000)
                    return state.SkipWithError("our stream failed");
                ours.push_back(ms_since(t));
            } else {
                const auto r =
                    test::run_process(w.bare("docker logs --timestamps --tail 0 -- web"));
                if (r.exit_code != 0 || std::count(r.out.begin(), r.out.end(), '\n') != 200000)
                    return state.SkipWithError("the bare logs failed");
                bare.push_back(ms_since(t));
            }
        }
        ++n;
    }
    state.counters["ours_lines_per_s"] = 200000 / (median(ours) / 1000);
    state.counters["bare_lines_per_s"] = 200000 / (median(bare) / 1000);
    state.counters["ratio"] = median(bare) / median(ours);
}
BENCHMARK(BM_Logs200000Lines)->Iterations(20)->Unit(benchmark::kMillisecond);

// A reader over `input` beside `jq <filter>` over the same text: throughput of each and the
// peak heap growth of ours.
template <class Parse>
void against_jq(benchmark::State& state, const std::string& input, const std::string& jq_input,
                const std::string& filter, Parse parse) {
    test::TempDir dir;
    test::write_file(dir / "input", jq_input);
    std::vector<double> ours, jq;
    long long peak = 0, result_bytes = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        const long long before = bench::g_live.load();
        {
            const bench::PeakWatch watch;
            auto result = parse(input);
            peak = std::max(peak, watch.growth());
            result_bytes = bench::g_live.load() - before;
            benchmark::DoNotOptimize(result);
        }
        ours.push_back(ms_since(t));
        t = Clock::now();
        const auto r = test::run_process({"/usr/bin/jq", filter, ".", (dir / "input").string()});
        if (r.exit_code != 0) return state.SkipWithError("jq failed");
        jq.push_back(ms_since(t));
    }
    const double mib = static_cast<double>(input.size()) / 1048576;
    state.counters["ours_MiB_per_s"] = mib / (median(ours) / 1000);
    state.counters["jq_MiB_per_s"] = mib / (median(jq) / 1000);
    state.counters["ratio"] = median(jq) / median(ours);
    state.counters["input_KiB"] = static_cast<double>(input.size()) / 1024;
    state.counters["peak_vs_3x_input_plus_result"] =
        static_cast<double>(peak) /
        static_cast<double>(3 * input.size() + std::max(0LL, result_bytes));
}

void BM_ParseInventory1000VsJq(benchmark::State& state) {
    const std::string k = kMarkers.token();
    const std::string ps = lines_of(1000, container_row);
    const std::string out = k + "@@ENGINE@@\ndocker\n" + k + "@@VERSION@@\n{}\n" + k +
                            "@@RC@@ 0\n" + k + "@@PS@@\n" + ps + k + "@@RC@@ 0\n" + k + "@@END@@\n";
    // jq reads the JSON rows alone.
    against_jq(state, out, ps, "-c", [](const std::string& in) {
        return di::parse_inventory({in, "", 0, true}, kMarkers, 0);
    });
}
BENCHMARK(BM_ParseInventory1000VsJq)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Images5000VsJq(benchmark::State& state) {
    const std::string k = kMarkers.token();
    const std::string rows = lines_of(5000, image_row);
    const std::string out =
        k + "@@IMAGES@@\n" + rows + k + "@@RC@@ 0\n" + k + "@@USERS@@\n" + k + "@@END@@\n";
    against_jq(state, out, rows, "-c", [](const std::string& in) {
        return di::parse_image_listing({in, "", 0, true}, kMarkers, 0);
    });
}
BENCHMARK(BM_Images5000VsJq)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_MaskInspect4MiBVsJq(benchmark::State& state) {
    std::string doc = "[";
    int i = 0;
    while (doc.size() < 4 * 1048576) {
        if (i) doc += ",";
        doc +=
            R"({"Id":")" + std::to_string(i) +
            R"(","Config":{"Env":["PATH=/usr/bin","DB_PASSWORD=hunter2","API_TOKEN=abc","LANG=C.UTF-8"],"CreateCommand":["podman","run","--env=GITHUB_TOKEN=ghp","--name","db"],"Labels":{"a":"b","c":"d"}},"State":{"Status":"running","Pid":1234,"StartedAt":"2024-05-01T10:00:00Z"},"Mounts":[{"Type":"volume","Name":"data","Destination":"/data"}]})";
        ++i;
    }
    doc += "]";
    against_jq(state, doc, doc, "-S", [](const std::string& in) { return di::mask_inspect(in); });
}
BENCHMARK(BM_MaskInspect4MiBVsJq)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_MaskCompose1MiB(benchmark::State& state) {
    std::string text;
    int i = 0;
    while (text.size() < 1048576) {
        text +=
            "services:\n  svc" + std::to_string(i) +
            ":\n    image: registry.example.com/app:1.2\n    environment:\n"
            "      POSTGRES_PASSWORD: hunter2\n      - API_TOKEN=abc\n      LANG: C\n"
            "    private_key: |\n      line one\n      line two\n    ports:\n      - \"80:80\"\n";
        ++i;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(di::mask_compose_secrets(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskCompose1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
