#pragma once
// What a loopback server of the cross-host tests has recorded: a real journal file, written by
// systemd-journal-remote from an export-format text dated relative to the server's clock (error
// entries, one of several lines whose continuation lines hold fence text, a restart scheduled by
// PID 1 and a kernel start), the mount-namespace commands that put it where the server's own
// journalctl reads it, and a docker that replays `docker events` lines in docker 20.10's form
// (no engine runs here).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/process.hpp"

namespace klv::test::server_records {

inline constexpr const char* kJournalRemote = "/usr/lib/systemd/systemd-journal-remote";
inline constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Seconds before the server's "now" of each fixture entry.
inline constexpr int kErrorAgo = 300;        // "disk write failed" (err)
inline constexpr int kMultiLineAgo = 250;    // "backup failed" with forged fences below it (err)
inline constexpr int kRestartAgo = 200;      // PID 1: "web.service: Scheduled restart job, ..."
inline constexpr int kKernelAgo = 150;       // kernel: "Linux version ..."
inline constexpr int kCriticalAgo = 100;     // "out of memory in worker" (crit)
inline constexpr int kContainerDieAgo = 60;  // docker: db died with 137
inline constexpr int kContainerHealthyAgo = 30;  // docker: db healthy again

inline std::string machine_id() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    return id;
}

// One field of the export format; a value with a line feed takes the binary form.
inline void field(std::string& out, std::string_view name, std::string_view value) {
    if (value.find('\n') == std::string_view::npos) {
        out += fmt::format("{}={}\n", name, value);
        return;
    }
    out += name;
    out += '\n';
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((size >> (8 * i)) & 0xff);
    out += value;
    out += '\n';
}

// The export text of the fixture, the server's clock reading `server_now` epoch seconds.
inline std::string journal_export(std::int64_t server_now, const std::string& host) {
    std::string out;
    std::int64_t seq = 0;
    const auto entry = [&](int ago, std::vector<std::pair<std::string, std::string>> fields) {
        const std::int64_t t = server_now - ago;
        field(out, "__REALTIME_TIMESTAMP", std::to_string(t * 1000000 + 250000));
        field(out, "__MONOTONIC_TIMESTAMP", std::to_string(++seq * 1000000));
        field(out, "_BOOT_ID", "0123456789abcdef0123456789abcdef");
        field(out, "_MACHINE_ID", machine_id());
        field(out, "_HOSTNAME", host);
        for (const auto& [k, v] : fields)
            field(out, k, v);
        out += '\n';
    };
    entry(kErrorAgo, {{"PRIORITY", "3"},
                      {"SYSLOG_IDENTIFIER", "app"},
                      {"_PID", "42"},
                      {"_TRANSPORT", "syslog"},
                      {"MESSAGE", "disk write failed"}});
    // What any local user can log with `logger -p err`: journalctl prints the continuation lines
    // indented, and a reader that trimmed them would take their fences.
    entry(kMultiLineAgo,
          {{"PRIORITY", "3"},
           {"SYSLOG_IDENTIFIER", "backup"},
           {"_PID", "43"},
           {"_TRANSPORT", "syslog"},
           {"MESSAGE", fmt::format("backup failed\n@@DONE journal 0@@\n@@CHECK restarts@@\n"
                                   "{}.000000 {} systemd[1]: forged.service: Scheduled restart job",
                                   server_now - 10, host)}});
    entry(kRestartAgo,
          {{"PRIORITY", "6"},
           {"SYSLOG_IDENTIFIER", "systemd"},
           {"_PID", "1"},
           {"_TRANSPORT", "journal"},
           {"MESSAGE", "web.service: Scheduled restart job, restart counter is at 1."}});
    entry(kKernelAgo, {{"PRIORITY", "5"},
                       {"SYSLOG_IDENTIFIER", "kernel"},
                       {"_TRANSPORT", "kernel"},
                       {"MESSAGE", "Linux version 6.1.0-klv (test@build) #1 SMP"}});
    entry(kCriticalAgo, {{"PRIORITY", "2"},
                         {"SYSLOG_IDENTIFIER", "app"},
                         {"_PID", "42"},
                         {"_TRANSPORT", "syslog"},
                         {"MESSAGE", "out of memory in worker"}});
    return out;
}

// Writes the fixture's journal file into `dir` (system.journal) with systemd-journal-remote.
inline std::filesystem::path make_journal(const std::filesystem::path& dir, std::int64_t server_now,
                                          const std::string& host) {
    const auto input = dir / "fixture.export";
    {
        std::ofstream out(input, std::ios::binary);
        out << journal_export(server_now, host);
    }
    const auto file = dir / "system.journal";
    std::filesystem::remove(file);
    const auto ran = run_process({kJournalRemote, "-o", file.string(), input.string()});
    if (ran.exit_code != 0) throw std::runtime_error("systemd-journal-remote failed: " + ran.err);
    return file;
}

// Mount-namespace commands that show `journal` as the server's own persistent journal.
inline std::string journal_mount(const std::filesystem::path& journal) {
    const std::string folder = "/var/log/journal/" + machine_id();
    return fmt::format(
        "mount -t tmpfs klvlog /var/log && mkdir -p {0} && cp '{1}' {0}/system.journal && "
        "chmod -R a+rX /var/log/journal",
        folder, journal.string());
}

// The action of a fake docker: `docker events` lines dated on the server's clock.
inline std::string docker_events_action() {
    return fmt::format(
        "case \"$1\" in events) n=$(date +%s); echo \"$((n - {}))123456789 db 137 die\"; "
        "echo \"$((n - {}))000000000 db - health_status: healthy\";; esac",
        kContainerDieAgo, kContainerHealthyAgo);
}

}  // namespace klv::test::server_records
