// The import preview of the largest file a caller passes (4 MiB): a CSV sheet and an mRemoteNG
// connection file. Targets: each under 200 ms and under 64 MiB of peak live heap memory (the
// counter peak_MiB reports the peak above what was live before the preview began).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <string>
#include "inventory/import/preview.hpp"

#include "live_heap.hpp"

namespace {

using namespace klv::commands::servers::inventory_import;

constexpr std::size_t k_size = k_max_input_bytes;

// 2000 rows of about 2 KiB fill the file, most of each row a column the reader ignores, plus
// a row of tags that the finishing step has to sort out; the rest of the 4 MiB is rows past
// the cap.
std::string csv_file() {
    std::string out = "Name,Host,Port,User,Tags,Group,Environment,Comment\n";
    const std::string comment(1900, 'c');
    for (std::size_t i = 0; out.size() < k_size; ++i)
        out += fmt::format(
            "web-{0},10.{1}.{2}.{3},{4},deploy,\"prod|web; Web;linux,db-{0}\",Servers/Region "
            "{1}/Rack "
            "{2},{5},\"{6}\"\n",
            i, i / 65536 % 256, i / 256 % 256, i % 256, 22 + i % 1000, i % 2 ? "PROD" : "staging",
            comment);
    out.resize(k_size);
    return out;
}

// confCons.xml as mRemoteNG writes it: every node carries its full attribute set, folders
// three deep, tunnels through earlier connections; about 1 KiB per node.
std::string mremoteng_file() {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mrng:Connections "
        "xmlns:mrng=\"http://mremoteng.org\" "
        "Name=\"Connections\" Export=\"false\" EncryptionEngine=\"AES\" BlockCipherMode=\"GCM\" "
        "KdfIterations=\"1000\" FullFileEncryption=\"false\" ConfVersion=\"2.6\">\n";
    const std::string tail = "</Node></Node></Node>\n";
    std::size_t folder = 0;
    for (std::size_t i = 0; out.size() + 2048 < k_size; ++i) {
        if (i % 50 == 0) {
            if (i > 0) out += tail;
            out += fmt::format(
                "<Node Name=\"Region {0}\" Type=\"Container\"><Node Name=\"Site {0}\" "
                "Type=\"Container\"><Node Name=\"Rack {0}\" Type=\"Container\">\n",
                folder++);
        }
        out += fmt::format(
            "<Node Name=\"host-{0} &amp; co\" Type=\"Connection\" Descr=\"Server {0}\" "
            "Icon=\"mRemoteNG\" "
            "Panel=\"General\" Id=\"6a1e{0:08}-0000-4000-8000-000000000000\" Username=\"deploy\" "
            "Domain=\"CORP\" Password=\"\" Hostname=\"10.{1}.{2}.{3}\" Protocol=\"{4}\" "
            "PuttySession=\"Default Settings\" Port=\"{5}\" ConnectToConsole=\"false\" "
            "UseCredSsp=\"true\" RenderingEngine=\"IE\" ICAEncryptionStrength=\"EncrBasic\" "
            "RDPAuthenticationLevel=\"NoAuth\" LoadBalanceInfo=\"\" Colors=\"Colors16Bit\" "
            "Resolution=\"FitToWindow\" AutomaticResize=\"true\" DisplayWallpaper=\"false\" "
            "DisplayThemes=\"false\" EnableFontSmoothing=\"false\" "
            "EnableDesktopComposition=\"false\" "
            "CacheBitmaps=\"true\" RedirectDiskDrives=\"false\" RedirectPorts=\"false\" "
            "RedirectPrinters=\"false\" RedirectSmartCards=\"false\" RedirectSound=\"DoNotPlay\" "
            "RedirectKeys=\"false\" Connected=\"false\" PreExtApp=\"\" PostExtApp=\"\" "
            "MacAddress=\"\" "
            "UserField=\"\" ExtApp=\"\" VNCCompression=\"CompNone\" VNCEncoding=\"EncHextile\" "
            "RDGatewayUsageMethod=\"Never\" RDGatewayHostname=\"\" "
            "SSHTunnelConnectionName=\"{6}\" />\n",
            i, i / 65536 % 256, i / 256 % 256, i % 256, i % 3 ? "SSH2" : "RDP", i % 3 ? 22 : 3389,
            i % 3 == 1 && i > 3 ? fmt::format("host-{} &amp; co", i - 2) : std::string());
    }
    out += tail + "</mrng:Connections>\n";
    return out;
}

// An AWS listing of small instances, and a JSON text made of nothing but empty arrays (the
// most values per byte, refused once parsed): the parsed document is the largest part of
// these previews.
std::string aws_file() {
    std::string out = "{\"Reservations\": [";
    for (std::size_t i = 0; out.size() + 200 < k_size; ++i)
        out += fmt::format(
            "{}{{\"Instances\": [{{\"InstanceId\": \"i-{}\", \"PrivateIpAddress\": "
            "\"10.0.{}.{}\"}}]}}",
            i ? "," : "", i, i / 256 % 256, i % 256);
    return out + "]}";
}

std::string json_arrays_file() {
    std::string out = "[[]";
    while (out.size() + 4 < k_size)
        out += ",[]";
    return out + "]";
}

// Hostile shapes of the line formats: a WinSCP.ini of tiny sessions (every one is read before
// the sites, since "Default Settings" may come last) and an Ansible inventory of one-host
// groups, each a group, a membership and a resolved variable set of its own.
std::string winscp_file() {
    std::string out;
    for (std::size_t i = 0; out.size() + 64 < k_size; ++i)
        out += fmt::format("[Sessions\\s{}]\nA=1\n", i);
    return out;
}

std::string ansible_file() {
    std::string out = "[all:vars]\nansible_user=deploy\n";
    for (std::size_t i = 0; out.size() + 64 < k_size; ++i)
        out += fmt::format("[g{}]\nh\n", i);
    return out;
}

bool expected_ok(const std::expected<ImportPreview, std::string>& p,
                 std::optional<InventoryFormat> expected) {
    if (!expected) return !p.has_value();
    return p.has_value() && p->format == *expected;
}

void run(benchmark::State& state, const std::string& file,
         std::optional<InventoryFormat> expected) {
    double peak_mib = 0;
    std::size_t candidates = 0;
    for (auto _ : state) {
        const klv::bench::PeakWatch watch;
        auto p = preview(file);
        if (!expected_ok(p, expected)) {
            state.SkipWithError("the preview failed");
            return;
        }
        candidates = p ? p->candidates.size() : 0;
        benchmark::DoNotOptimize(p);
        peak_mib = static_cast<double>(watch.growth()) / (1024.0 * 1024.0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
    state.counters["peak_MiB"] = peak_mib;
    state.counters["candidates"] = static_cast<double>(candidates);
}

void BM_PreviewCsv4MiB(benchmark::State& state) {
    static const std::string file = csv_file();
    run(state, file, InventoryFormat::csv);
}
BENCHMARK(BM_PreviewCsv4MiB)->Unit(benchmark::kMillisecond);

void BM_PreviewMremoteng4MiB(benchmark::State& state) {
    static const std::string file = mremoteng_file();
    run(state, file, InventoryFormat::mremoteng);
}
BENCHMARK(BM_PreviewMremoteng4MiB)->Unit(benchmark::kMillisecond);

void BM_PreviewAwsJson4MiB(benchmark::State& state) {
    static const std::string file = aws_file();
    run(state, file, InventoryFormat::aws);
}
BENCHMARK(BM_PreviewAwsJson4MiB)->Unit(benchmark::kMillisecond);

void BM_PreviewJsonOfEmptyArrays4MiB(benchmark::State& state) {
    static const std::string file = json_arrays_file();
    run(state, file, std::nullopt);
}
BENCHMARK(BM_PreviewJsonOfEmptyArrays4MiB)->Unit(benchmark::kMillisecond);

void BM_PreviewWinscpTinySessions4MiB(benchmark::State& state) {
    static const std::string file = winscp_file();
    run(state, file, InventoryFormat::winscp);
}
BENCHMARK(BM_PreviewWinscpTinySessions4MiB)->Unit(benchmark::kMillisecond);

void BM_PreviewAnsibleOneHostGroups4MiB(benchmark::State& state) {
    static const std::string file = ansible_file();
    run(state, file, InventoryFormat::ansible);
}
BENCHMARK(BM_PreviewAnsibleOneHostGroups4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
