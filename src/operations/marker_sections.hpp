#pragma once
// The output format of every script this system runs on a server: named sections that start at a
// header line "@@NAME@@", "@@RC@@ <status>" lines that record the exit status of the command
// before them, tagged lines "@@TAG@@ <value>", and one "@@END@@" line that ends the whole
// output. A missing END means the output was cut short.
//
// The tools a script runs print text that others on the server choose (a process name is any 15
// bytes its owner sets, line feeds included; a file name anything but "/" and NUL), so a marker
// counts only when it starts with the token of its run: 32 random hex digits that the script
// holds in the shell variable `_k` (written "$_k@@NAME@@") and that no tool ever sees. The
// script reaches the server on the standard input of its shell, never on a command line that
// other users could read. A line that only looks like a marker is a body line like any other.
//
// The readers are pure and never fail: malformed input only changes what they give.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::service_inventory {

// Section name to section text (its body lines as they stood, each followed by LF, the run's
// status and tagged lines included), ordered by the name's bytes. Holds "END" with an empty text
// exactly when the end marker was seen.
using Sections = std::map<std::string, std::string, std::less<>>;

struct RowsAndStatus {
    std::vector<std::string> rows;
    std::optional<std::int32_t> status;

    bool operator==(const RowsAndStatus&) const = default;
};

// The markers of one run.
class Markers {
  public:
    // Markers with this token (tests give a fixed one).
    explicit Markers(std::string token);
    // Markers with a fresh random token.
    static Markers fresh();

    const std::string& token() const { return token_; }

    // The script to send: the line "_k=<token>", then `body`.
    std::string script(std::string_view body) const;

    Sections sections(std::string_view output) const;

    // The data lines of one section text (blank lines and status lines left out, untrimmed) and
    // the status of its last status line.
    RowsAndStatus rows_and_status(std::string_view section) const;

    // Whether a trimmed line is a status line of this run.
    bool is_status_line(std::string_view trimmed_line) const;
    // The status carried by a trimmed status line ("<token>@@RC@@ 0"), or nothing when the line
    // is not one or its number cannot be read.
    std::optional<std::int32_t> status_of(std::string_view trimmed_line) const;
    // The trimmed value of a tagged line "<token>@@TAG@@ value" of this run, or nothing when the
    // trimmed line is not one.
    std::optional<std::string_view> tagged(std::string_view trimmed_line,
                                           std::string_view tag) const;

  private:
    // The marker behind this run's token in a trimmed line ("@@PS@@"), or nothing.
    std::optional<std::string_view> marker(std::string_view trimmed_line) const;

    std::string token_;
};

// The text of `name` in `map`, empty when the section is missing.
std::string_view section_text(const Sections& map, std::string_view name);

// The message for a section whose status is absent or not 0.
std::string failure(std::string_view label, std::optional<std::int32_t> status,
                    std::string_view detail);

}  // namespace klv::service_inventory
