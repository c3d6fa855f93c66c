#include "operations/hosts/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "operations/marker_sections.hpp"
#include "operations/text_scan.hpp"
#include "os/shell.hpp"

namespace klv::service_inventory {
namespace {

namespace st = script_text;

constexpr std::string_view kInventoryScript = R"SH(
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  echo "$_k@@MANAGER@@"; echo systemd
  echo "$_k@@UNITS@@"; systemctl list-units --type=service --all --no-pager --plain --no-legend --full; echo "$_k@@RC@@ $?"
  echo "$_k@@FILES@@"; systemctl list-unit-files --type=service --no-pager --plain --no-legend --full; echo "$_k@@RC@@ $?"
else
  echo "$_k@@MANAGER@@"
  if command -v systemctl >/dev/null 2>&1; then echo systemd-not-running
  elif command -v rc-service >/dev/null 2>&1; then echo openrc
  elif command -v sv >/dev/null 2>&1 && [ -d /etc/sv ]; then echo runit
  elif [ -d /etc/init.d ]; then echo sysv
  else echo unknown; fi
fi
echo "$_k@@END@@"
)SH";

constexpr std::string_view kMutating[] = {"start",  "stop",   "restart",
                                          "reload", "enable", "disable"};
constexpr std::string_view kBullet = "\xE2\x97\x8F";  // ●

bool is_template(std::string_view name) {
    return name.find("@.service") != std::string_view::npos;
}

// The status of a section's last status line.
std::optional<std::int32_t> section_status(const Markers& markers, std::string_view text) {
    std::optional<std::int32_t> status;
    st::for_each_line(text, [&](std::string_view line) {
        const std::string_view trimmed = st::trim(line);
        if (markers.is_status_line(trimmed)) status = markers.status_of(trimmed);
    });
    return status;
}

// Calls `fn` for each data line of a section (not blank, not a status line), in place.
template <class F>
void for_each_row(const Markers& markers, std::string_view text, F&& fn) {
    st::for_each_line(text, [&](std::string_view line) {
        const std::string_view trimmed = st::trim(line);
        if (trimmed.empty() || markers.is_status_line(trimmed)) return;
        fn(line);
    });
}

std::string_view without_bullets(std::string_view row) {
    std::string_view s = st::trim(row);
    while (s.starts_with(kBullet))
        s.remove_prefix(kBullet.size());
    return st::trim(s);
}

}  // namespace

std::string inventory_script(const Markers& markers) {
    return markers.script(kInventoryScript);
}

std::optional<std::string_view> validate_unit_name(std::string_view unit) {
    const bool ok = !unit.empty() && unit.size() <= 256 && unit.front() != '-' &&
                    std::all_of(unit.begin(), unit.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.' ||
                               c == '\\' || c == '@' || c == '-';
                    });
    if (ok) return std::nullopt;
    return kUnitNameMessage;
}

bool is_service_name(std::string_view word) {
    return word.size() >= 8 && word.ends_with(".service") && !word.starts_with('-');
}

bool is_mutating(std::string_view action) {
    return std::find(std::begin(kMutating), std::end(kMutating), action) != std::end(kMutating);
}

std::optional<std::string> action_command(std::string_view action, std::string_view unit) {
    if (is_mutating(action)) {
        const std::string q = shell::quote(unit);
        return fmt::format(
            "if [ \"$(id -u)\" = 0 ]; then systemctl {0} -- {1}; else sudo -n systemctl {0} -- "
            "{1}; fi",
            action, q);
    }
    if (action == "status")
        return fmt::format("systemctl status --no-pager --full -- {}", shell::quote(unit));
    if (action == "logs")
        return fmt::format("journalctl --unit={} -n 200 --no-pager --output=short-iso",
                           shell::quote(unit));
    if (action == "list-failed")
        return std::string("systemctl --failed --no-pager --plain --no-legend");
    return std::nullopt;
}

std::expected<ServiceInventory, std::string> parse_inventory(const models::CommandOutput& run,
                                                             const Markers& markers,
                                                             std::int64_t collected_at_ms) {
    const Sections map = markers.sections(run.stdout_text);
    if (!map.contains("END")) {
        const std::string_view err = st::trim(run.stderr_text);
        if (!err.empty())
            return std::unexpected(fmt::format("service inventory did not complete: {}", err));
        return std::unexpected(
            fmt::format("service inventory did not complete: remote command exited with status {}",
                        run.exit_code));
    }
    ServiceInventory inv;
    inv.collected_at_ms = collected_at_ms;
    st::for_each_line(section_text(map, "MANAGER"), [&](std::string_view line) {
        if (inv.manager.empty()) inv.manager = std::string(st::trim(line));
    });
    if (inv.manager.empty()) inv.manager = "unknown";
    inv.supported = inv.manager == "systemd";
    if (!inv.supported) return inv;

    // Units in a vector, found by name through views into the section texts (which outlive
    // this function's work), and put in name order at the end.
    std::vector<ServiceUnit>& units = inv.units;
    std::unordered_map<std::string_view, std::size_t> by_name;
    const std::string_view units_text = section_text(map, "UNITS");
    const std::string_view files_text = section_text(map, "FILES");
    // Most unit files are also listed units: the larger listing bounds the count well.
    const auto lines_of = [](std::string_view t) {
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    };
    units.reserve(std::max(lines_of(units_text), lines_of(files_text)));
    by_name.reserve(units.capacity());
    const std::optional<std::int32_t> units_status = section_status(markers, units_text);
    if (units_status != 0) {
        inv.units_error = failure("systemctl list-units", units_status, run.stderr_text);
    } else {
        for_each_row(markers, units_text, [&](std::string_view row) {
            const auto w = st::words(without_bullets(row));
            if (w.size() < 4 || !is_service_name(w[0])) return;
            ServiceUnit unit;
            unit.name = std::string(w[0]);
            unit.load_state = std::string(w[1]);
            unit.active_state = std::string(w[2]);
            unit.sub_state = std::string(w[3]);
            for (std::size_t i = 4; i < w.size(); ++i) {
                if (i > 4) unit.description += ' ';
                unit.description.append(w[i]);
            }
            unit.template_unit = is_template(unit.name);
            const auto [at, fresh] = by_name.try_emplace(w[0], units.size());
            if (fresh)
                units.push_back(std::move(unit));
            else
                units[at->second] = std::move(unit);
        });
    }
    const std::optional<std::int32_t> files_status = section_status(markers, files_text);
    if (files_status != 0) {
        inv.files_error = failure("systemctl list-unit-files", files_status, run.stderr_text);
    } else {
        for_each_row(markers, files_text, [&](std::string_view row) {
            const auto w = st::words(row);
            if (w.size() < 2 || !is_service_name(w[0])) return;
            std::optional<std::string> preset;
            if (w.size() >= 3 && w[2] != "-") preset = std::string(w[2]);
            const auto [at, fresh] = by_name.try_emplace(w[0], units.size());
            if (fresh) {
                ServiceUnit unit;
                unit.name = std::string(w[0]);
                unit.template_unit = is_template(unit.name);
                units.push_back(std::move(unit));
            }
            units[at->second].unit_file_state = std::string(w[1]);
            units[at->second].preset = std::move(preset);
        });
    }
    std::sort(units.begin(), units.end(),
              [](const ServiceUnit& a, const ServiceUnit& b) { return a.name < b.name; });
    return inv;
}

}  // namespace klv::service_inventory
