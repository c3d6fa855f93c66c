#pragma once
// A server's health snapshot: the records the page and the alert store read, every reader of a
// probe section, the figures measured against the server's previous probe and the warning lines.
// Everything here is pure; the per-server state that keeps the previous probe is HealthState.
//
// Module klv_health_collector (src/operations/health/collector/): `health_collector::` the health
// probe (`health_probe.hpp`), this snapshot and the OS name of os-release (`os_release.hpp`), and
// the disk forecasts (`capacity_forecast::`, `capacity_forecast.hpp`); below the SSH layer and the
// alert store, so that the alert store can read a snapshot and a forecast.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/record.hpp"
#include "operations/health/collector/health_probe.hpp"
#include "operations/health/collector/os_release.hpp"

namespace klv::health_collector {

struct DiskInfo {
    std::string filesystem;
    std::uint64_t size_kb = 0;
    std::uint64_t used_kb = 0;
    std::uint64_t avail_kb = 0;
    double use_percent = 0;
    std::string mount;
    std::optional<std::uint64_t> inodes_total;
    std::optional<std::uint64_t> inodes_used;
    std::optional<double> inode_percent;
    bool operator==(const DiskInfo&) const = default;
};

struct NetInterface {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::optional<double> rx_rate;
    std::optional<double> tx_rate;
    bool counted = true;
    bool operator==(const NetInterface&) const = default;
};

struct ProcInfo {
    std::string pid;
    std::string command;
    double cpu = 0;
    double mem = 0;
    bool operator==(const ProcInfo&) const = default;
};

struct HealthSnapshot {
    std::string os_name;
    std::string kernel;
    std::string hostname;
    std::uint64_t uptime_secs = 0;
    double load1 = 0;
    double load5 = 0;
    double load15 = 0;
    double cpu_percent = 0;
    double mem_percent = 0;
    std::uint64_t mem_total_kb = 0;
    std::uint64_t mem_used_kb = 0;
    double swap_percent = 0;
    std::uint64_t swap_total_kb = 0;
    std::uint64_t swap_used_kb = 0;
    double net_rx_rate = 0;
    double net_tx_rate = 0;
    std::vector<DiskInfo> disks;
    std::int64_t collected_at_ms = 0;
    bool rates_available = false;
    std::string arch;
    std::uint32_t cpu_count = 0;
    std::string cpu_model;
    std::uint64_t mem_available_kb = 0;
    std::uint64_t mem_free_kb = 0;
    std::uint64_t mem_buffers_kb = 0;
    std::uint64_t mem_cached_kb = 0;
    bool mem_available_estimated = false;
    std::uint32_t procs_running = 0;
    std::uint32_t procs_total = 0;
    std::vector<NetInterface> interfaces;
    std::string service_manager = "systemd";
    std::string container_engine;
    std::vector<ProcInfo> top_cpu;
    std::vector<ProcInfo> top_mem;
    std::vector<std::string> listening_ports;
    std::vector<std::string> failed_services;
    std::vector<std::string> warnings;
    bool operator==(const HealthSnapshot&) const = default;
};

struct MemoryFigures {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;
    std::uint64_t buffers = 0;
    std::uint64_t cached = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
    bool available_estimated = false;
    bool operator==(const MemoryFigures&) const = default;
};

// Mount point to (filesystem type, read-only).
using MountMap = std::map<std::string, std::pair<std::string, bool>, std::less<>>;
// Mount point to (inodes, inodes used).
using InodeMap = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;

// What a server's previous probe measured, for the next one's rates.
struct Sample {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> interfaces;
    std::uint64_t cpu_idle = 0;
    std::uint64_t cpu_total = 0;
    std::uint64_t rx_total = 0;
    std::uint64_t tx_total = 0;
    std::int64_t at_ms = 0;
    bool operator==(const Sample&) const = default;
};

// The sections a heavy probe carries, parsed, and the light probes made since.
struct HeavySections {
    std::vector<ProcInfo> top_cpu;
    std::vector<ProcInfo> top_mem;
    std::vector<std::string> listening_ports;
    std::string cpu_model;
    std::string container_engine;
    InodeMap inodes;
    std::uint64_t light_count = 0;
    bool operator==(const HeavySections&) const = default;
};

// (idle + iowait, total) jiffies of one "cpu" line.
std::pair<std::uint64_t, std::uint64_t> parse_cpu(std::string_view line);
// The aggregate "cpu " line of the CPU section, or "" when there is none.
std::string_view aggregate_cpu_line(std::string_view cpu_section);
std::uint32_t count_cpus(std::string_view cpu_section);
MemoryFigures parse_memory(std::string_view mem_section);
std::vector<DiskInfo> parse_disks(std::string_view df_section);
MountMap parse_mounts(std::string_view mounts_section);
std::vector<DiskInfo> without_unwritable(std::vector<DiskInfo> disks, const MountMap& mounts);
InodeMap parse_inodes(std::string_view inode_section);
void join_inodes(std::vector<DiskInfo>& disks, const InodeMap& inodes);
std::vector<NetInterface> parse_interfaces(std::string_view net_section);
std::vector<std::string> parse_failed_units(std::string_view failed_section);
std::string service_manager(std::string_view failed_section);
std::vector<ProcInfo> parse_ps(std::string_view ps_section);
std::vector<std::string> parse_ports(std::string_view ports_section);
std::string parse_cpu_model(std::string_view cpuinfo_section);
std::string parse_engine(std::string_view engine_section);
std::uint64_t parse_uptime(std::string_view uptime_section);

// The heavy sections of a heavy probe's output (light count 0).
HeavySections parse_heavy(const Sections& sections);

// The snapshot of one validated probe without the figures measured against a previous probe
// (those start at their "no previous probe" values) and without warnings.
HealthSnapshot snapshot_of(const Sections& sections, const HeavySections& heavy,
                           std::int64_t collected_at_ms);
// This probe's figures for the next one.
Sample sample_of(const Sections& sections, const HealthSnapshot& snapshot);
// Fills the CPU busy percent, the rates and `rates_available` from the previous probe, if any.
void derive(HealthSnapshot& snapshot, const Sample& current, const std::optional<Sample>& previous);
std::vector<std::string> build_warnings(const HealthSnapshot& snapshot);

}  // namespace klv::health_collector

