#include "app/window/clipboard_commands.hpp"

#include "app/shell/clipboard.hpp"
#include "audit_log/writer.hpp"
#include "policy/effective.hpp"

namespace klv::commands::clipboard {
namespace {

// The policy check under the database lock; a refusal is audited (never the text itself).
std::expected<void, DomainError> check_policy(AppState& state, std::string_view policy,
                                              std::string_view command) {
    std::expected<void, DomainError> outcome;
    {
        auto db = state.db.lock();
        outcome = policy::require_policy(*db, policy);
    }
    if (!outcome && outcome.error().code() == "policy.denied") {
        audit_log::AuditEvent event(audit_log::AuditAction::kPolicyDenied);
        event.detail = std::string(command);
        event.outcome = event.fixed_outcome.emplace(audit_log::AuditOutcome::denied);
        audit_log::writer::emit(std::move(event));
    }
    return outcome;
}

}  // namespace

std::expected<std::string, DomainError> clipboard_read_text(AppState& state, shell::App& app) {
    if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
    if (auto ok = check_policy(state, kPastePolicy, "clipboard_read_text"); !ok)
        return std::unexpected(ok.error());
    auto text = shell::clipboard::read_text(app);
    if (!text)
        return std::unexpected(
            DomainError::remote("Could not read the clipboard: " + text.error().display()));
    std::string value = text->value_or("");
    if (value.size() > kMaxTextBytes)
        return std::unexpected(DomainError::validation(
            "clipboard", "clipboard text is larger than 1 MiB; paste a smaller selection"));
    return value;
}

std::expected<void, DomainError> clipboard_write_text(AppState& state, shell::App& app,
                                                      std::string text) {
    if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
    if (auto ok = check_policy(state, kCopyPolicy, "clipboard_write_text"); !ok)
        return std::unexpected(ok.error());
    if (text.size() > kMaxTextBytes)
        return std::unexpected(
            DomainError::validation("text", "clipboard text is limited to 1 MiB"));
    if (auto written = shell::clipboard::write_text(app, std::move(text)); !written)
        return std::unexpected(
            DomainError::remote("Could not copy to the clipboard: " + written.error().display()));
    return {};
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("clipboard_read_text", [](AppState& state, shell::App& app) {
        return clipboard_read_text(state, app);
    });
    table.add_blocking("clipboard_write_text", [](AppState& state, shell::App& app,
                                                  dispatch::Arg<"text", std::string> text) {
        return clipboard_write_text(state, app, std::move(*text));
    });
}

}  // namespace klv::commands::clipboard
