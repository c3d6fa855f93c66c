#include "operations/marker_sections.hpp"

#include <fmt/format.h>

#include "operations/text_scan.hpp"

namespace klv::service_inventory {
namespace {

constexpr std::string_view kStatusMarker = "@@RC@@";

bool is_status_line(std::string_view trimmed) {
    return trimmed.size() >= 6 && trimmed.starts_with(kStatusMarker);
}

bool is_header(std::string_view trimmed) {
    return trimmed.size() >= 5 && trimmed.starts_with("@@") && trimmed.ends_with("@@") &&
           !trimmed.starts_with(kStatusMarker);
}

std::string_view header_name(std::string_view trimmed) {
    const auto first = trimmed.find_first_not_of('@');
    if (first == std::string_view::npos) return {};
    const auto last = trimmed.find_last_not_of('@');
    return trimmed.substr(first, last - first + 1);
}

// Only a line whose first character after ASCII white space is "@" or a non-ASCII one (which may
// be Unicode white space) can be a marker, so most body lines skip the trim.
bool may_be_marker(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\v\f\r");
    if (first == std::string_view::npos) return false;
    const auto c = static_cast<unsigned char>(line[first]);
    return c == '@' || c >= 0x80;
}

}  // namespace

std::optional<std::int32_t> status_of(std::string_view trimmed_line) {
    if (!is_status_line(trimmed_line)) return std::nullopt;
    return script_text::parse_i32(script_text::trim(trimmed_line.substr(kStatusMarker.size())));
}

Sections sections(std::string_view output) {
    Sections map;
    std::optional<std::string> current_name;
    std::string current_text;
    bool ended = false;
    auto store = [&] {
        if (current_name) map.insert_or_assign(std::move(*current_name), std::move(current_text));
        current_name.reset();
        current_text.clear();
    };
    std::size_t pos = 0;
    while (pos < output.size() && !ended) {
        std::size_t nl = output.find('\n', pos);
        std::size_t next = nl == std::string_view::npos ? output.size() : nl + 1;
        std::size_t end = nl == std::string_view::npos ? output.size() : nl;
        if (nl != std::string_view::npos && end > pos && output[end - 1] == '\r') --end;
        const std::string_view line = output.substr(pos, end - pos);
        pos = next;
        if (may_be_marker(line)) {
            const std::string_view trimmed = script_text::trim(line);
            if (is_header(trimmed)) {
                store();
                const std::string_view name = header_name(trimmed);
                if (name == "END") {
                    map.insert_or_assign("END", std::string());
                    ended = true;
                    break;
                }
                current_name.emplace(name);
                continue;
            }
        }
        if (current_name) {
            current_text.append(line);
            current_text.push_back('\n');
        }
    }
    if (!ended) store();
    return map;
}

RowsAndStatus rows_and_status(std::string_view section) {
    RowsAndStatus out;
    script_text::for_each_line(section, [&](std::string_view line) {
        const std::string_view trimmed = script_text::trim(line);
        if (is_status_line(trimmed)) {
            out.status = status_of(trimmed);
            return;
        }
        if (!trimmed.empty()) out.rows.emplace_back(line);
    });
    return out;
}

std::string_view section_text(const Sections& map, std::string_view name) {
    const auto found = map.find(name);
    return found == map.end() ? std::string_view{} : std::string_view(found->second);
}

std::string failure(std::string_view label, std::optional<std::int32_t> status,
                    std::string_view detail) {
    if (!status) return fmt::format("{} did not report a status (output was cut short)", label);
    const std::string_view trimmed = script_text::trim(detail);
    if (trimmed.empty()) return fmt::format("{} exited with status {}", label, *status);
    return fmt::format("{} exited with status {}: {}", label, *status, trimmed);
}

}  // namespace klv::service_inventory
