#include "operations/health_probe.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "operations/text_scan.hpp"

namespace klv::health_collector {

namespace {

constexpr std::string_view kLight =
    "\n"
    "printf '\\n@@OS@@\\n'; cat /etc/os-release 2>/dev/null;\n"
    "printf '\\n@@KERNEL@@\\n'; uname -r 2>/dev/null;\n"
    "printf '\\n@@ARCH@@\\n'; uname -m 2>/dev/null;\n"
    "printf '\\n@@HOST@@\\n'; hostname 2>/dev/null;\n"
    "printf '\\n@@UPTIME@@\\n'; cat /proc/uptime 2>/dev/null;\n"
    "printf '\\n@@LOAD@@\\n'; cat /proc/loadavg 2>/dev/null;\n"
    "printf '\\n@@CPU@@\\n'; grep '^cpu' /proc/stat 2>/dev/null;\n"
    "printf '\\n@@MEM@@\\n'; cat /proc/meminfo 2>/dev/null;\n"
    "printf '\\n@@DISK@@\\n'; df -P 2>/dev/null;\n"
    "printf '\\n@@MOUNTS@@\\n'; cat /proc/mounts 2>/dev/null;\n"
    "printf '\\n@@NET@@\\n'; for d in /sys/class/net/*; do n=$(basename \"$d\"); [ \"$n\" = lo ] "
    "&& continue; r=$(cat \"$d/statistics/rx_bytes\" 2>/dev/null); t=$(cat "
    "\"$d/statistics/tx_bytes\" 2>/dev/null); [ -n \"$r\" ] && echo \"$n $r $t\"; done;\n"
    "printf '\\n@@FAILED@@\\n'; if command -v systemctl >/dev/null 2>&1 && [ -d "
    "/run/systemd/system ]; then systemctl --failed --no-pager --plain --no-legend 2>/dev/null | "
    "head -40; else echo '!no-systemd'; fi;\n";

constexpr std::string_view kHeavy =
    "\n"
    "printf '\\n@@PSCPU@@\\n'; ps -eo pid,%cpu,%mem,comm --sort=-%cpu 2>/dev/null | head -26;\n"
    "printf '\\n@@PSMEM@@\\n'; ps -eo pid,%cpu,%mem,comm --sort=-%mem 2>/dev/null | head -26;\n"
    "printf '\\n@@PORTS@@\\n'; (ss -tulpen 2>/dev/null || ss -tuln 2>/dev/null) | head -60;\n"
    "printf '\\n@@INODE@@\\n'; df -Pi 2>/dev/null;\n"
    "printf '\\n@@CPUINFO@@\\n'; grep -m1 -i '^model name' /proc/cpuinfo 2>/dev/null;\n"
    "printf '\\n@@ENGINE@@\\n'; for e in docker podman; do command -v \"$e\" >/dev/null 2>&1 && "
    "{ echo \"$e\"; break; }; done;\n";

constexpr std::string_view kEnd = "printf '\\n@@END@@\\n'\n";

constexpr std::array<std::string_view, 19> kNames = {
    "OS",  "KERNEL", "ARCH",  "HOST",  "UPTIME", "LOAD",  "CPU",     "MEM",    "DISK", "MOUNTS",
    "NET", "FAILED", "PSCPU", "PSMEM", "PORTS",  "INODE", "CPUINFO", "ENGINE", "END"};

// The section a line opens, when it is a marker line.
std::optional<std::string_view> marker_name(std::string_view line) {
    const std::string_view t = script_text::trim(line);
    if (t.size() < 2 || !t.starts_with("@@") || !t.ends_with("@@")) return std::nullopt;
    const std::size_t first = t.find_first_not_of('@');
    if (first == std::string_view::npos) return std::nullopt;  // "@@@@" names nothing we print
    const std::string_view name = t.substr(first, t.find_last_not_of('@') + 1 - first);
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

std::string probe_script(bool heavy) {
    std::string script(kLight);
    if (heavy) script += kHeavy;
    script += kEnd;
    return script;
}

Result<Sections> validated_sections(const models::CommandOutput& run) {
    if (!run.success) {
        const std::string_view err = script_text::trim(run.stderr_text);
        if (!err.empty()) return fail(fmt::format("health probe failed: {}", err));
        return fail(fmt::format("health probe failed: remote command exited with status {}",
                                run.exit_code));
    }
    bool ended = false;
    script_text::for_each_line(run.stdout_text, [&](std::string_view line) {
        if (script_text::trim(line) == "@@END@@") ended = true;
    });
    if (!ended) return fail("health probe returned incomplete output");

    Sections map;
    std::optional<std::string_view> open;
    std::string body;
    bool stopped = false;
    script_text::for_each_line(run.stdout_text, [&](std::string_view line) {
        if (stopped) return;
        if (const auto name = marker_name(line)) {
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
