#pragma once
// The runbook document reader: one YAML document of steps, typed variables and a failure choice,
// read into a RunbookSpec. It only reads: a document that does not have the shapes of a runbook is
// refused with one message (and its position), and every variable gets its default text. What a
// readable runbook may still get wrong is listed by the validation (runbooks/validation.hpp).
//
// The document rules are checked on the YAML event stream before any node is built: exactly one
// document, at most 128 nested collections, and a bound on what aliases expand to (the larger of
// 1 MiB and twice the text's length, counted over every scalar with each alias use counted
// again), so that a small document cannot make every later copy of its steps huge.
//
// Module klv_runbooks (src/runbooks/): the runbook version history (`versions.hpp`); the run plan
// hash (`plan_hash.hpp`); pinned previews (`pinned.hpp`); the telemetry hook
// (`telemetry_hook.hpp`); stored schedules (`schedule_rows.hpp`); the document reader
// (`reader.hpp`); variable rules (`variables.hpp`); substitution, the one place values enter
// commands (`substitution.hpp`) over the placeholder context pass (`placeholder_contexts`,
// `PlaceholderContext`: the shell context of every `{{...}}` span, never `Bare` where it cannot
// tell); the condition language (`conditions.hpp`); validation (`validation.hpp`); the preview
// (`preview.hpp`) and the memo of what it worked out per step text (`text_memo.hpp`); the pure
// step rules (`steps.hpp`); `team_shared::runbook_to_run`,
// `runbook_for_run`, `shared_runbook`, `shared_runbooks`, `shared_snippets` with the records
// `SharedRunbook` and `SharedSnippet` (`team_shared.hpp`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/runbook.hpp"

namespace klv::runbook_runner {

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::uint64_t kMinAliasBudget = 1024 * 1024;

inline constexpr std::string_view kNoDocument = "EOF while parsing a value";
inline constexpr std::string_view kTwoDocuments =
    "deserializing from YAML containing more than one document is not supported";
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";
inline constexpr std::string_view kAliasesTooLarge =
    "the runbook's aliases expand to too much text";

// A refusal of the reader: the message as shown (path first, " at line L column C" last when the
// position is not the document's start) and the 1-based line of the problem, absent only when
// there is no document at all.
struct ReadError {
    std::string message;
    std::optional<std::uint32_t> line;
};

std::expected<models::RunbookSpec, ReadError> parse_spec(std::string_view text);

// parse_spec with its refusal as a plain error whose text is the reader's message.
Result<models::RunbookSpec> parse(std::string_view text);

// True when the text reads as a runbook and a step sets `id`, `when` or `timeout_seconds`, or
// has `continue_on_error: true`.
bool uses_step_rules(std::string_view text);

}  // namespace klv::runbook_runner
