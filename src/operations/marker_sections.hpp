#pragma once
// The output format of every script this system runs on a server: named sections that start at a
// header line "@@NAME@@", "@@RC@@ <status>" lines that record the exit status of the command
// before them, and one "@@END@@" line that ends the whole output. A missing END means the output
// was cut short. The readers are pure and never fail: malformed input only changes what they give.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::service_inventory {

// Section name to section text (its body lines as they stood, each followed by LF), ordered by
// the name's bytes. Holds "END" with an empty text exactly when the end marker was seen.
using Sections = std::map<std::string, std::string, std::less<>>;

struct RowsAndStatus {
    std::vector<std::string> rows;
    std::optional<std::int32_t> status;

    bool operator==(const RowsAndStatus&) const = default;
};

Sections sections(std::string_view output);

// The data lines of one section text (blank lines and status lines left out, untrimmed) and the
// status of its last status line.
RowsAndStatus rows_and_status(std::string_view section);

// The text of `name` in `map`, empty when the section is missing.
std::string_view section_text(const Sections& map, std::string_view name);

// The message for a section whose status is absent or not 0.
std::string failure(std::string_view label, std::optional<std::int32_t> status,
                    std::string_view detail);

// The status carried by a trimmed status line ("@@RC@@ 0"), or nothing when the line is not one
// or its number cannot be read.
std::optional<std::int32_t> status_of(std::string_view trimmed_line);

}  // namespace klv::service_inventory
