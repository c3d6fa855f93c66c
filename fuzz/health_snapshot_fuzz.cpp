// What a server's tools print to the health probe: the whole output read into sections with the
// run's token, each section reader over the input itself, and a snapshot built from what reads.
// Nothing crashes, and no disk's use read from the server leaves 0 to 100 %.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "operations/health/collector/health_probe.hpp"
#include "operations/health/collector/health_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace hc = klv::health_collector;
    const std::string text(reinterpret_cast<const char*>(data), size);

    (void)hc::parse_cpu(text);
    (void)hc::aggregate_cpu_line(text);
    (void)hc::count_cpus(text);
    (void)hc::parse_memory(text);
    for (const auto& disk : hc::parse_disks(text))
        if (!(disk.use_percent >= 0 && disk.use_percent <= 100)) __builtin_trap();
    (void)hc::parse_mounts(text);
    (void)hc::parse_inodes(text);
    (void)hc::parse_interfaces(text);
    (void)hc::parse_failed_units(text);
    (void)hc::service_manager(text);
    (void)hc::parse_ps(text);
    (void)hc::parse_ports(text);
    (void)hc::parse_cpu_model(text);
    (void)hc::parse_engine(text);
    (void)hc::parse_uptime(text);

    // The input as the body of every section of a run, then as a whole run's output.
    const klv::service_inventory::Markers markers("k");
    std::string framed;
    for (const char* name :
         {"OS", "KERNEL", "ARCH", "HOST", "UPTIME", "LOAD", "CPU", "MEM", "DISK", "MOUNTS", "NET",
          "FAILED", "PSCPU", "PSMEM", "PORTS", "INODE", "CPUINFO", "ENGINE"})
        framed += std::string("k@@") + name + "@@\n" + text + "\n";
    framed += "k@@END@@\n";
    for (const std::string* out : {static_cast<const std::string*>(&framed), &text}) {
        const klv::models::CommandOutput run{*out, "", 0, true};
        auto sections = hc::validated_sections(run, markers);
        if (!sections) continue;
        const auto heavy = hc::parse_heavy(*sections);
        auto snapshot = hc::snapshot_of(*sections, heavy, 0);
        const auto sample = hc::sample_of(*sections, snapshot);
        hc::derive(snapshot, sample, sample);
        (void)hc::build_warnings(snapshot);
    }
    return 0;
}
