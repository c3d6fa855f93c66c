#include "ssh/commands/run_commands.hpp"

#include <algorithm>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/command_output.hpp"
#include "models/text_rules.hpp"
#include "os/process_group.hpp"
#include "runbooks/substitution.hpp"
#include "runbooks/team_shared.hpp"
#include "ssh/remote_run.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"
#include "sync/engine/signals.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::remote_run {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;
using models::CommandSnippet;
using models::CommandSnippetInput;

// A snippet as the page receives it: a secret registered after it was saved is masked too.
CommandSnippet redacted(CommandSnippet snippet) {
    snippet.label = redaction::redact(snippet.label);
    snippet.command = redaction::redact(snippet.command);
    for (auto& tag : snippet.tags)
        tag = redaction::redact(tag);
    return snippet;
}

std::expected<models::CommandOutput, DomainError> run(AppState& state, std::string_view server_id,
                                                      std::string_view command) {
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, {"protocols.ssh", "execution.remote_commands"},
        connect_server::GrantCapability::commands));
    // Registered so that quitting the application stops the run rather than waiting for it.
    auto cancel = child_cancel::make_flag();
    const auto registration = child_cancel::register_flag(cancel);
    auto ran = KLV_TRY(connect_server::remote_err(
        ssh_manager::run_remote_cancellable(server, command, cancel, kRunLimit)));
    return std::move(ran).output();
}

std::expected<std::vector<CommandSnippet>, DomainError> list(AppState& state) {
    auto db = state.db.read();
    auto snippets = database::list_command_snippets(*db);
    if (!snippets) return std::unexpected(DomainError::internal(snippets.error()));
    std::vector<CommandSnippet> out;
    out.reserve(snippets->size());
    for (auto& s : *snippets)
        out.push_back(redacted(std::move(s)));
    return out;
}

std::expected<CommandSnippet, DomainError> save(AppState& state, const CommandSnippetInput& input) {
    if (auto valid = database::validate_snippet_input(input); !valid)
        return std::unexpected(DomainError::validation("snippet", valid.error().message()));
    if (auto refused = klv::runbooks::validate_snippet_template(input.command))
        return std::unexpected(std::move(*refused));
    KLV_TRY(reject_known_secret("snippet", input.label));
    KLV_TRY(reject_known_secret("snippet", input.command));
    for (const auto& tag : input.tags)
        KLV_TRY(reject_known_secret("snippet", tag));
    auto db = state.db.lock();
    auto stored = database::save_command_snippet(*db, input);
    if (!stored) return std::unexpected(DomainError::internal(stored.error()));
    (void)sync_worker::mark_change(*db, sync_worker::ItemKind::Snippet, stored->id);
    return redacted(std::move(*stored));
}

std::expected<void, DomainError> remove(AppState& state, std::string_view id, AuditEvent& event) {
    auto db = state.db.lock();
    auto snippets = database::list_command_snippets(*db);
    if (!snippets) return std::unexpected(DomainError::internal(snippets.error()));
    const auto found = std::find_if(snippets->begin(), snippets->end(),
                                    [&](const CommandSnippet& s) { return s.id == id; });
    if (found == snippets->end())
        return std::unexpected(DomainError::validation("id", kSnippetGoneMessage));
    event.target = found->label;
    if (auto gone = database::delete_command_snippet(*db, id); !gone)
        return std::unexpected(DomainError::internal(gone.error()));
    (void)sync_worker::mark_change(*db, sync_worker::ItemKind::Snippet, id);
    return {};
}

// A blank id is stored as a new snippet, so it is audited as one.
bool has_id(const CommandSnippetInput& input) {
    return input.id && !models::text::trim(*input.id).empty();
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "run_remote",
        [](AppState& state, Arg<"server_id", std::string> server_id,
           Arg<"command", std::string> command)
            -> std::expected<models::CommandOutput, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event =
                AuditEvent(AuditAction::kRemoteRun).with_server(*server_id).with_command(*command);
            return audit_log::observe(std::move(event), run(state, *server_id, *command));
        });
    table.add("command_snippets_list",
              [](AppState& state) -> std::expected<std::vector<CommandSnippet>, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  return list(state);
              });
    table.add(
        "command_snippet_save",
        [](AppState& state, dispatch::AppHandle app,
           Arg<"input", CommandSnippetInput> input) -> std::expected<CommandSnippet, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kSnippetSave)
                             .with_target(models::text::trim(input->label))
                             .with_detail(has_id(*input) ? "updated" : "created");
            auto saved = save(state, *input);
            if (saved) sync_worker::nudge(*app.states);
            return audit_log::observe(std::move(event), std::move(saved));
        });
    table.add("command_snippet_delete",
              [](AppState& state, dispatch::AppHandle app,
                 Arg<"id", std::string> id) -> std::expected<void, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  AuditEvent event(AuditAction::kSnippetDelete);
                  auto removed = remove(state, *id, event);
                  if (removed) sync_worker::nudge(*app.states);
                  return audit_log::observe(std::move(event), std::move(removed));
              });
    table.add(
        "snippets_shared_list",
        [](AppState& state) -> std::expected<std::vector<team_shared::SharedSnippet>, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto db = state.db.lock();
            auto shared = team_shared::shared_snippets(*db);
            if (!shared) return std::unexpected(DomainError::internal(shared.error()));
            return std::move(*shared);
        });
}

}  // namespace klv::commands::remote_run
