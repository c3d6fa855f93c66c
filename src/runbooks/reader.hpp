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
// Module klv_runbooks (src/runbooks/): the runbook version history (`versions.hpp`:
// `runbook_versions::record` with the signed-in author from `set_author_source`,
// `insert_if_changed`, `latest`, `get`, `ensure_current`, `for_schedule`, `plan_hash_of` (of the
// text, or of the text and the document a caller read already, as a save and a restore do so that
// the YAML is read once), `delete_for`, and `migrate`, the upgrade step's body that start-up hands
// the store through `database::StepBodies`); the run plan hash (`plan_hash.hpp`:
// `runbook_schedules::plan_hash` over the canonical plan written by the record layer with its keys
// in byte order, `plan_text`, `confirmation_steps`, `guarded_step`, `GuardedStep`); pinned previews
// (`pinned.hpp`: `commands::experience::preview_pinned`, a version's text marked "version:{id}");
// the telemetry hook (`telemetry_hook.hpp`: `runbook_telemetry::run_outcome`, counting nothing
// until `set_recorder` installs a recorder); stored schedules (`schedule_rows.hpp`:
// `runbook_schedules::RunbookSchedule` with its joined runbook name and version numbers, `CatchUp`,
// `row_to_schedule` that reads damaged JSON columns as empty, `upsert` that keeps a row's creation
// time and last run, `list`, `find`, `get`, `of_runbook`, `enabled`, `set_enabled`, `set_next_run`,
// `record_last`, and `stored_rolling`, the stored rolling text with its keys sorted); the document
// reader (`reader.hpp`: `runbook_runner::parse_spec`, `parse`, `uses_step_rules`; the document
// rules on yaml-cpp's event stream before the tree is read: one document, 128 levels, and the alias
// budget, the larger of 1 MiB and twice the text, over every scalar with each alias use counted
// again; then the record layer's YAML reading); variable rules (`variables.hpp`:
// `runbook_variables::check_value`, `compile_pattern` on RE2 with a 1 MiB program bound,
// `valid_secret_name`, `check_secret`, `commands::experience::valid_variable_name`); substitution,
// the one place values enter commands (`substitution.hpp`: `commands::experience::substitute_with`
// in the runbook and snippet forms, `placeholder_names`, `with_placeholders_declared`,
// `shown_values`, `uses_secrets`, `command_to_run` with a `SecretReader`, which returns the command
// in a wiped `SecretString`, `validate_snippet_template`) over the placeholder context pass
// (`placeholder_contexts`, `PlaceholderContext`: the shell context of every `{{...}}` span, never
// `Bare` where it cannot tell); the condition language (`conditions.hpp`:
// `runbook_conditions::parse`, `Expr::eval`/`truth` with no value as a third outcome, `Condition`
// with its nodes in one block, `step_runs`, `valid_step_id`); validation (`validation.hpp`:
// `commands::experience::spec_issues`, `validate_yaml`, `looks_destructive`, the records
// `RunbookIssue` and `RunbookValidation`); the preview (`preview.hpp`: `RunbookPreview`,
// `RunbookPreviewStep`, `RunbookPreviewRollback` with the unmasked run values outside their JSON
// form, `preview_yaml`, `preview_spec` (its preview of a document read already),
// `preview_condition`, `preview_saved`, `require_target_hosts`, `with_policy_confirmation`, and the
// checks of a saved step `require_revision`, `step_condition_met`, `condition_values`); the pure
// step rules (`steps.hpp`: `runbook_runner::skipped`, `condition`, `rollback_step`);
// `team_shared::runbook_to_run`, `runbook_for_run`, `shared_runbook`, `shared_runbooks`,
// `shared_snippets` with the records `SharedRunbook` and `SharedSnippet` (`team_shared.hpp`: they
// forward to the lookups `team/shared/` installs with `set_lookups`; without them local runbooks
// only and nothing shared).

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
