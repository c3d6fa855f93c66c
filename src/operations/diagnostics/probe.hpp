#pragma once
// The fences of diagnostic scripts and their reader, and the quick checks.
//
// A script prints "<token>@@CHECK <id>@@" before each probe and, after a line feed of its own,
// "<token>@@DONE <id> <status>@@" after it; the reader splits the combined output at these lines.
// The token is the run's own (the shell variable `_k`, as in operations/marker_sections.hpp), which
// no probe ever sees: what a probe prints comes from others on the server (a journal line any
// local user can write with `logger`, a process name), and a fence line without the token is a
// line of the probe's output like any other. Diagnostics only read, and every result shows its
// raw output.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"

namespace klv::diagnostics_probe {

struct CheckOutput {
    std::string id;
    std::string output;
    std::optional<std::int32_t> exit_code;

    bool operator==(const CheckOutput&) const = default;
};

// How a fence line is recognised. The recipes' and quick checks' readers trim a line before they
// look for a fence of their run's token; a reader of fences without a token (the incidents'
// scripts, whose output others can write into: a server's journal, whose continuation lines are
// indented) takes a fence only at the very start of its line, with nothing trimmed but a CR
// before the line feed.
enum class Fences { trimmed, strict };

// The fenced probes of `text`, in the order of their opening fences: fences that start with
// `token` (none when it is empty), read as `fences` says.
std::vector<CheckOutput> parse(std::string_view text, Fences fences, std::string_view token = {});

// The reader of parse, one line at a time (a line without its line feed; a CR before it already
// dropped), for readers that get the output in pieces.
class Parser {
  public:
    explicit Parser(Fences fences, std::string token = {})
        : fences_(fences), token_(std::move(token)) {}
    // Reads one line; returns the probe it finished, if any.
    std::optional<CheckOutput> line(std::string_view line);
    // Reads whole lines at once (each with its line feed), none holding "@@" or a CR: what
    // reading them one by one would do.
    void plain_lines(std::string_view block) { append(block, false); }
    // What the line would finish, without reading it: for a last line still incomplete.
    std::optional<CheckOutput> peek(std::string_view line) const;
    // The end of the text: the open probe, finished with what it has.
    std::optional<CheckOutput> end();
    bool open() const { return open_.has_value(); }

  private:
    // The open probe's output is gathered in pieces of about 64 KiB and joined once, when the
    // probe is finished, so a long output is not copied again at every doubling of one string.
    void append(std::string_view text, bool line_feed);
    // The open probe with its output joined; the parser keeps it open.
    CheckOutput joined() const;
    // Takes the open probe out, its output joined.
    std::optional<CheckOutput> take();

    // The fence of this run that the line holds, without the token; empty when it holds none.
    std::string_view fence_text(std::string_view line) const;

    Fences fences_;
    std::string token_;
    std::optional<CheckOutput> open_;
    std::vector<std::string> pieces_;
};

struct QuickCheck {
    std::string_view id;
    std::string_view script;
};

// The eight quick checks in the order they run.
const std::array<QuickCheck, 8>& QUICK_CHECKS();

// The prelude (setting `_k` to `token`) and one fenced block per id, in the order given (ids must
// be quick checks).
std::string quick_script(const std::vector<std::string_view>& ids, std::string_view token);

}  // namespace klv::diagnostics_probe

template <>
struct klv::records::Schema<klv::diagnostics_probe::CheckOutput> {
    using R = klv::diagnostics_probe::CheckOutput;
    static constexpr std::string_view name = "CheckOutput";
    static constexpr auto fields = std::tuple{field("id", &R::id), field("output", &R::output),
                                              field("exit_code", &R::exit_code)};
};
