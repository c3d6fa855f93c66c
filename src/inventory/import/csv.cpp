// The CSV reader: any delimited sheet whose header names a host column, and the Termius export.

#include <array>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "inventory/import/candidate.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

// `host` is a host-name column, `ip` an address column; a sheet with both connects to the
// address and keeps the host name.
enum class Column { name, host, ip, port, user, key, tags, group, environment, protocol, count };

struct HeaderName {
    std::string_view cleaned;
    Column column;
};

constexpr std::array<HeaderName, 32> k_headers = {
    HeaderName{"name", Column::name}, {"label", Column::name},
    {"title", Column::name},          {"server", Column::name},
    {"servername", Column::name},     {"host", Column::host},
    {"hostname", Column::host},       {"address", Column::host},
    {"ipaddress", Column::ip},        {"ip", Column::ip},
    {"hostname/ip", Column::host},    {"port", Column::port},
    {"sshport", Column::port},        {"user", Column::user},
    {"username", Column::user},       {"login", Column::user},
    {"sshuser", Column::user},        {"key", Column::key},
    {"sshkey", Column::key},          {"keyfile", Column::key},
    {"privatekey", Column::key},      {"identityfile", Column::key},
    {"privatekeypath", Column::key},  {"tags", Column::tags},
    {"labels", Column::tags},         {"group", Column::group},
    {"groups", Column::group},        {"folder", Column::group},
    {"groupname", Column::group},     {"environment", Column::environment},
    {"env", Column::environment},     {"protocol", Column::protocol},
};

// The role of a header cell: trimmed, lower-cased, spaces, underscores and hyphens removed.
std::optional<Column> column(std::string_view cell) {
    std::string cleaned;
    for (char c : text::lower(text::trim(cell)))
        if (c != ' ' && c != '_' && c != '-') cleaned.push_back(c);
    for (const auto& h : k_headers)
        if (h.cleaned == cleaned) return h.column;
    return std::nullopt;
}

constexpr std::size_t k_max_records = k_max_candidates + 1;  // the header and 2000 rows

using Record = std::vector<std::string>;

// Splits the text into records, handing each kept (non-blank) one to `take`, which returns
// false to stop; once `k_max_records` records have been kept the rest are only counted, into
// `beyond`.
template <class Take>
void csv_records(std::string_view t, char delimiter, Take&& take, std::uint64_t& beyond) {
    Record record;
    std::string cell;
    bool quoted = false;
    bool at_cell_start = true;
    std::size_t kept = 0;
    auto end_cell = [&] {
        record.push_back(std::move(cell));
        cell.clear();
        at_cell_start = true;
    };
    // Ends the record; false when reading stops.
    auto end_record = [&] {
        end_cell();
        bool blank = true;
        for (const auto& c : record)
            if (!text::is_blank(c)) {
                blank = false;
                break;
            }
        if (!blank) {
            if (kept >= k_max_records) {
                ++beyond;
            } else {
                ++kept;
                if (!take(std::move(record))) return false;
            }
        }
        record.clear();
        return true;
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < t.size() && t[i + 1] == '"') {
                    cell.push_back('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell.push_back(c);
            }
            continue;
        }
        if (c == delimiter) {
            end_cell();
        } else if (c == '\n') {
            if (!end_record()) return;
        } else if (c == '\r') {
            // dropped wherever it stands outside quotes
        } else if (c == '"' && at_cell_start) {
            quoted = true;
            at_cell_start = false;
        } else {
            cell.push_back(c);
            at_cell_start = false;
        }
    }
    if (!record.empty() || !cell.empty() || !at_cell_start) end_record();
}

}  // namespace

std::optional<char> csv_delimiter(std::string_view first_line) {
    for (char d : {',', ';', '\t'}) {
        std::size_t cells = 0;
        bool host = false;
        std::size_t start = 0;
        while (start <= first_line.size()) {
            std::size_t end = first_line.find(d, start);
            if (end == std::string_view::npos) end = first_line.size();
            std::string_view cell = text::trim(first_line.substr(start, end - start));
            while (!cell.empty() && cell.front() == '"')
                cell.remove_prefix(1);
            while (!cell.empty() && cell.back() == '"')
                cell.remove_suffix(1);
            ++cells;
            if (const auto c = column(cell); c == Column::host || c == Column::ip) host = true;
            start = end + 1;
        }
        if (cells >= 2 && host) return d;
    }
    return std::nullopt;
}

Candidates read_csv(std::string_view t, char delimiter, InventoryFormat format,
                    std::uint64_t* left_out) {
    const bool termius = format == InventoryFormat::termius;
    Candidates out;
    std::array<std::optional<std::size_t>, static_cast<std::size_t>(Column::count)> at{};
    bool header_read = false;
    std::size_t row = 1;
    std::uint64_t beyond = 0;
    csv_records(
        t, delimiter,
        [&](Record record) {
            if (!header_read) {
                header_read = true;
                for (std::size_t i = 0; i < record.size(); ++i)
                    if (auto col = column(record[i]); col && !at[static_cast<std::size_t>(*col)])
                        at[static_cast<std::size_t>(*col)] = i;
                return true;
            }
            ++row;
            auto cell = [&](Column col) -> std::string_view {
                const auto& index = at[static_cast<std::size_t>(col)];
                if (!index || *index >= record.size()) return {};
                return record[*index];
            };
            const std::string_view host_name = text::trim(cell(Column::host));
            const std::string_view ip = text::trim(cell(Column::ip));
            const std::string_view host = ip.empty() ? host_name : ip;
            std::string_view name = text::trim(cell(Column::name));
            const bool name_column = !name.empty();
            if (name.empty()) name = host_name.empty() ? host : host_name;
            ImportCandidate c = candidate(name, host);
            // A host name that is neither the address nor the name would otherwise be lost.
            if (name_column && !ip.empty() && !host_name.empty() && host_name != name)
                c.notes =
                    fmt::format("Imported from {} (host name {}).", source(format), host_name);
            c.username = text::trim(cell(Column::user));
            if (!termius) {
                const std::string_view key = text::trim(cell(Column::key));
                if (!key.empty()) c.private_key_path = std::string(key);
            }
            const std::string_view tags = cell(Column::tags);
            std::size_t start = 0;
            while (start <= tags.size()) {
                std::size_t end = tags.find_first_of(";|,", start);
                if (end == std::string_view::npos) end = tags.size();
                c.tags.emplace_back(text::trim(tags.substr(start, end - start)));
                start = end + 1;
            }
            set_folder(c, cell(Column::group));
            c.environment = environment(cell(Column::environment));
            if (termius) {
                const std::string protocol = ascii::to_lower(text::trim(cell(Column::protocol)));
                if (protocol == "telnet") {
                    c.protocol = "telnet";
                    c.port = 23;
                } else if (!protocol.empty() && protocol != "ssh") {
                    c.problem = fmt::format(
                        "uses {}, which Kelvantrim does not import from Termius", protocol);
                }
            }
            if (!text::is_blank(cell(Column::port))) set_port(c, cell(Column::port));
            if (c.host.empty()) c.problem = fmt::format("row {} has no host", row);
            out.push_back(std::move(c));
            return true;
        },
        beyond);
    if (left_out) *left_out += beyond;
    return out;
}

}  // namespace klv::commands::servers::inventory_import
