#include "operations/health/collector/health_probe.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "operations/text_scan.hpp"

namespace klv::health_collector {

namespace {

constexpr std::string_view kLight =
    "\n"
    "printf '\\n%s@@OS@@\\n' \"$_k\"; cat /etc/os-release 2>/dev/null;\n"
    "printf '\\n%s@@KERNEL@@\\n' \"$_k\"; uname -r 2>/dev/null;\n"
    "printf '\\n%s@@ARCH@@\\n' \"$_k\"; uname -m 2>/dev/null;\n"
    "printf '\\n%s@@HOST@@\\n' \"$_k\"; hostname 2>/dev/null;\n"
    "printf '\\n%s@@UPTIME@@\\n' \"$_k\"; cat /proc/uptime 2>/dev/null;\n"
    "printf '\\n%s@@LOAD@@\\n' \"$_k\"; cat /proc/loadavg 2>/dev/null;\n"
    "printf '\\n%s@@CPU@@\\n' \"$_k\"; grep '^cpu' /proc/stat 2>/dev/null;\n"
    "printf '\\n%s@@MEM@@\\n' \"$_k\"; cat /proc/meminfo 2>/dev/null;\n"
    "printf '\\n%s@@DISK@@\\n' \"$_k\"; df -P 2>/dev/null;\n"
    "printf '\\n%s@@MOUNTS@@\\n' \"$_k\"; cat /proc/mounts 2>/dev/null;\n"
    "printf '\\n%s@@NET@@\\n' \"$_k\"; for d in /sys/class/net/*; do n=$(basename \"$d\"); [ "
    "\"$n\" = lo ] "
    "&& continue; r=$(cat \"$d/statistics/rx_bytes\" 2>/dev/null); t=$(cat "
    "\"$d/statistics/tx_bytes\" 2>/dev/null); [ -n \"$r\" ] && echo \"$n $r $t\"; done;\n"
    "printf '\\n%s@@FAILED@@\\n' \"$_k\"; if command -v systemctl >/dev/null 2>&1 && [ -d "
    "/run/systemd/system ]; then systemctl --failed --no-pager --plain --no-legend 2>/dev/null | "
    "head -40; else echo '!no-systemd'; fi;\n";

constexpr std::string_view kHeavy =
    "\n"
    // The probe's own processes (this shell, ps, awk, head: the SSH session's) are left out by
    // their session id, so that the top lists never name the probe itself.
    "_s=$(ps -o sid= -p $$ 2>/dev/null);\n"
    "printf '\\n%s@@PSCPU@@\\n' \"$_k\"; ps -eo sid,pid,%cpu,%mem,comm --sort=-%cpu 2>/dev/null | "
    "awk -v s=\"$_s\" "
    "'NR==1 || s==\"\" || $1+0!=s+0 {$1=\"\"; sub(/^ +/, \"\"); print}'"
    " | head -26;\n"
    "printf '\\n%s@@PSMEM@@\\n' \"$_k\"; ps -eo sid,pid,%cpu,%mem,comm --sort=-%mem 2>/dev/null | "
    "awk -v s=\"$_s\" "
    "'NR==1 || s==\"\" || $1+0!=s+0 {$1=\"\"; sub(/^ +/, \"\"); print}'"
    " | head -26;\n"
    "printf '\\n%s@@PORTS@@\\n' \"$_k\"; (ss -tulpen 2>/dev/null || ss -tuln 2>/dev/null) | head "
    "-60;\n"
    "printf '\\n%s@@INODE@@\\n' \"$_k\"; df -Pi 2>/dev/null;\n"
    "printf '\\n%s@@CPUINFO@@\\n' \"$_k\"; grep -m1 -i '^model name' /proc/cpuinfo 2>/dev/null;\n"
    "printf '\\n%s@@ENGINE@@\\n' \"$_k\"; for e in docker podman; do command -v \"$e\" >/dev/null "
    "2>&1 && "
    "{ echo \"$e\"; break; }; done;\n";

constexpr std::string_view kEnd = "printf '\\n%s@@END@@\\n' \"$_k\"\n";

constexpr std::array<std::string_view, 19> kNames = {
    "OS",  "KERNEL", "ARCH",  "HOST",  "UPTIME", "LOAD",  "CPU",     "MEM",    "DISK", "MOUNTS",
    "NET", "FAILED", "PSCPU", "PSMEM", "PORTS",  "INODE", "CPUINFO", "ENGINE", "END"};

// The section a line opens, when it is a marker line of this run: the run's token, then
// "@@NAME@@" with one of the names the script prints.
std::optional<std::string_view> marker_name(std::string_view line, std::string_view token) {
    const std::string_view t = script_text::trim(line);
    if (token.empty() || !t.starts_with(token)) return std::nullopt;
    const std::string_view marker = t.substr(token.size());
    if (marker.size() < 5 || !marker.starts_with("@@") || !marker.ends_with("@@"))
        return std::nullopt;
    const std::string_view name = marker.substr(2, marker.size() - 4);
    if (!is_section_name(name)) return std::nullopt;
    return name;
}

void close_section(Sections& map, std::string_view name, std::string body) {
    if (body == "\n" || body.ends_with("\n\n")) body.pop_back();
    map.insert_or_assign(std::string(name), std::move(body));
}

}  // namespace

bool is_section_name(std::string_view name) {
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::string probe_script(bool heavy, const service_inventory::Markers& markers) {
    std::string body(kLight);
    if (heavy) body += kHeavy;
    body += kEnd;
    return markers.script(body);
}

Result<Sections> validated_sections(const models::CommandOutput& run,
                                    const service_inventory::Markers& markers) {
    const std::string_view token = markers.token();
    if (!run.success) {
        const std::string_view err = script_text::trim(run.stderr_text);
        if (!err.empty()) return fail(fmt::format("health probe failed: {}", err));
        return fail(fmt::format("health probe failed: remote command exited with status {}",
                                run.exit_code));
    }
    bool ended = false;
    script_text::for_each_line(run.stdout_text, [&](std::string_view line) {
        if (marker_name(line, token) == "END") ended = true;
    });
    if (!ended) return fail("health probe returned incomplete output");

    Sections map;
    std::optional<std::string_view> open;
    std::string body;
    bool stopped = false;
    script_text::for_each_line(run.stdout_text, [&](std::string_view line) {
        if (stopped) return;
        if (const auto name = marker_name(line, token)) {
            if (open) close_section(map, *open, std::move(body));
            body.clear();
            if (*name == "END") {
                stopped = true;
                open.reset();
                return;
            }
            open = name;
            return;
        }
        if (!open) return;
        body.append(line);
        body.push_back('\n');
    });
    if (open) map.insert_or_assign(std::string(*open), std::move(body));

    for (std::string_view required : {"CPU", "MEM", "DISK", "NET"})
        if (!map.contains(required))
            return fail(fmt::format("health probe output is missing the {} section", required));
    return map;
}

}  // namespace klv::health_collector
