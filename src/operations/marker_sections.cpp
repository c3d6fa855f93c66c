#include "operations/marker_sections.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "base/random.hpp"
#include "operations/text_scan.hpp"

namespace klv::service_inventory {
namespace {

constexpr std::string_view kStatusMarker = "@@RC@@";

bool is_header(std::string_view marker) {
    return marker.size() >= 5 && marker.starts_with("@@") && marker.ends_with("@@") &&
           !marker.starts_with(kStatusMarker);
}

std::string_view header_name(std::string_view marker) {
    const auto first = marker.find_first_not_of('@');
    if (first == std::string_view::npos) return {};
    const auto last = marker.find_last_not_of('@');
    return marker.substr(first, last - first + 1);
}

}  // namespace

Markers::Markers(std::string token) : token_(std::move(token)) {}

Markers Markers::fresh() {
    std::array<std::byte, 16> raw;
    random_bytes(raw);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(32);
    for (const std::byte b : raw) {
        token += kHex[std::to_integer<unsigned>(b) >> 4];
        token += kHex[std::to_integer<unsigned>(b) & 0xF];
    }
    return Markers(std::move(token));
}

std::string Markers::script(std::string_view body) const {
    std::string out = "_k=" + token_ + "\n";
    out += body;
    return out;
}

std::optional<std::string_view> Markers::marker(std::string_view trimmed_line) const {
    if (token_.empty() || !trimmed_line.starts_with(token_)) return std::nullopt;
    const std::string_view rest = trimmed_line.substr(token_.size());
    if (!rest.starts_with("@@")) return std::nullopt;
    return rest;
}

bool Markers::is_status_line(std::string_view trimmed_line) const {
    const auto m = marker(trimmed_line);
    return m && m->starts_with(kStatusMarker);
}

std::optional<std::int32_t> Markers::status_of(std::string_view trimmed_line) const {
    const auto m = marker(trimmed_line);
    if (!m || !m->starts_with(kStatusMarker)) return std::nullopt;
    return script_text::parse_i32(script_text::trim(m->substr(kStatusMarker.size())));
}

std::optional<std::string_view> Markers::tagged(std::string_view trimmed_line,
                                                std::string_view tag) const {
    const auto m = marker(trimmed_line);
    if (!m || m->size() < tag.size() + 4) return std::nullopt;
    if (m->substr(2, tag.size()) != tag || m->substr(2 + tag.size(), 2) != "@@")
        return std::nullopt;
    const std::string_view value = m->substr(tag.size() + 4);
    // "@@TAG@@" alone is a header; a value is set off by white space.
    if (!value.empty() && script_text::trim_start(value).size() == value.size())
        return std::nullopt;
    return script_text::trim(value);
}

Sections Markers::sections(std::string_view output) const {
    Sections map;
    std::optional<std::string> current_name;
    std::string current_text;
    bool ended = false;
    auto store = [&] {
        if (current_name) map.insert_or_assign(std::move(*current_name), std::move(current_text));
        current_name.reset();
        current_text.clear();
    };
    // Only a line whose first character after ASCII white space starts the token, or is a
    // non-ASCII one (which may be Unicode white space), can be a marker, so most body lines skip
    // the trim.
    const auto lead = token_.empty() ? '\0' : token_.front();
    std::size_t pos = 0;
    while (pos < output.size() && !ended) {
        std::size_t nl = output.find('\n', pos);
        std::size_t next = nl == std::string_view::npos ? output.size() : nl + 1;
        std::size_t end = nl == std::string_view::npos ? output.size() : nl;
        if (nl != std::string_view::npos && end > pos && output[end - 1] == '\r') --end;
        const std::string_view line = output.substr(pos, end - pos);
        pos = next;
        const auto first = line.find_first_not_of(" \t\v\f\r");
        if (first != std::string_view::npos &&
            (line[first] == lead || static_cast<unsigned char>(line[first]) >= 0x80)) {
            const auto m = marker(script_text::trim(line));
            if (m && is_header(*m)) {
                store();
                const std::string_view name = header_name(*m);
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

RowsAndStatus Markers::rows_and_status(std::string_view section) const {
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
