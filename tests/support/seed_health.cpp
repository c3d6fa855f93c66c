// Writes health samples with chosen times and disks into an application's database, while the
// application runs (SQLite's busy wait takes turns with it): for the Health window test.
//
// usage: klv_seed_health <app data folder> <server id> <samples file>
//
// The samples file is a JSON array of {"sampled_at": RFC 3339 text, "cpu": number, "disks":
// [{"mount", "used_kb", "avail_kb", "filesystem"?}]}; each disk list is stored as the
// application stores it (disk_use_json). Prints {"written": n} or {"error": "..."}.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "operations/health/collector/capacity_forecast.hpp"
#include "store/database.hpp"

namespace {

int fail(const std::string& message) {
    std::printf("{\"error\": %s}\n", nlohmann::json(message).dump().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: klv_seed_health <app data folder> <server id> <samples>");
    std::ifstream in(argv[3]);
    const auto samples = nlohmann::json::parse(in, nullptr, false);
    if (!samples.is_array()) return fail("the samples file is not a JSON array");
    auto c = klv::database::open(std::filesystem::path(argv[1]));
    if (!c) return fail(c.error().display());
    if (auto busy = c->exec("PRAGMA busy_timeout = 30000"); !busy)
        return fail(busy.error().display());
    if (auto begun = c->exec("BEGIN IMMEDIATE"); !begun) return fail(begun.error().display());
    auto stmt = c->prepare(
        "INSERT INTO health_history (server_id,sampled_at,cpu_percent,mem_percent,swap_percent,"
        "load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services,os_name,disks_json)\n"
        "             VALUES (?1,?2,?3,?3,0,1,0,0,?4,0,'Seeded Linux',?5)");
    if (!stmt) return fail(stmt.error().display());
    for (const auto& s : samples) {
        std::vector<klv::health_collector::DiskInfo> disks;
        double fullest = 0;
        for (const auto& d : s.value("disks", nlohmann::json::array())) {
            klv::health_collector::DiskInfo info;
            info.mount = d.at("mount").get<std::string>();
            info.filesystem = d.value("filesystem", std::string("/dev/seeded"));
            info.used_kb = d.at("used_kb").get<std::uint64_t>();
            info.avail_kb = d.at("avail_kb").get<std::uint64_t>();
            info.use_percent = double(info.used_kb) * 100 / double(info.used_kb + info.avail_kb);
            fullest = std::max(fullest, info.use_percent);
            disks.push_back(std::move(info));
        }
        const auto json = klv::capacity_forecast::disk_use_json(disks);
        if (!stmt->reset() || !stmt->bind(1, std::string(argv[2])) ||
            !stmt->bind(2, s.at("sampled_at").get<std::string>()) ||
            !stmt->bind(3, s.value("cpu", 0.0)) || !stmt->bind(4, fullest) ||
            !stmt->bind(5, json) || !stmt->run())
            return fail("a sample could not be written");
    }
    if (auto done = c->exec("COMMIT"); !done) return fail(done.error().display());
    std::printf("{\"written\": %zu}\n", samples.size());
    return 0;
}
