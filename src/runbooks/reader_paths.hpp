#pragma once
// The two readers behind runbook_runner::parse_spec (reader.hpp).
//
// read_clean reads the document with libfyaml's event parser, about eight times faster than
// yaml-cpp's tree, but only vouches for documents it reads without any doubt: plain UTF-8 text
// (no byte order mark, no control characters, no carriage returns, no line breaks outside ASCII),
// one document without directives, tags, anchors or aliases, fewer than 128 nested collections,
// scalar keys, and every field read cleanly (no refusal of the document rules). An empty value
// whose text would matter (a text field, a variable's default, `steps:` or `variables:` left
// empty) is not vouched for either. Anything else gives nullopt, and read_full, the yaml-cpp
// reader, gives the answer with its exact refusal text and position.
//
// read_by_steps reads the same documents a piece at a time, where the pieces provably read as they
// do in place: `steps:` alone on a line at the first column, followed by a block sequence whose
// entries begin with "- " at one indentation and whose other lines are blank or indented further,
// up to the next line at the first column; the text ends with a line break. The rest of the
// document is read with an empty sequence in place of those lines, which must be the `steps`
// value of its block mapping, and the entries not known yet are read one after another as a
// sequence of their own, each step beginning within its own entry's lines. An entry's lines cannot
// end inside a quoted scalar or a flow collection without the next step beginning past them, and
// no block scalar or plain scalar goes on over a line at the entries' indentation, so each entry
// reads as it does in place; anchors and aliases, the one thing that reaches across entries, are
// never vouched for. The step each entry's exact lines read to is kept (runbooks/text_memo.hpp): a
// save of a one-line change reads only the step it changed and the lines around the steps.
//
// Whatever read_clean or read_by_steps returns, read_full returns the same for that text.

#include <expected>
#include <optional>
#include <string_view>

#include "models/runbook.hpp"
#include "runbooks/reader.hpp"

namespace klv::runbook_runner {

std::optional<models::RunbookSpec> read_clean(std::string_view text);
std::optional<models::RunbookSpec> read_by_steps(std::string_view text);
std::expected<models::RunbookSpec, ReadError> read_full(std::string_view text);

}  // namespace klv::runbook_runner
