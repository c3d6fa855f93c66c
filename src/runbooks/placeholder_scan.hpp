#pragma once
// The shell context of every placeholder of a command template, found in one left-to-right pass
// before values are put in. A single-quoted word passes a value safely only where the shell reads
// it as a plain word; in quotes, after a "$", in a comment or here-document body, or where the
// shell evaluates text (arithmetic, ${...}, subscripts, some tests) quoting does not protect the
// value. The pass is a small, conservative lexer: it keeps a stack of open constructs and reads
// each placeholder's context off it; what it cannot place for certain is never Bare.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "terminal/shell_syntax/shell_context.hpp"

namespace klv::runbooks {

enum class PlaceholderContext : std::uint8_t {
    Bare = 0,              // a plain word position: the value may be substituted
    Quoted = 1,            // inside quotes or backquotes, after a backslash, or never reached
    AfterDollar = 2,       // right after an unquoted "$"
    Unquotable = 3,        // inside a "#" comment or a here-document body
    Evaluated = 4,         // arithmetic, ${...}, $[...], a subscript, a numeric or -v test
    AmbiguousQuoting = 5,  // after quoting that shells read differently
};

// The context of each of `spans` (byte ranges of the placeholders in `templ`, in text order,
// not overlapping), in span order.
std::vector<PlaceholderContext> placeholder_contexts(std::string_view templ,
                                                     std::span<const shell_context::Span> spans);

}  // namespace klv::runbooks
