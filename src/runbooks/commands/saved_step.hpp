#pragma once
// One step of a saved runbook run from the page, which holds the run: the runbook is previewed
// again from the store, proved to be the revision the user saw, and the step passes policy, the
// server's access grant, the host variables, the approval gate, its condition and its
// confirmation before it runs. A step that uses a runbook secret is sent on ssh's standard input
// to /bin/sh, so the secret is in no process's arguments; what is returned and audited shows it
// masked.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "models/runbook.hpp"
#include "models/step_result.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "runbooks/preview.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::runbooks {

struct SavedStepRequest {
    std::string runbook_id;
    std::string server_id;
    std::uint64_t step_index = 0;
    std::optional<klv::runbooks::Values> variables;
    std::string expected_revision;
    bool confirmed = false;
    bool rollback = false;
    std::vector<models::StepResult> earlier_results;
};

// Start for the first step of a run (every earlier step skipped), continue for a later one,
// rollback for a rollback.
runbook_approval::ApprovalUse approval_kind(bool rollback, std::uint64_t step_index,
                                            std::span<const models::StepResult> earlier);

// The step the runner gets, or the refusal for a missing confirmation or rollback.
std::expected<models::RunbookStep, DomainError> executable_step(
    const klv::runbooks::RunbookPreviewStep& step, bool rollback, std::string_view environment,
    bool confirmed);

// Audits one "runbook.step" event unless the workspace is locked.
std::expected<models::StepResult, DomainError> runbook_execute_saved_step(
    AppState& state, const SavedStepRequest& request);

}  // namespace klv::commands::runbooks
