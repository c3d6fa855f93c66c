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
// Whatever read_clean returns, read_full returns the same for that text.

#include <expected>
#include <optional>
#include <string_view>

#include "models/runbook.hpp"
#include "runbooks/reader.hpp"

namespace klv::runbook_runner {

std::optional<models::RunbookSpec> read_clean(std::string_view text);
std::expected<models::RunbookSpec, ReadError> read_full(std::string_view text);

}  // namespace klv::runbook_runner
