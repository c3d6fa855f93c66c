#pragma once
// Reads typed shell input the way an interactive POSIX shell collects it before running
// anything: physical lines joined while a backslash-newline, an open quote, a pending
// here-document, a trailing pipe or "&&"/"||" or an open compound command asks for more. The
// result says whether the shell would run the text now, gives the command text with
// continuations joined and here-document bodies set apart, and lists every simple command
// (those inside command substitutions too) with its words as typed and, where no expansion
// stands in a word, the literal the shell would compute from it. Pure: no state, no I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::shell_syntax {

struct ShellWord {
    std::string raw;                     // as typed, continuations removed
    std::optional<std::string> literal;  // quotes removed; none when an expansion is in it
};

struct SimpleCommand {
    std::vector<ShellWord> words;   // redirections and their targets left out
    bool piped = false;             // receives the output of the command before through "|"
    bool defines_function = false;  // "name ()" or "function name"
    // Text fed to the command's standard input by a here-document or a here-string.
    bool fed_text = false;
    std::vector<std::size_t> here_documents;  // indexes into LogicalLine::here_documents
};

struct HereDocument {
    std::string body;      // the lines up to the delimiter, each ending in "\n"
    bool expands = false;  // the delimiter was not quoted: $(...) and `...` in the body run
    bool closed = false;
};

struct LogicalLine {
    bool complete = true;  // the shell would run it once the line is submitted
    // The offsets just after each line feed at which the text before is a whole command that the
    // shell would run there, in order (so one reading tells where each command of many ends).
    std::vector<std::size_t> complete_at;
    std::string commands;  // the text without continuations and here-document bodies
    std::vector<SimpleCommand> simple;
    std::vector<HereDocument> here_documents;
};

// Reads `text`, the physical lines the shell was given, joined by "\n".
LogicalLine read_logical_line(std::string_view text);

}  // namespace klv::shell_syntax
