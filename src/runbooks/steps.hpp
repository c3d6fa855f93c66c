#pragma once
// The pure parts of carrying out a runbook step: what a step that did not run records, whether a
// step's condition lets it run, and the step that undoes a step. The remote run itself is
// runbook_runner::run_step (runbooks/execution/step_runner.hpp).

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/runbook.hpp"
#include "models/step_result.hpp"
#include "runbooks/conditions.hpp"

namespace klv::runbook_runner {

// A step that was not run: `reason` as its standard error. With `rollback_of` the result is that
// of its rollback (the rollback command, empty when the step has none).
models::StepResult skipped(const models::RunbookStep& step, std::string_view reason,
                           std::optional<std::size_t> rollback_of = std::nullopt);

// Whether step `index` (within `steps`) runs: true without a condition, else the condition
// language's answer or message over the earlier results (in step order) and the run's facts.
std::expected<bool, std::string> condition(std::span<const models::RunbookStep> steps,
                                           std::size_t index,
                                           std::span<const models::StepResult> results,
                                           const runbook_conditions::RunFacts& facts);

// The step that undoes `step`, judged on its exit status alone and with the default limit; none
// when it has no rollback.
std::optional<models::RunbookStep> rollback_step(const models::RunbookStep& step);

}  // namespace klv::runbook_runner
