// The readers of each probe section, the figures against a previous probe, the warning lines
// and the JSON form of the records.
#include "operations/health/collector/health_snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace klv::health_collector {
namespace {

std::string data(const char* name) {
    std::ifstream in(std::filesystem::path(KLV_HEALTH_DATA) / name);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << name;
    return s.str();
}

TEST(HealthSnapshotReaders, CpuLinesAndCount) {
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(parse_cpu("cpu 10 0 5 85 0 0 0 0 0 0"), (P{85, 100}));
    EXPECT_EQ(parse_cpu("cpu 10 0 5 80 7 x 3"), (P{87, 105}));  // unreadable fields ignored
    EXPECT_EQ(parse_cpu("cpu 1 2 3 4"), (P{4, 10}));
    EXPECT_EQ(parse_cpu("cpu 1 2 3"), (P{0, 6}));
    EXPECT_EQ(parse_cpu(""), (P{0, 0}));
    const std::string cpu = "cpu  1 2 3 4 5\ncpu0 1 2 3 4 5\ncpu15 1 2 3 4 5\ncpufreq 9\ncpu x\n";
    EXPECT_EQ(count_cpus(cpu), 2u);
    EXPECT_EQ(aggregate_cpu_line(cpu), "cpu  1 2 3 4 5");
}

TEST(HealthSnapshotReaders, Memory) {
    const auto m = parse_memory(
        "MemTotal: 1000 kB\nMemFree: 600 kB\nBuffers: 300 kB\nCached: 200 kB\nSwapTotal: 50 "
        "kB\nSwapFree: 80 kB\n");
    EXPECT_EQ(m.available, 1000u);  // estimated, capped at the total
    EXPECT_TRUE(m.available_estimated);
    const auto real = parse_memory(data("meminfo_no_available.txt"));
    EXPECT_TRUE(real.available_estimated);
    EXPECT_EQ(real.cached, 200000u + 12000u);  // reclaimable slab counts as cached
    const auto with = parse_memory("MemTotal: 100 kB\nMemAvailable: 40 kB\nMemTotal: 5 kB\n");
    EXPECT_EQ(with.total, 100u);  // the first line of a key
    EXPECT_EQ(with.available, 40u);
    EXPECT_FALSE(with.available_estimated);
}

TEST(HealthSnapshotReaders, DisksMountsAndInodes) {
    const std::string df =
        "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
        "/dev/sda1 1000 410 590 41% /\n"
        "tmpfs 10 0 10 0% /run\n"
        "tmpfs-x 10 0 10 0% /other\n"
        "devtmpfs 10 0 10 0% /dev\n"
        "none 10 0 10 0% /none\n"
        "/dev/loop0 50 50 0 100% /snap/core\n"
        "/dev/sdb1 2000 - 1000 -% /mnt/my disk\n"
        "/dev/sdc1 30 10 20 33% /ro\n"
        "short line\n";
    auto disks = parse_disks(df);
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[2].mount, "/mnt/my disk");
    EXPECT_EQ(disks[2].used_kb, 0u);
    EXPECT_EQ(disks[2].use_percent, 0.0);
    EXPECT_FALSE(disks[0].inodes_total);

    const auto mounts = parse_mounts(
        "/dev/sda1 / ext4 ro,relatime 0 0\n"
        "/dev/loop0 /snap/core squashfs ro 0 0\n"
        "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n"
        "/dev/sdc1 /ro xfs rw,ro 0 0\n"
        "bad line\n");
    EXPECT_EQ(mounts.at("/mnt/my disk").first, "ext4");
    const auto kept = without_unwritable(disks, mounts);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].mount, "/");  // a read-only root stays
    EXPECT_EQ(kept[1].mount, "/mnt/my disk");
    EXPECT_EQ(without_unwritable(disks, {}).size(), 4u);

    auto joined = kept;
    join_inodes(joined, parse_inodes("Filesystem Inodes IUsed IFree IUse% Mounted on\n"
                                     "/dev/sda1 1000 860 140 86% /\n"
                                     "/dev/sdb1 0 0 0 - /mnt/my disk\n"));
    EXPECT_EQ(joined[0].inodes_total, 1000u);
    EXPECT_EQ(joined[0].inode_percent, 86.0);
    EXPECT_FALSE(joined[1].inodes_total);  // a filesystem without inode counts
}

