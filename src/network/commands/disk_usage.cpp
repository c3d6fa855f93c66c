#include "network/commands/disk_usage.hpp"

#include <fmt/format.h>

#include "models/command_output.hpp"
#include "operations/marker_sections.hpp"
#include "operations/text_scan.hpp"
#include "os/shell.hpp"

namespace klv::disk_usage {
namespace {

namespace st = script_text;

constexpr std::string_view kHead = R"SH(w=
if timeout 1 true >/dev/null 2>&1; then w="timeout 120"; fi
if ionice -c 3 true >/dev/null 2>&1; then w="$w ionice -c 3"; fi
if nice -n 19 true >/dev/null 2>&1; then w="$w nice -n 19"; fi
echo "$_k@@SCAN@@"
if [ ! -d "$p" ]; then echo "$_k@@STATE@@ notdir"; echo "$_k@@END@@"; exit 0; fi
)SH";

constexpr std::string_view kFolders = R"SH(if du -x -d 0 -k /dev/null >/dev/null 2>&1; then d='-d 1'
elif du -x --max-depth=0 -k /dev/null >/dev/null 2>&1; then d='--max-depth=1'
else echo "$_k@@STATE@@ unsupported"; echo "$_k@@END@@"; exit 0; fi
{ { $w du -x $d -k -- "$p" 2>/dev/null; echo "$_k@@RC@@ $?" >&3; } | sort -rn | head -n 51; } 3>&1
)SH";

constexpr std::string_view kLargestFiles =
    R"SH({ { $w find "$p" -xdev -type f -size +204800 -exec du -k {} \; 2>/dev/null; echo "$_k@@RC@@ $?" >&3; } | sort -rn | head -n 20; } 3>&1
)SH";

bool has_stderr_line(std::string_view err, std::string_view note) {
    bool found = false;
    st::for_each_line(err, [&](std::string_view line) {
        if (st::trim(line) == note) found = true;
    });
    return found;
}

}  // namespace

std::expected<std::string, std::string> normalise(std::string_view path) {
    if (path.size() > 4096 ||
        path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return std::unexpected(std::string("path must be at most 4096 bytes, without line breaks"));
    if (path.empty() || path.front() != '/')
        return std::unexpected(std::string("path must be absolute"));
    std::string_view rest = path.substr(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.empty()) return std::string("/");
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        const std::string_view segment = rest.substr(start, slash - start);
        if (segment.empty() || segment == "." || segment == "..")
            return std::unexpected(
                std::string("path must not contain empty, '.' or '..' segments"));
        start = slash + 1;
    }
    return "/" + std::string(rest);
}

std::string script(const service_inventory::Markers& markers, std::string_view normalised_path,
                   bool largest_files) {
    std::string out = markers.script("p=" + shell::quote(normalised_path) + "\n");
    out += kHead;
    out += largest_files ? kLargestFiles : kFolders;
    out += "echo \"$_k@@END@@\"\n";
    return out;
}

std::expected<DiskUsage, std::string> parse(const models::CommandOutput& run,
                                            const service_inventory::Markers& markers,
                                            std::string_view normalised_path,
                                            std::int64_t collected_at_ms) {
    const auto map = markers.sections(run.stdout_text);
    const auto scan = markers.rows_and_status(service_inventory::section_text(map, "SCAN"));
    for (const auto& row : scan.rows) {
        const auto state = markers.tagged(st::trim(row), "STATE");
        if (!state) continue;
        if (*state == "notdir")
            return std::unexpected(
                fmt::format("{} is not a folder on the server, or it can no longer be opened",
                            normalised_path));
        return std::unexpected(std::string(
            "du on this server supports neither -d nor --max-depth (a BusyBox build without "
            "them?), which the Disk Usage Analyzer needs"));
    }

    DiskUsage usage;
    usage.path = std::string(normalised_path);
    usage.collected_at_ms = collected_at_ms;
    if (scan.status == 124 || scan.status == 143) {
        usage.stopped = "timed_out";
    } else if (has_stderr_line(run.stderr_text, models::kTimeoutNote)) {
        usage.stopped = "timed_out";
    } else if (map.contains("END")) {
        usage.partial = scan.status.has_value() && *scan.status != 0;
    } else if (has_stderr_line(run.stderr_text, models::kCancelledNote)) {
        usage.stopped = "cancelled";
    } else {
        const std::string_view err = st::trim(run.stderr_text);
        if (!err.empty())
            return std::unexpected(fmt::format("the disk usage scan did not complete: {}", err));
        return std::unexpected(fmt::format(
            "the disk usage scan did not complete: remote command exited with status {}",
            run.exit_code));
    }

    const std::string prefix =
        normalised_path == "/" ? std::string("/") : std::string(normalised_path) + "/";
    for (const auto& row : scan.rows) {
        const auto tab = row.find('\t');
        if (tab == std::string::npos) continue;
        const auto size = st::parse_u64(st::trim(std::string_view(row).substr(0, tab)));
        if (!size) continue;
        const std::string_view name = std::string_view(row).substr(tab + 1);
        if (name == normalised_path) {
            usage.total_kb = *size;
        } else if (name.size() > prefix.size() && name.starts_with(prefix)) {
            if (usage.entries.size() < kMaxEntries)
                usage.entries.push_back({std::string(name), *size});
        }
    }
    return usage;
}

}  // namespace klv::disk_usage
