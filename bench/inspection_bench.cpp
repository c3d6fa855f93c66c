// The readers of the server-inspection scripts, timed on outputs written here: marked sections
// over 4 MiB; a network inspection whose listener list runs one row past what the reader keeps,
// with 200 interfaces and 2,000 routes; a process list of 20,000 rows; 3,000 services. Each also
// reports how much the heap grew at its peak, as a share of three times its input plus the heap
// its result holds.

#include <benchmark/benchmark.h>

#include <string>

#include "live_heap.hpp"
#include "network/commands/network_inspector.hpp"
#include "operations/hosts/process_explorer.hpp"
#include "operations/hosts/services.hpp"
#include "operations/marker_sections.hpp"

namespace {

using namespace klv;

const service_inventory::Markers kMarkers("0123456789abcdef0123456789abcdef");
const std::string& k = kMarkers.token();

std::string sections_output(std::size_t bytes) {
    std::string out;
    int section = 0;
    while (out.size() < bytes) {
        out += k + "@@S" + std::to_string(section++ % 40) + "@@\n";
        for (int i = 0; i < 200; ++i)
            out += "  row " + std::to_string(i) + " some data of a listing\tcolumn\n";
        out += k + "@@RC@@ 0\n";
    }
    return out + k + "@@END@@\n";
}

std::string inspection_output() {
    std::string out = k + "@@LISTEN@@\ntool ss\nNetid State Recv-Q Send-Q Local Peer Process\n";
    for (int i = 0; i < 501; ++i)
        out += "tcp LISTEN 0 128 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
               ":" + std::to_string(1000 + i) +
               " 0.0.0.0:* users:((\"nginx\",pid=" + std::to_string(100 + i) +
               ",fd=6),(\"nginx\",pid=" + std::to_string(200 + i) + ",fd=6))\n";
    out += k + "@@CONNS@@\nESTAB 40\nLISTEN 501\nTIME-WAIT 7\n" + k + "@@ADDR@@\n[";
    for (int i = 0; i < 200; ++i) {
        if (i) out += ",";
        out += R"({"ifindex":)" + std::to_string(i) + R"(,"ifname":"veth)" + std::to_string(i) +
               R"(","mtu":1500,"operstate":"UP","address":"02:00:00:00:00:01","addr_info":[)"
               R"({"family":"inet","local":"10.1.)" +
               std::to_string(i) + R"(.1","prefixlen":24},{"family":"inet6","local":"fe80::)" +
               std::to_string(i) + R"(","prefixlen":64}]})";
    }
    out += "]\n" + k + "@@ROUTE@@\n[";
    for (int i = 0; i < 2000; ++i) {
        if (i) out += ",";
        out += R"({"dst":"10.)" + std::to_string(i / 250) + "." + std::to_string(i % 250) +
               R"(.0/24","gateway":"10.0.0.1","dev":"veth1","protocol":"static","metric":100})";
    }
    out += "]\n" + k + "@@ROUTE6@@\n[]\n" + k + "@@RESOLV@@\nnameserver 1.1.1.1\nsearch lan\n" + k +
           "@@END@@\n";
    return out;
}

std::string process_output(int rows) {
    std::string out = k + "@@ME@@\n0\n" + k + "@@SESSION@@\n1\n" + k +
                      "@@PS@@\n1700000000\n"
                      "    PID    PPID   UID USER %CPU %MEM   RSS ELAPSED STAT COMMAND\n";
    std::string args = k + "@@ARGS@@\n    PID COMMAND\n";
    for (int i = 0; i < rows; ++i) {
        const std::string pid = std::to_string(1000 + i);
        out += "  " + pid + "     1  1000 alice 1.5  0.2  20480  3600 S    worker " + pid + "\n";
        args += "  " + pid + " /usr/bin/worker --id " + pid + " --config /etc/worker.conf\n";
    }
    return out + k + "@@RC@@ 0\n" + args + k + "@@RC@@ 0\n" + k + "@@END@@\n";
}

std::string services_output(int units) {
    std::string out = k + "@@MANAGER@@\nsystemd\n" + k + "@@UNITS@@\n";
    std::string files = k + "@@FILES@@\n";
    for (int i = 0; i < units; ++i) {
        const std::string name = "unit-" + std::to_string(i) + ".service";
        out += name + " loaded active running Unit number " + std::to_string(i) + "\n";
        files += name + " enabled enabled\n";
    }
    return out + k + "@@RC@@ 0\n" + files + k + "@@RC@@ 0\n" + k + "@@END@@\n";
}

// The result is measured as the heap it holds once the reader has returned.
template <class Parse>
void measure(benchmark::State& state, const std::string& input, Parse parse) {
    long long result_bytes = 0;
    long long peak = 0;
    for (auto _ : state) {
        const long long before = klv::bench::g_live.load();
        const klv::bench::PeakWatch watch;
        auto result = parse(input);
        peak = std::max(peak, watch.growth());
        result_bytes = klv::bench::g_live.load() - before;
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["input_KiB"] = static_cast<double>(input.size()) / 1024;
    state.counters["result_KiB"] = static_cast<double>(result_bytes) / 1024;
    state.counters["peak_KiB"] = static_cast<double>(peak) / 1024;
    state.counters["peak_vs_3x_input_plus_result"] =
        static_cast<double>(peak) / static_cast<double>(3 * input.size() + result_bytes);
}

void BM_MarkerSections4MiB(benchmark::State& state) {
    const std::string input = sections_output(4 * 1024 * 1024);
    measure(state, input, [](const std::string& in) { return kMarkers.sections(in); });
}
BENCHMARK(BM_MarkerSections4MiB)->Unit(benchmark::kMillisecond);

void BM_NetworkInspection(benchmark::State& state) {
    const std::string input = inspection_output();
    measure(state, input, [](const std::string& in) {
        return *network_inspector::parse({in, "", 0, true}, kMarkers, 0);
    });
}
BENCHMARK(BM_NetworkInspection)->Unit(benchmark::kMillisecond);

void BM_ProcessList20000(benchmark::State& state) {
    const std::string input = process_output(20000);
    measure(state, input, [](const std::string& in) {
        return *process_explorer::parse_list({in, "", 0, true}, kMarkers, 0);
    });
}
BENCHMARK(BM_ProcessList20000)->Unit(benchmark::kMillisecond);

void BM_Services3000(benchmark::State& state) {
    const std::string input = services_output(3000);
    measure(state, input, [](const std::string& in) {
        return *service_inventory::parse_inventory({in, "", 0, true}, kMarkers, 0);
    });
}
BENCHMARK(BM_Services3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