template <>
struct klv::records::Schema<klv::health_collector::DiskInfo> {
    using R = klv::health_collector::DiskInfo;
    static constexpr std::string_view name = "DiskInfo";
    static constexpr auto fields = std::tuple{field("filesystem", &R::filesystem, kRequired),
                                              field("size_kb", &R::size_kb, kRequired),
                                              field("used_kb", &R::used_kb, kRequired),
                                              field("avail_kb", &R::avail_kb, kRequired),
                                              field("use_percent", &R::use_percent, kRequired),
                                              field("mount", &R::mount, kRequired),
                                              field("inodes_total", &R::inodes_total),
                                              field("inodes_used", &R::inodes_used),
                                              field("inode_percent", &R::inode_percent)};
};

template <>
struct klv::records::Schema<klv::health_collector::NetInterface> {
    using R = klv::health_collector::NetInterface;
    static constexpr std::string_view name = "NetInterface";
    static constexpr auto fields = std::tuple{field("name", &R::name, kRequired),
                                              field("rx_bytes", &R::rx_bytes, kRequired),
                                              field("tx_bytes", &R::tx_bytes, kRequired),
                                              field("rx_rate", &R::rx_rate),
                                              field("tx_rate", &R::tx_rate),
                                              field("counted", &R::counted, kRequired)};
};

template <>
struct klv::records::Schema<klv::health_collector::ProcInfo> {
    using R = klv::health_collector::ProcInfo;
    static constexpr std::string_view name = "ProcInfo";
    static constexpr auto fields =
        std::tuple{field("pid", &R::pid, kRequired), field("command", &R::command, kRequired),
                   field("cpu", &R::cpu, kRequired), field("mem", &R::mem, kRequired)};
};

template <>
struct klv::records::Schema<klv::health_collector::HealthSnapshot> {
    using R = klv::health_collector::HealthSnapshot;
    static constexpr std::string_view name = "HealthSnapshot";
    static constexpr auto fields =
        std::tuple{field("os_name", &R::os_name, kRequired),
                   field("kernel", &R::kernel, kRequired),
                   field("hostname", &R::hostname, kRequired),
                   field("uptime_secs", &R::uptime_secs, kRequired),
                   field("load1", &R::load1, kRequired),
                   field("load5", &R::load5, kRequired),
                   field("load15", &R::load15, kRequired),
                   field("cpu_percent", &R::cpu_percent, kRequired),
                   field("mem_percent", &R::mem_percent, kRequired),
                   field("mem_total_kb", &R::mem_total_kb, kRequired),
                   field("mem_used_kb", &R::mem_used_kb, kRequired),
                   field("swap_percent", &R::swap_percent, kRequired),
                   field("swap_total_kb", &R::swap_total_kb, kRequired),
                   field("swap_used_kb", &R::swap_used_kb, kRequired),
                   field("net_rx_rate", &R::net_rx_rate, kRequired),
                   field("net_tx_rate", &R::net_tx_rate, kRequired),
                   field("disks", &R::disks, kRequired),
                   field("collected_at_ms", &R::collected_at_ms, kRequired),
                   field("rates_available", &R::rates_available, kRequired),
                   field("arch", &R::arch, kRequired),
                   field("cpu_count", &R::cpu_count, kRequired),
                   field("cpu_model", &R::cpu_model, kRequired),
                   field("mem_available_kb", &R::mem_available_kb, kRequired),
                   field("mem_free_kb", &R::mem_free_kb, kRequired),
                   field("mem_buffers_kb", &R::mem_buffers_kb, kRequired),
                   field("mem_cached_kb", &R::mem_cached_kb, kRequired),
                   field("mem_available_estimated", &R::mem_available_estimated, kRequired),
                   field("procs_running", &R::procs_running, kRequired),
                   field("procs_total", &R::procs_total, kRequired),
                   field("interfaces", &R::interfaces, kRequired),
                   field("service_manager", &R::service_manager, kRequired),
                   field("container_engine", &R::container_engine, kRequired),
                   field("top_cpu", &R::top_cpu, kRequired),
                   field("top_mem", &R::top_mem, kRequired),
                   field("listening_ports", &R::listening_ports, kRequired),
                   field("failed_services", &R::failed_services, kRequired),
                   field("warnings", &R::warnings, kRequired)};
};
