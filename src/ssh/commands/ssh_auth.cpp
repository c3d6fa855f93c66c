#include "ssh/commands/ssh_auth.hpp"

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "ssh/prompt_broker.hpp"
#include "store/domain_error/domain_error.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::ssh_auth {
namespace {

std::expected<void, DomainError> as_domain(std::expected<void, auth_prompt::Rejection> result) {
    if (!result) {
        return std::unexpected(
            DomainError::validation(result.error().field, result.error().message));
    }
    return {};
}

}  // namespace

void install(Emitter emit, const dispatch::StateRegistry& registry,
             std::function<void()> attention) {
    auth_prompt::Hooks hooks;
    hooks.emit = std::move(emit);
    hooks.locked = [registry = &registry] {
        auto state = registry->get<AppState>();
        return !state || state->app_lock.is_locked();
    };
    hooks.attention = std::move(attention);
    hooks.audit = [](const auth_prompt::AuditRecord& record) {
        audit_log::AuditEvent event(audit_log::AuditAction::kSshAuthPrompt);
        event.outcome =
            record.failed ? audit_log::AuditOutcome::failed : audit_log::AuditOutcome::ok;
        event.server_id = record.server_id;
        event.target = record.target;
        event.detail = record.detail;
        audit_log::writer::emit(std::move(event));
    };
    auth_prompt::install_hooks(std::move(hooks));
}

void register_commands(dispatch::CommandTable& table) {
    table.add("ssh_auth_prompts_pending",
              [](AppState& state) -> std::expected<nlohmann::ordered_json, DomainError> {
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  return auth_prompt::pending();
              });
    table.add("ssh_auth_prompt_answer",
              [](AppState& state, dispatch::Arg<"id", std::string> id,
                 dispatch::Arg<"answer", std::string> answer) -> std::expected<void, DomainError> {
                  // The call's copy of the answer is wiped however the command ends.
                  struct Wipe {
                      std::string& text;
                      ~Wipe() { vault_crypto::wipe(text.data(), text.size()); }
                  } wipe{answer.value};
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  return as_domain(auth_prompt::answer(*id, answer.value));
              });
    table.add("ssh_auth_prompt_dismiss",
              [](AppState& state,
                 dispatch::Arg<"id", std::string> id) -> std::expected<void, DomainError> {
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  return as_domain(auth_prompt::dismiss(*id));
              });
}

}  // namespace klv::commands::ssh_auth
