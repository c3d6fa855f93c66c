#include "runbooks/commands/saved_step.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/environment.hpp"
#include "models/record_redaction.hpp"
#include "policy/effective.hpp"
#include "runbooks/execution/approval_plan.hpp"
#include "runbooks/execution/step_runner.hpp"
#include "store/keyring/keyring.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "sync/engine/signals.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::runbooks {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using runbook_approval::ApprovalUse;

constexpr std::string_view kConfirmAll = "execution.confirm_all";

int approval_level(policy::RunbookApproval level) {
    switch (level) {
        case policy::RunbookApproval::off:
            return runbook_approval::kLevelOff;
        case policy::RunbookApproval::production:
            return runbook_approval::kLevelProduction;
        case policy::RunbookApproval::all:
            return runbook_approval::kLevelAll;
    }
    return runbook_approval::kLevelAll;
}

void wipe(std::string& s) {
    vault_crypto::wipe(s.data(), s.size());
}

std::expected<models::StepResult, DomainError> execute(AppState& state, const SavedStepRequest& r,
                                                       AuditEvent& event) {
    std::optional<policy::EffectivePolicy> policy;
    klv::runbooks::RunbookPreview preview;
    {
        auto db = state.db.lock();
        policy = policy::current(*db);
        KLV_TRY(policy->require("execution.runbooks"));
        preview = KLV_TRY(klv::runbooks::preview_saved(*db, r.runbook_id, r.variables));
    }
    KLV_TRY(klv::runbooks::require_revision(preview, r.expected_revision));
    if (!preview.valid)
        return std::unexpected(DomainError::validation(
            "variables", fmt::format("runbook has unresolved variables: {}",
                                     fmt::join(preview.unresolved_variables, ", "))));
    if (r.step_index >= preview.steps.size())
        return std::unexpected(DomainError::validation(
            "step_index", fmt::format("runbook step index {} is out of range", r.step_index)));
    const auto index = static_cast<std::size_t>(r.step_index);
    const klv::runbooks::RunbookPreviewStep& shown = preview.steps[index];

    models::Server server;
    {
        auto db = state.db.lock();
        auto loaded = database::get_server(*db, r.server_id);
        if (!loaded) return std::unexpected(DomainError::internal(loaded.error()));
        server = std::move(*loaded);
        KLV_TRY(policy::require_connect_under(*policy, *db, server,
                                              {"protocols.ssh", "execution.runbooks"},
                                              policy::GrantCapability::Runbooks));
        KLV_TRY(klv::runbooks::require_target_hosts(preview,
                                                    std::span<const models::Server>(&server, 1)));
        const auto plan = runbook_approval::ApprovalPlan::for_purpose(
            r.runbook_id, preview, std::span<const models::Server>(&server, 1), {});
        KLV_TRY(
            runbook_approval::require(*db, approval_level(policy->runbook_approval()), plan,
                                      approval_kind(r.rollback, r.step_index, r.earlier_results)));
    }
    if (!r.rollback) {
        const bool runs = KLV_TRY(
            klv::runbooks::step_condition_met(preview, index, server.tags, r.earlier_results));
        if (!runs)
            return std::unexpected(DomainError::validation(
                "when", fmt::format("step {} is skipped: its condition is false", index + 1)));
    }
    event.set_command(shown.command);
    auto step = KLV_TRY(executable_step(shown, r.rollback, server.environment, r.confirmed));
    event.set_command(step.command);
    if (policy->requires_(kConfirmAll) && !r.confirmed)
        return std::unexpected(DomainError::policy(
            std::string(kConfirmAll),
            "Your organization's policy requires an explicit confirmation for every target and "
            "step. Confirm to continue."));

    const std::string shown_command = step.command;
    auto to_send = KLV_TRY(klv::runbooks::command_to_run(preview.spec, preview.run_values, index,
                                                         r.rollback, vault::platform::get_secret));
    auto delivery = runbook_runner::Delivery::command_line;
    if (to_send) {
        // The secret crosses ssh's standard input, never a command line.
        delivery = runbook_runner::Delivery::standard_input;
        step.command.assign(to_send->data(), to_send->size());
        to_send.reset();
    }
    struct WipeCommand {
        std::string& text;
        ~WipeCommand() { wipe(text); }
    } wipe_command{step.command};

    if (auto keys = sync_worker::ensure_server_key_files(state.db, server); !keys)
        return std::unexpected(DomainError::remote(keys.error()));

    auto result = runbook_runner::run_step(server, step, delivery);
    wipe(result.command);
    result.command = shown_command;
    if (r.rollback)
        result.rollback_of = r.step_index;
    else
        result.rollback_of.reset();
    return redaction::redact_step_result(std::move(result));
}

}  // namespace

ApprovalUse approval_kind(bool rollback, std::uint64_t step_index,
                          std::span<const models::StepResult> earlier) {
    if (rollback) return ApprovalUse::rollback;
    if (earlier.size() == step_index) {
        const bool all_skipped = std::all_of(earlier.begin(), earlier.end(),
                                             [](const auto& r) { return r.status == "skipped"; });
        return all_skipped ? ApprovalUse::start : ApprovalUse::continue_;
    }
    return step_index == 0 ? ApprovalUse::start : ApprovalUse::continue_;
}

std::expected<models::RunbookStep, DomainError> executable_step(
    const klv::runbooks::RunbookPreviewStep& step, bool rollback, std::string_view environment,
    bool confirmed) {
    models::RunbookStep out;
    out.name = step.name;
    if (!rollback) {
        if (step.requires_confirmation && !confirmed)
            return std::unexpected(DomainError::validation(
                "confirmation", "this rendered runbook step requires explicit confirmation"));
        out.command = step.command;
        out.success_pattern = step.success_pattern;
        out.failure_pattern = step.failure_pattern;
        out.timeout_seconds = step.timeout_seconds;
        out.requires_confirmation = step.requires_confirmation;
        return out;
    }
    if (!step.rollback)
        return std::unexpected(DomainError::validation(
            "rollback", fmt::format("runbook step {} has no rollback", step.index + 1)));
    // Any spelling of "production" counts: a server labelled "Production" is no less one.
    if ((step.rollback->requires_confirmation || environment::is_production(environment)) &&
        !confirmed)
        return std::unexpected(DomainError::validation(
            "confirmation",
            "this rollback targets production or is risky and requires explicit confirmation"));
    out.command = step.rollback->command;
    return out;
}

std::expected<models::StepResult, DomainError> runbook_execute_saved_step(
    AppState& state, const SavedStepRequest& request) {
    KLV_TRY(require_unlocked(state));
    auto event = AuditEvent(AuditAction::kRunbookStep)
                     .with_server(request.server_id)
                     .with_detail(fmt::format("runbook {} {} {}", request.runbook_id,
                                              request.rollback ? "rollback of step" : "step",
                                              request.step_index + 1));
    auto result = execute(state, request, event);
    return audit_log::observe(std::move(event), std::move(result));
}

}  // namespace klv::commands::runbooks