TEST(HealthSnapshotReaders, NumbersAreFiniteDecimalsOnly) {
    // "nan" and "1e5" are not numbers these tools print: they read as unreadable.
    const auto disks = parse_disks("h\n/dev/a 1 1 1 nan% /a\n/dev/b 1 1 1 1e5% /b\n");
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].use_percent, 0.0);
    EXPECT_EQ(disks[1].use_percent, 0.0);
    const auto ps = parse_ps("PID %CPU %MEM COMMAND\n1 inf 2.5 init\n");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].cpu, 0.0);
    EXPECT_EQ(parse_uptime("inf 1"), 0u);
    EXPECT_EQ(parse_uptime("-5 1"), 0u);
    EXPECT_EQ(parse_uptime("99999999999999999999999 1"), UINT64_MAX);
    EXPECT_EQ(parse_uptime("12.9 1"), 12u);
}

TEST(HealthSnapshotReaders, NumbersOutOfTheirRangeReadAsUnreadable) {
    // What a df or a /proc file that lies would print: a share below 0 or above 100, a size in
    // KiB whose bytes do not fit in 64 bits, more inodes used than there are.
    const auto disks = parse_disks(
        "h\n/dev/a 100 50 50 -50% /a\n/dev/b 100 50 50 150% /b\n"
        "/dev/c 18446744073709551615 18014398509481984 1 100% /c\n"
        "/dev/d 18014398509481983 0 18014398509481983 0% /d\n");
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[0].use_percent, 0.0);
    EXPECT_EQ(disks[1].use_percent, 0.0);
    EXPECT_EQ(disks[2].size_kb, 0u);
    EXPECT_EQ(disks[2].used_kb, 0u);
    EXPECT_EQ(disks[2].use_percent, 100.0);
    EXPECT_EQ(disks[3].size_kb, 18014398509481983u);  // the largest that fits, in bytes
    const auto inodes = parse_inodes("h\n/dev/a 10 11 0 110% /a\n/dev/b 10 10 0 100% /b\n");
    EXPECT_FALSE(inodes.contains("/a"));
    EXPECT_TRUE(inodes.contains("/b"));
    const auto m = parse_memory("MemTotal: 18446744073709551615 kB\nMemAvailable: 5 kB\n");
    EXPECT_EQ(m.total, 0u);
    EXPECT_EQ(m.available, 5u);
}

TEST(HealthSnapshotReaders, InterfacesUnitsProcessesPortsAndHeavyBits) {
    const auto net = parse_interfaces("eth0 10 20\ndocker0 5 5\nveth1a2b 1 1\nwlan0 1\nx 1 2 3\n");
    ASSERT_EQ(net.size(), 3u);
    EXPECT_TRUE(net[0].counted);
    EXPECT_FALSE(net[1].counted);
    EXPECT_FALSE(net[2].counted);

    const auto bullet = parse_failed_units(data("failed_bullets.txt"));
    ASSERT_EQ(bullet.size(), 40u);
    EXPECT_EQ(bullet.front(), "apache2.service");
    EXPECT_EQ(service_manager(""), "systemd");
    EXPECT_EQ(service_manager("!no-systemd\n"), "none");
    EXPECT_TRUE(parse_failed_units("!no-systemd\n").empty());

    const auto ps = parse_ps(data("ps_sorted.txt"));
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[1].pid, "812");
    EXPECT_EQ(ps[1].command, "postgres: writer");
    EXPECT_EQ(ps[1].cpu, 12.5);
    EXPECT_EQ(parse_ports("Netid State\n  tcp LISTEN 0 128 *:22  \n\n"),
              std::vector<std::string>{"tcp LISTEN 0 128 *:22"});
    EXPECT_EQ(parse_cpu_model("model name\t: AMD EPYC 7763\nmodel name: other\n"), "AMD EPYC 7763");
    EXPECT_EQ(parse_cpu_model(""), "");
    EXPECT_EQ(parse_engine("  podman \ndocker\n"), "podman");
    EXPECT_EQ(parse_engine("dockerd\n"), "");
    EXPECT_EQ(parse_os_name("ID=x\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n"), "Debian GNU/Linux 12");
    EXPECT_EQ(parse_os_name("PRETTY_NAME=\"\"\n"), "");
    EXPECT_EQ(parse_os_name("ID=x\n"), "Linux");
}

TEST(HealthSnapshotReaders, BusyBoxServerWithoutSsOrSystemd) {
    Sections s;
    s["CPU"] = "cpu 10 0 5 85 0\ncpu0 10 0 5 85 0\n";
    s["MEM"] = data("meminfo_no_available.txt");
    s["DISK"] = data("busybox_df.txt");
    s["NET"] = "eth0 100 200\n";
    s["FAILED"] = "!no-systemd\n";
    s["PSCPU"] = "";  // BusyBox ps refuses --sort
    s["LOAD"] = "0.52 0.58 0.59 2/1234 56789\n";
    const auto heavy = parse_heavy(s);
    EXPECT_TRUE(heavy.listening_ports.empty());
    EXPECT_TRUE(heavy.top_cpu.empty());
    const auto snap = snapshot_of(s, heavy, 1000);
    EXPECT_EQ(snap.service_manager, "none");
    EXPECT_EQ(snap.disks.size(), 2u);
    EXPECT_EQ(snap.procs_running, 2u);
    EXPECT_EQ(snap.procs_total, 1234u);
    EXPECT_EQ(snap.load15, 0.59);
    EXPECT_EQ(snap.cpu_count, 1u);
    EXPECT_TRUE(snap.mem_available_estimated);
}

