#include "runbooks/commands/commands.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/document.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/runbook.hpp"
#include "models/step_result.hpp"
#include "policy/effective.hpp"
#include "runbooks/commands/import_export.hpp"
#include "runbooks/commands/library.hpp"
#include "runbooks/commands/runs.hpp"
#include "runbooks/commands/saved_step.hpp"
#include "runbooks/commands/schedules.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/validation.hpp"
#include "runbooks/variables.hpp"
#include "runbooks/versions.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/keyring/keyring.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::runbook_commands {
namespace {

using dispatch::Arg;
using runbooks::RunbookPreview;
using runbooks::Values;

constexpr std::string_view kConfirmAllKey = "execution.confirm_all";

std::expected<bool, DomainError> step_condition(AppState& state, const std::string& runbook_id,
                                                const std::string& server_id,
                                                std::uint64_t step_index,
                                                const std::optional<Values>& variables,
                                                const std::string& expected_revision,
                                                const std::vector<models::StepResult>& earlier) {
    auto db = state.db.lock();
    auto preview = KLV_TRY(runbooks::preview_saved(*db, runbook_id, variables));
    KLV_TRY(runbooks::require_revision(preview, expected_revision));
    if (step_index >= preview.steps.size())
        return std::unexpected(DomainError::validation(
            "step_index", fmt::format("runbook step index {} is out of range", step_index)));
    auto server = database::get_server(*db, server_id);
    if (!server) return std::unexpected(DomainError::internal(server.error()));
    return runbooks::step_condition_met(preview, step_index, server->tags, earlier);
}

std::expected<void, DomainError> save_secret(AppState& state, const std::string& name,
                                             const std::string& secret) {
    {
        auto db = state.db.lock();
        KLV_TRY(policy::current(*db).require("execution.runbooks"));
    }
    if (!runbook_variables::valid_secret_name(name))
        return std::unexpected(DomainError::validation(
            "name", "a runbook secret name has 1 to 64 letters, digits, . _ or -"));
    if (auto refused = runbook_variables::check_secret(secret))
        return std::unexpected(DomainError::validation("secret", *refused));
    std::string reference(runbooks::kSecretPrefix);
    reference += name;
    if (auto stored = vault::platform::set_secret(reference, secret); !stored)
        return std::unexpected(DomainError::internal(stored.error()));
    return {};
}

}  // namespace

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    // Versions name the account signed in on this device as their author.
    runbook_versions::set_author_source(&account::account_email);
    commands::schedules::register_commands(table, clock);
    commands::runbooks::register_commands(table, clock);
    commands::runbooks::register_run_commands(table, clock);
    commands::runbooks::register_import_export_commands(table);
    table.add("runbook_validate_yaml", [](Arg<"content_yaml", std::string> content_yaml) {
        return runbooks::validate_yaml(*content_yaml);
    });
    // Built-in runbooks first, then by name: the order the library shows.
    table.add("runbooks_list",
              [](AppState& state) -> std::expected<std::vector<models::Runbook>, DomainError> {
                  auto db = state.db.read();
                  auto runbooks = database::list_runbooks(*db);
                  if (!runbooks) return std::unexpected(DomainError::internal(runbooks.error()));
                  return std::move(*runbooks);
              });
    table.add("runbook_preview_yaml",
              [](AppState& state, Arg<"content_yaml", std::string> content_yaml,
                 Arg<"variables", std::optional<Values>> variables)
                  -> std::expected<RunbookPreview, DomainError> {
                  auto db = state.db.lock();
                  auto preview = KLV_TRY(runbooks::preview_yaml(*content_yaml, *variables));
                  return runbooks::with_policy_confirmation(
                      std::move(preview), policy::policy_requires(*db, kConfirmAllKey));
              });
    table.add("runbook_preview_saved",
              [](AppState& state, Arg<"runbook_id", std::string> runbook_id,
                 Arg<"variables", std::optional<Values>> variables)
                  -> std::expected<RunbookPreview, DomainError> {
                  auto db = state.db.lock();
                  auto preview = KLV_TRY(runbooks::preview_saved(*db, *runbook_id, *variables));
                  return runbooks::with_policy_confirmation(
                      std::move(preview), policy::policy_requires(*db, kConfirmAllKey));
              });
    table.add(
        "runbook_step_condition",
        [](AppState& state, Arg<"runbook_id", std::string> runbook_id,
           Arg<"server_id", std::string> server_id, Arg<"step_index", std::uint64_t> step_index,
           Arg<"variables", std::optional<Values>> variables,
           Arg<"expected_revision", std::string> expected_revision,
           Arg<"earlier_results", std::vector<models::StepResult>> earlier)
            -> std::expected<bool, DomainError> {
            return step_condition(state, *runbook_id, *server_id, *step_index, *variables,
                                  *expected_revision, *earlier);
        });
    table.add_blocking(
        "runbook_execute_saved_step",
        [](AppState& state, Arg<"runbook_id", std::string> runbook_id,
           Arg<"server_id", std::string> server_id, Arg<"step_index", std::uint64_t> step_index,
           Arg<"variables", std::optional<Values>> variables,
           Arg<"expected_revision", std::string> expected_revision,
           Arg<"confirmed", bool> confirmed, Arg<"rollback", std::optional<bool>> rollback,
           Arg<"earlier_results", std::optional<std::vector<models::StepResult>>> earlier)
            -> std::expected<models::StepResult, DomainError> {
            commands::runbooks::SavedStepRequest request{
                std::move(*runbook_id),
                std::move(*server_id),
                *step_index,
                std::move(*variables),
                std::move(*expected_revision),
                *confirmed,
                rollback->value_or(false),
                earlier->value_or(std::vector<models::StepResult>{})};
            return commands::runbooks::runbook_execute_saved_step(state, request);
        });
    table.add_blocking(
        "runbook_secret_save",
        [](AppState& state, Arg<"name", std::string> name,
           Arg<"secret", std::string> secret) -> std::expected<void, DomainError> {
            // The received value is wiped however the call ends.
            struct Wipe {
                std::string& text;
                ~Wipe() { vault_crypto::wipe(text.data(), text.size()); }
            } wipe{*secret};
            KLV_TRY(require_unlocked(state));
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kCredentialSave)
                             .with_target("runbook secret " + *name);
            return audit_log::observe(std::move(event), save_secret(state, *name, *secret));
        });
}

}  // namespace klv::runbook_commands
