#pragma once
// Reads a shell command line the way a cautious reviewer would, without parsing full shell
// grammar: which simple commands it holds, which program each really runs once wrappers such as
// sudo are skipped, and narrow yes/no questions about them (an interpreter given program text,
// data decoded, a recursive option, a system path, the fork bomb). The paste review, the agent
// risk check and the destructive-command check build their rules from these predicates. Every
// function is pure: no state, no I/O, no failure.
//
// Module klv_shell_syntax (src/terminal/shell_syntax/): the shell command-line readers that other
// subsystems call, below them all while the terminal engine itself sits high: the shared tokenizer
// and predicates (`command_risk::segments`, `segments_into` with its reused `SegmentBuffer`,
// `redirect_targets`, `program`, `interpreter`, `wrapper`, `after`, `has_word`, `is_short_options`,
// `has_short_option`, `option_after`, `gives_program_text`, `decodes`, `runs_piped_text`,
// `runs_process_substitution`, `is_system_path`, `is_fork_bomb`), the word splitting they share
// (`words.hpp`), the paste review (`paste_risk::review` with findings in UTF-16 ranges,
// `utf16_len`, `is_disk`, `is_root_system_or_home`, `visible_non_ascii`, `kind_name`, the 1 MiB
// limit) the reading of typed input as the shell collects it (`logical_line.hpp`) and the state of
// the placeholder context scan (`shell_context::Scan` with `take_placeholder`, `continuation`,
// `word_at`, `push`, `in_command_position`, `line_end`; `ends_word`, `without_continuations`,
// `is_name`).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klv::command_risk {

// One simple command of a line.
struct Segment {
    std::vector<std::string> lowered;  // `words` with A-Z turned into a-z
    std::vector<std::string> words;    // the words as typed, after the clean-up of `segments`
    bool piped = false;                // receives the output of the segment before through one |
    bool operator==(const Segment&) const = default;
};

// A program that runs program text it is given inline with one of `inline_letters`.
struct Interpreter {
    std::string_view name;
    std::string_view inline_letters;
};

// A program that runs another one named after its own options.
struct Wrapper {
    std::string_view name;
    std::string_view short_value;                  // short options that take a value
    std::span<const std::string_view> long_value;  // long options that take a value
    std::string_view short_shell;                  // short options that open a shell
    std::span<const std::string_view> long_shell;  // long options that open a shell
};

using Words = std::span<const std::string>;

// The simple commands of `line`: quotes and backslashes removed, cut at newlines, carriage
// returns, ";", "&", "||" and "|" (the last marks the next one piped), the characters ( ) { } `
// TAB < > read as blanks, split at Unicode white space, leading "$" removed from each word.
// Segments without words are left out.
std::vector<Segment> segments(std::string_view line);
// Storage for reading many lines in a row: segments_into fills it again and again without
// giving back the memory of the segments it held.
struct SegmentBuffer {
    std::vector<Segment> segments;  // the first `count` are those of the last line
    std::size_t count = 0;
    std::string unquoted;
    std::vector<std::string_view> pieces;
    std::span<const Segment> view() const { return {segments.data(), count}; }
};
// As segments, into `buffer`.
void segments_into(std::string_view line, SegmentBuffer& buffer);
// The targets of the output redirections of `line` (">", ">>", ">|"; not ">&"), quote characters
// left out; an empty target is kept.
std::vector<std::string> redirect_targets(std::string_view line);

// The text after the last "/" of the word, or the whole word.
std::string_view program(std::string_view word);
// The interpreter `name` runs as: an exact name, or one followed by a version of digits and dots
// (python3.11); a ".exe" suffix is ignored. None for other names.
const Interpreter* interpreter(std::string_view name);
// The wrapper of exactly that name, or none.
const Wrapper* wrapper(std::string_view name);

// The words after the first word whose program is `name`, or none when no word names it.
std::optional<Words> after(Words words, std::string_view name);
// True when the program of some word is one of `names`.
bool has_word(Words words, std::span<const std::string_view> names);
// True for "-" followed by one or more ASCII letters.
bool is_short_options(std::string_view word);
// True when a short-option cluster among the words holds one of `letters` (exact comparison).
bool has_short_option(Words words, std::string_view letters);
// True when `program` is given a recursive option: among the words after it, up to a word "--",
// a cluster holding "r" or the word "--recursive".
bool option_after(Words words, std::string_view program);
// True when an interpreter among the words is given program text inline (one of its letters in a
// later cluster, or a later "--command", "--eval", "-command" or "-encodedcommand").
bool gives_program_text(Words words);
// True when the words decode data: base64 with a "d" cluster or "--decode", xxd with an "r"
// cluster.
bool decodes(Words words);
// True when the segment's real program (past wrappers, their options and variable assignments)
// is an interpreter or a shell. Does not look at `piped`.
bool runs_piped_text(const Segment& segment);
// True when `line` holds a process substitution "<(" and the words source it or run an
// interpreter.
bool runs_process_substitution(Words words, std::string_view line);
// True for "/" and for the system folders and what lies below them, except below /tmp/,
// /var/tmp/, /dev/fd/ and /proc/self/fd/.
bool is_system_path(std::string_view path);
// True when the line defines a function whose body pipes it into itself in the background.
bool is_fork_bomb(std::string_view line);

// The system folders of is_system_path.
std::span<const std::string_view> system_folders();

}  // namespace klv::command_risk