TEST(HealthSnapshotDerived, RatesAgainstThePreviousProbe) {
    Sections s;
    s["CPU"] = "cpu 100 0 0 100 0\n";
    s["NET"] = "eth0 1000 2000\ndocker0 50 50\n";
    auto first = snapshot_of(s, {}, 10'000);
    const Sample a = sample_of(s, first);
    derive(first, a, std::nullopt);
    EXPECT_FALSE(first.rates_available);
    EXPECT_FALSE(first.interfaces[0].rx_rate);

    s["CPU"] = "cpu 150 0 0 150 0\n";
    s["NET"] = "eth0 3000 1000\ndocker0 150 50\nveth9 1 1\n";
    auto second = snapshot_of(s, {}, 12'000);
    derive(second, sample_of(s, second), a);
    EXPECT_TRUE(second.rates_available);
    EXPECT_DOUBLE_EQ(second.cpu_percent, 50.0);
    EXPECT_DOUBLE_EQ(second.net_rx_rate, 1000.0);  // docker0 not counted
    EXPECT_DOUBLE_EQ(second.net_tx_rate, 0.0);     // a counter gone backwards is 0
    EXPECT_DOUBLE_EQ(*second.interfaces[1].rx_rate, 50.0);
    EXPECT_FALSE(second.interfaces[2].rx_rate);

    auto same = snapshot_of(s, {}, 10'000);  // 0 ms apart: 0.001 s
    derive(same, sample_of(s, same), a);
    EXPECT_DOUBLE_EQ(same.net_rx_rate, 2'000'000.0);
    auto reboot = snapshot_of(s, {}, 12'000);
    Sample later = a;
    later.cpu_total = 1'000'000;
    derive(reboot, sample_of(s, reboot), later);
    EXPECT_EQ(reboot.cpu_percent, 0.0);
}

TEST(HealthSnapshotDerived, Warnings) {
    HealthSnapshot s;
    s.cpu_percent = 93.6;
    s.mem_percent = 90.5;
    s.disks = {
        DiskInfo{.filesystem = "/dev/a", .use_percent = 85, .mount = "/a"},
        DiskInfo{.filesystem = "/dev/b", .use_percent = 85.4, .mount = "/b", .inode_percent = 85.5},
        DiskInfo{.filesystem = "/dev/c", .use_percent = 93.6, .mount = "/c", .inode_percent = 85}};
    s.failed_services = {"a.service", "b.service"};
    EXPECT_EQ(build_warnings(s),
              (std::vector<std::string>{"RAM usage high: 90%", "Disk /b at 85% (/dev/b)",
                                        "Inodes on /b at 86%", "Disk /c at 94% (/dev/c)",
                                        "2 failed systemd service(s)"}));
    s.rates_available = true;
    EXPECT_EQ(build_warnings(s).front(), "CPU usage high: 94%");
}

TEST(HealthSnapshotRecords, KeysInOrderAndNullsForUnknowns) {
    HealthSnapshot s;
    s.disks.push_back(DiskInfo{.filesystem = "/dev/a", .mount = "/"});
    s.interfaces.push_back(NetInterface{.name = "eth0"});
    s.top_cpu.push_back(ProcInfo{.pid = "1", .command = "init", .cpu = 0.5, .mem = 1});
    const auto json = nlohmann::ordered_json::parse(records::write(s));
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items())
        keys.push_back(k);
    ASSERT_EQ(keys.size(), 37u);
    EXPECT_EQ(keys.front(), "os_name");
    EXPECT_EQ(keys[16], "disks");
    EXPECT_EQ(keys[17], "collected_at_ms");
    EXPECT_EQ(keys.back(), "warnings");
    EXPECT_EQ(json["disks"][0].dump(),
              R"({"filesystem":"/dev/a","size_kb":0,"used_kb":0,"avail_kb":0,"use_percent":0,)"
              R"("mount":"/","inodes_total":null,"inodes_used":null,"inode_percent":null})");
    EXPECT_EQ(
        json["interfaces"][0].dump(),
        R"({"name":"eth0","rx_bytes":0,"tx_bytes":0,"rx_rate":null,"tx_rate":null,"counted":true})");
    EXPECT_EQ(json["top_cpu"][0].dump(), R"({"pid":"1","command":"init","cpu":0.5,"mem":1})");
}

}  // namespace
}  // namespace klv::health_collector
