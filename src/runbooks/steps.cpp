#include "runbooks/steps.hpp"

#include <utility>

namespace klv::runbook_runner {

models::StepResult skipped(const models::RunbookStep& step, std::string_view reason,
                           std::optional<std::size_t> rollback_of) {
    models::StepResult r;
    r.name = step.name;
    if (rollback_of)
        r.command = step.rollback.value_or(std::string());
    else
        r.command = step.command;
    r.stderr_text = std::string(reason);
    r.exit_code = -1;
    r.status = "skipped";
    if (rollback_of) r.rollback_of = *rollback_of;
    return r;
}

std::expected<bool, std::string> condition(std::span<const models::RunbookStep> steps,
                                           std::size_t index,
                                           std::span<const models::StepResult> results,
                                           const runbook_conditions::RunFacts& facts) {
    const auto& step = steps[index];
    if (!step.when) return true;
    std::vector<std::optional<std::string>> ids;
    ids.reserve(index);
    for (std::size_t i = 0; i < index; ++i)
        ids.push_back(steps[i].id);
    return runbook_conditions::step_runs(*step.when, ids, results, facts);
}

std::optional<models::RunbookStep> rollback_step(const models::RunbookStep& step) {
    if (!step.rollback) return std::nullopt;
    models::RunbookStep undo;
    undo.name = step.name;
    undo.command = *step.rollback;
    return undo;
}

}  // namespace klv::runbook_runner
