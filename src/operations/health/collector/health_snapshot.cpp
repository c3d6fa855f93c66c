#include "operations/health/collector/health_snapshot.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "operations/text_scan.hpp"

namespace klv::health_collector {

namespace {

namespace st = script_text;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

double number_or_zero(std::string_view s) {
    return st::parse_decimal(s).value_or(0.0);
}

// A size in KiB as the tools print it: one whose bytes do not fit in 64 bits is a lie, not a
// disk, and reads as unreadable.
std::optional<std::uint64_t> parse_kib(std::string_view s) {
    const auto v = st::parse_u64(s);
    if (!v || *v > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return v;
}

// A share of a whole, 0 to 100; anything else reads as unreadable.
double percent_or_zero(std::string_view s) {
    const double v = number_or_zero(s);
    return v >= 0 && v <= 100 ? v : 0.0;
}

std::string joined_from(const std::vector<std::string_view>& fields, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < fields.size(); ++i) {
        if (i > first) out.push_back(' ');
        out.append(fields[i]);
    }
    return out;
}

// Calls fn for every line after the first (a tool's header).
template <class F>
void for_each_row(std::string_view text, F&& fn) {
    bool header = true;
    st::for_each_line(text, [&](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        fn(line);
    });
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string_view section_view(const Sections& sections, std::string_view name) {
    const auto it = sections.find(name);
    return it == sections.end() ? std::string_view() : std::string_view(it->second);
}

constexpr std::array<std::string_view, 10> kVirtualPrefixes = {
    "veth", "docker", "br-", "virbr", "cni", "cali", "flannel", "kube-", "lxcbr", "podman"};

constexpr std::array<std::string_view, 10> kUnwritableTypes = {
    "tmpfs", "devtmpfs", "efivarfs", "squashfs", "iso9660",
    "proc",  "sysfs",    "devpts",   "cgroup2",  "ramfs"};

double percent_of(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : double(part) / double(whole) * 100.0;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> parse_cpu(std::string_view line) {
    const auto fields = st::words(line);
    std::vector<std::uint64_t> values;
    for (std::size_t i = 1; i < fields.size(); ++i)
        if (auto v = st::parse_u64(fields[i])) values.push_back(*v);
    std::uint64_t total = 0;
    for (const auto v : values)
        total = add_saturating(total, v);
    std::uint64_t idle = 0;
    if (values.size() >= 5)
        idle = add_saturating(values[3], values[4]);
    else if (values.size() == 4)
        idle = values[3];
    return {idle, total};
}

std::string_view aggregate_cpu_line(std::string_view cpu_section) {
    std::string_view found;
    bool seen = false;
    st::for_each_line(cpu_section, [&](std::string_view line) {
        if (!seen && line.starts_with("cpu ")) {
            found = line;
            seen = true;
        }
    });
    return found;
}

std::uint32_t count_cpus(std::string_view cpu_section) {
    std::uint32_t count = 0;
    st::for_each_line(cpu_section, [&](std::string_view line) {
        if (!line.starts_with("cpu")) return;
        const auto fields = st::words(line);
        if (fields.empty() || !fields[0].starts_with("cpu")) return;
        const std::string_view digits = fields[0].substr(3);
        if (digits.empty() || line.size() < 4 || line[3] < '0' || line[3] > '9') return;
        for (const char c : digits)
            if (c < '0' || c > '9') return;
        ++count;
    });
    return count;
}

MemoryFigures parse_memory(std::string_view mem_section) {
    const auto value = [&](std::string_view key) -> std::optional<std::uint64_t> {
        std::optional<std::uint64_t> found;
        st::for_each_line(mem_section, [&](std::string_view line) {
            if (found) return;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || st::trim(line.substr(0, colon)) != key) return;
            const auto fields = st::words(line.substr(colon + 1));
            if (fields.empty()) return;
            found = parse_kib(fields[0]);
        });
        return found;
    };
    MemoryFigures m;
    m.total = value("MemTotal").value_or(0);
    m.free = value("MemFree").value_or(0);
    m.buffers = value("Buffers").value_or(0);
    m.cached = add_saturating(value("Cached").value_or(0), value("SReclaimable").value_or(0));
    if (const auto available = value("MemAvailable")) {
        m.available = *available;
    } else {
        m.available =
            std::min(add_saturating(add_saturating(m.free, m.buffers), m.cached), m.total);
        m.available_estimated = true;
    }
    m.swap_total = value("SwapTotal").value_or(0);
    m.swap_free = value("SwapFree").value_or(0);
    return m;
}

std::vector<DiskInfo> parse_disks(std::string_view df_section) {
    std::vector<DiskInfo> disks;
    for_each_row(df_section, [&](std::string_view line) {
        const auto f = st::words(line);
        if (f.size() < 6) return;
        if (f[0].starts_with("tmpfs") || f[0].starts_with("devtmpfs") || f[0] == "none") return;
        DiskInfo d;
        d.filesystem = std::string(f[0]);
        d.size_kb = parse_kib(f[1]).value_or(0);
        d.used_kb = parse_kib(f[2]).value_or(0);
        d.avail_kb = parse_kib(f[3]).value_or(0);
        std::string_view pct = f[4];
        while (pct.ends_with('%'))
            pct.remove_suffix(1);
        d.use_percent = percent_or_zero(pct);
        d.mount = joined_from(f, 5);
        disks.push_back(std::move(d));
    });
    return disks;
}

MountMap parse_mounts(std::string_view mounts_section) {
    MountMap map;
    st::for_each_line(mounts_section, [&](std::string_view line) {
        const auto f = st::words(line);
        if (f.size() < 4) return;
        std::string mount =
            replace_all(replace_all(std::string(f[1]), "\\040", " "), "\\011", "\t");
        bool read_only = false;
        std::string_view options = f[3];
        while (!options.empty()) {
            const std::size_t comma = options.find(',');
            const std::string_view option = options.substr(0, comma);
            if (option == "ro") read_only = true;
            if (comma == std::string_view::npos) break;
            options.remove_prefix(comma + 1);
        }
        map.insert_or_assign(std::move(mount), std::pair{std::string(f[2]), read_only});
    });
    return map;
}

std::vector<DiskInfo> without_unwritable(std::vector<DiskInfo> disks, const MountMap& mounts) {
    std::erase_if(disks, [&](const DiskInfo& d) {
        if (d.mount == "/") return false;
        const auto it = mounts.find(d.mount);
        if (it == mounts.end()) return false;
        const auto& [type, read_only] = it->second;
        return read_only || std::find(kUnwritableTypes.begin(), kUnwritableTypes.end(), type) !=
                                kUnwritableTypes.end();
    });
    return disks;
}

InodeMap parse_inodes(std::string_view inode_section) {
    InodeMap map;
    for_each_row(inode_section, [&](std::string_view line) {
        const auto f = st::words(line);
        if (f.size() < 6) return;
        const auto total = st::parse_u64(f[1]);
        const auto used = st::parse_u64(f[2]);
        // More inodes used than there are is no count to show.
        if (!total || !used || *total == 0 || *used > *total) return;
        map.insert_or_assign(joined_from(f, 5), std::pair{*total, *used});
    });
    return map;
}

void join_inodes(std::vector<DiskInfo>& disks, const InodeMap& inodes) {
    for (auto& d : disks) {
        const auto it = inodes.find(d.mount);
        if (it == inodes.end()) continue;
        const auto [total, used] = it->second;
        d.inodes_total = total;
        d.inodes_used = used;
        d.inode_percent = percent_of(used, total);
    }
}

std::vector<NetInterface> parse_interfaces(std::string_view net_section) {
    std::vector<NetInterface> out;
    st::for_each_line(net_section, [&](std::string_view line) {
        const auto f = st::words(line);
        if (f.size() != 3) return;
        const auto rx = st::parse_u64(f[1]);
        const auto tx = st::parse_u64(f[2]);
        if (!rx || !tx) return;
        NetInterface n;
        n.name = std::string(f[0]);
        n.rx_bytes = *rx;
        n.tx_bytes = *tx;
        n.counted = std::none_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                                 [&](std::string_view p) { return n.name.starts_with(p); });
        out.push_back(std::move(n));
    });
    return out;
}

std::vector<std::string> parse_failed_units(std::string_view failed_section) {
    constexpr std::string_view kBullet = "\u25cf";
    std::vector<std::string> units;
    st::for_each_line(failed_section, [&](std::string_view line) {
        std::string_view t = st::trim(line);
        while (t.starts_with(kBullet))
            t.remove_prefix(kBullet.size());
        t = st::trim(t);
        if (t.empty() || t.starts_with('!')) return;
        const auto f = st::words(t);
        if (!f.empty()) units.emplace_back(f[0]);
    });
    return units;
}

std::string service_manager(std::string_view failed_section) {
    bool none = false;
    st::for_each_line(failed_section, [&](std::string_view line) {
        if (st::trim(line) == "!no-systemd") none = true;
    });
    return none ? "none" : "systemd";
}

std::vector<ProcInfo> parse_ps(std::string_view ps_section) {
    std::vector<ProcInfo> rows;
    for_each_row(ps_section, [&](std::string_view line) {
        const auto f = st::words(line);
        if (f.size() < 4) return;
        rows.push_back(ProcInfo{std::string(f[0]), joined_from(f, 3), number_or_zero(f[1]),
                                number_or_zero(f[2])});
    });
    return rows;
}

std::vector<std::string> parse_ports(std::string_view ports_section) {
    std::vector<std::string> out;
    for_each_row(ports_section, [&](std::string_view line) {
        const std::string_view t = st::trim(line);
        if (!t.empty()) out.emplace_back(t);
    });
    return out;
}

std::string parse_cpu_model(std::string_view cpuinfo_section) {
    std::optional<std::string> model;
    st::for_each_line(cpuinfo_section, [&](std::string_view line) {
        if (model) return;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) model = std::string(st::trim(line.substr(colon + 1)));
    });
    return model.value_or("");
}

std::string parse_engine(std::string_view engine_section) {
    std::optional<std::string> engine;
    st::for_each_line(engine_section, [&](std::string_view line) {
        const std::string_view t = st::trim(line);
        if (!engine && (t == "docker" || t == "podman")) engine = std::string(t);
    });
    return engine.value_or("");
}

std::uint64_t parse_uptime(std::string_view uptime_section) {
    const auto f = st::words(uptime_section);
    if (f.empty()) return 0;
    const auto secs = st::parse_decimal(f[0]);
    if (!secs || *secs <= 0) return 0;
    if (*secs >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(*secs);
}

HeavySections parse_heavy(const Sections& sections) {
    HeavySections h;
    h.top_cpu = parse_ps(section_view(sections, "PSCPU"));
    h.top_mem = parse_ps(section_view(sections, "PSMEM"));
    h.listening_ports = parse_ports(section_view(sections, "PORTS"));
    h.inodes = parse_inodes(section_view(sections, "INODE"));
    h.cpu_model = parse_cpu_model(section_view(sections, "CPUINFO"));
    h.container_engine = parse_engine(section_view(sections, "ENGINE"));
    return h;
}

HealthSnapshot snapshot_of(const Sections& sections, const HeavySections& heavy,
                           std::int64_t collected_at_ms) {
    HealthSnapshot s;
    s.collected_at_ms = collected_at_ms;
    s.os_name = parse_os_name(section_view(sections, "OS"));
    s.kernel = std::string(st::trim(section_view(sections, "KERNEL")));
    s.hostname = std::string(st::trim(section_view(sections, "HOST")));
    s.arch = std::string(st::trim(section_view(sections, "ARCH")));
    s.uptime_secs = parse_uptime(section_view(sections, "UPTIME"));

    const auto load = st::words(section_view(sections, "LOAD"));
    if (load.size() > 0) s.load1 = number_or_zero(load[0]);
    if (load.size() > 1) s.load5 = number_or_zero(load[1]);
    if (load.size() > 2) s.load15 = number_or_zero(load[2]);
    if (load.size() > 3) {
        const std::size_t slash = load[3].find('/');
        if (slash != std::string_view::npos) {
            s.procs_running = st::parse_u32(load[3].substr(0, slash)).value_or(0);
            s.procs_total = st::parse_u32(load[3].substr(slash + 1)).value_or(0);
        }
    }

    s.cpu_count = count_cpus(section_view(sections, "CPU"));

    const MemoryFigures m = parse_memory(section_view(sections, "MEM"));
    s.mem_total_kb = m.total;
    s.mem_used_kb = sub_or_zero(m.total, m.available);
    s.mem_percent = percent_of(s.mem_used_kb, m.total);
    s.mem_available_kb = m.available;
    s.mem_free_kb = m.free;
    s.mem_buffers_kb = m.buffers;
    s.mem_cached_kb = m.cached;
    s.mem_available_estimated = m.available_estimated;
    s.swap_total_kb = m.swap_total;
    s.swap_used_kb = sub_or_zero(m.swap_total, m.swap_free);
    s.swap_percent = percent_of(s.swap_used_kb, m.swap_total);

    s.disks = without_unwritable(parse_disks(section_view(sections, "DISK")),
                                 parse_mounts(section_view(sections, "MOUNTS")));
    join_inodes(s.disks, heavy.inodes);
    s.interfaces = parse_interfaces(section_view(sections, "NET"));

    s.top_cpu = heavy.top_cpu;
    s.top_mem = heavy.top_mem;
    s.listening_ports = heavy.listening_ports;
    s.cpu_model = heavy.cpu_model;
    s.container_engine = heavy.container_engine;

    const std::string_view failed = section_view(sections, "FAILED");
    s.service_manager = service_manager(failed);
    s.failed_services = parse_failed_units(failed);
    return s;
}

Sample sample_of(const Sections& sections, const HealthSnapshot& snapshot) {
    Sample sample;
    std::tie(sample.cpu_idle, sample.cpu_total) =
        parse_cpu(aggregate_cpu_line(section_view(sections, "CPU")));
    for (const auto& n : snapshot.interfaces) {
        sample.interfaces.insert_or_assign(n.name, std::pair{n.rx_bytes, n.tx_bytes});
        if (!n.counted) continue;
        sample.rx_total = add_saturating(sample.rx_total, n.rx_bytes);
        sample.tx_total = add_saturating(sample.tx_total, n.tx_bytes);
    }
    sample.at_ms = snapshot.collected_at_ms;
    return sample;
}

void derive(HealthSnapshot& s, const Sample& current, const std::optional<Sample>& previous) {
    if (!previous) {
        s.rates_available = false;
        s.cpu_percent = 0;
        s.net_rx_rate = 0;
        s.net_tx_rate = 0;
        for (auto& n : s.interfaces)
            n.rx_rate = n.tx_rate = std::nullopt;
        return;
    }
    s.rates_available = true;
    const double elapsed = std::max(double(current.at_ms - previous->at_ms) / 1000.0, 0.001);
    s.cpu_percent = 0;
    if (current.cpu_total > previous->cpu_total) {
        const std::uint64_t dtotal = current.cpu_total - previous->cpu_total;
        const std::uint64_t didle = sub_or_zero(current.cpu_idle, previous->cpu_idle);
        const std::uint64_t busy = sub_or_zero(dtotal, didle);
        s.cpu_percent = double(busy) / double(dtotal) * 100.0;
    }
    s.net_rx_rate = double(sub_or_zero(current.rx_total, previous->rx_total)) / elapsed;
    s.net_tx_rate = double(sub_or_zero(current.tx_total, previous->tx_total)) / elapsed;
    for (auto& n : s.interfaces) {
        const auto it = previous->interfaces.find(n.name);
        if (it == previous->interfaces.end()) {
            n.rx_rate = n.tx_rate = std::nullopt;
            continue;
        }
        n.rx_rate = double(sub_or_zero(n.rx_bytes, it->second.first)) / elapsed;
        n.tx_rate = double(sub_or_zero(n.tx_bytes, it->second.second)) / elapsed;
    }
}

std::vector<std::string> build_warnings(const HealthSnapshot& s) {
    std::vector<std::string> w;
    if (s.rates_available && s.cpu_percent > 90)
        w.push_back(fmt::format("CPU usage high: {:.0f}%", s.cpu_percent));
    if (s.mem_percent > 90) w.push_back(fmt::format("RAM usage high: {:.0f}%", s.mem_percent));
    for (const auto& d : s.disks) {
        if (d.use_percent > 85)
            w.push_back(
                fmt::format("Disk {} at {:.0f}% ({})", d.mount, d.use_percent, d.filesystem));
        if (d.inode_percent && *d.inode_percent > 85)
            w.push_back(fmt::format("Inodes on {} at {:.0f}%", d.mount, *d.inode_percent));
    }
    if (!s.failed_services.empty())
        w.push_back(fmt::format("{} failed systemd service(s)", s.failed_services.size()));
    return w;
}

}  // namespace klv::health_collector
