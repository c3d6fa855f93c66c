#pragma once
// The scanning state of the pass that decides, for every placeholder of a command template, in
// which shell context it stands, and the small exact operations on that state. The contexts
// themselves, the order of the walk and what is decided from them belong to the pass (in the
// runbook engine); this file only keeps the bytes, the position and the open constructs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klv::shell_context {

// One open shell construct. Only the pass interprets the fields.
struct Frame {
    std::uint8_t kind = 0;
    char open = 0;
    char close = 0;
    std::uint8_t flags = 0;
    std::uint16_t count = 0;
    bool operator==(const Frame&) const = default;
};

// A placeholder's byte range [first, second) in the text.
using Span = std::pair<std::size_t, std::size_t>;

struct Scan {
    std::vector<std::uint8_t> kinds;  // one context byte per placeholder, filled as they are taken
    std::vector<Frame> stack;         // open constructs, innermost last
    std::string_view text;
    std::vector<Span> spans;       // in text order
    std::size_t next = 0;          // the next placeholder to take
    std::size_t pos = 0;           // never beyond text.size()
    std::uint16_t word_flags = 0;  // the pass's state of the current word

    // Stores `kind` for placeholder `next`, moves pos to its end (never back) and clears
    // word_flags.
    // There must be a placeholder left.
    void take_placeholder(std::uint8_t kind);
    // The length of a line continuation at pos (2 for backslash-LF, 3 for backslash-CR-LF).
    std::optional<std::size_t> continuation() const;
    // True when the text at pos starts with `word` and the word ends there (the text ends, or a
    // byte follows for which ends_word holds).
    bool word_at(std::string_view word) const;
    // Pushes `frame` and advances pos by `advance` bytes.
    void push(Frame frame, std::size_t advance);
    // True when a word starting at pos would be read as a command name.
    bool in_command_position() const;
    // The offset of the first LF at or after `from`, or the length of the text.
    std::size_t line_end(std::size_t from) const;
};

// Tab, LF, FF, CR, space, & ( ) ; < > |.
bool ends_word(char c);
// The text with every backslash-LF and backslash-CR-LF removed.
std::string without_continuations(std::string_view text);
// A shell variable name: an ASCII letter or "_", then ASCII letters, digits or "_".
bool is_name(std::string_view text);

}  // namespace klv::shell_context
