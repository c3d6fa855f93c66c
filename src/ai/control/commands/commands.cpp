#include "ai/control/commands/commands.hpp"

#include <fmt/format.h>

#include "account/sign_in.hpp"
#include "ai/control/claude_code.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "os/shell.hpp"
#include "store/redaction/redaction.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::ai_control {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using klv::ai_control::Permissions;
using klv::ai_control::PermissionsState;

AuditEvent configure_event(std::string detail) {
    return AuditEvent(AuditAction::kAiControlConfigure).with_detail(detail);
}

std::mutex& installed_mutex() {
    static std::mutex m;
    return m;
}
std::weak_ptr<AiControl>& installed() {
    static std::weak_ptr<AiControl> ai;
    return ai;
}

std::shared_ptr<AiControl> the_control() {
    std::lock_guard hold(installed_mutex());
    return installed().lock();
}

}  // namespace

void install(std::shared_ptr<AiControl> ai) {
    std::lock_guard hold(installed_mutex());
    installed() = ai;
}

Outcome<AiControlStatus> ai_control_configure(AiControl& ai, bool enabled,
                                              std::optional<std::uint32_t> port) {
    std::string detail = !enabled ? "disabled"
                         : port   ? fmt::format("enabled \u00b7 port {}", *port)
                                  : "enabled";
    auto result =
        audit_log::observe(configure_event(std::move(detail)), ai.configure(enabled, port));
    if (!result) return std::unexpected(result.error());
    return ai.status();
}

void revoke_full_access(AiControl& ai) {
    if (ai.set_full_access(false, std::nullopt))
        audit_log::writer::emit(configure_event("full access revoked"));
}

Outcome<bool> ai_control_full_access(AiControl& ai, bool enabled,
                                     const std::optional<std::string>& request_id) {
    if (enabled && !ai.config().enabled)
        return std::unexpected(DomainError::validation("enabled", "AI Control is turned off"));
    if (ai.set_full_access(enabled, request_id))
        audit_log::writer::emit(
            configure_event(enabled ? "full access granted" : "full access revoked"));
    return ai.approvals().full_access();
}

Outcome<std::string> ai_control_connection_command(AiControl& ai) {
    auto token = ai.token();
    if (!token) return std::unexpected(token.error());
    if (!*token)
        return std::unexpected(
            DomainError::validation("enabled", "turn AI Control on to create its access token"));
    // The token was only needed to know that one exists.
    std::optional<std::string> held = std::move(**token);
    const vault_crypto::WipeOnExit wipe(held);
    const std::uint16_t port = ai.config().port;
    const auto helper = klv::ai_control::claude_code::helper_command(
        ai.data_folder() / klv::ai_control::claude_code::headers_file_name(port));
    if (!helper)
        return std::unexpected(DomainError::validation(
            "enabled", "the app data directory's path cannot be used in a shell command"));
    return "claude mcp add-json --scope user kelvantrim " +
           shell::quote(klv::ai_control::claude_code::server_entry(port, *helper));
}

Outcome<std::string> ai_control_headers_file(AiControl& ai) {
    if (!ai.config().enabled)
        return std::unexpected(DomainError::validation(
            "enabled", "turn AI Control on: the header file exists while it is on"));
    const auto file =
        ai.data_folder() / klv::ai_control::claude_code::headers_file_name(ai.config().port);
    return utf8::to_lossy(file.string());
}

Outcome<bool> ai_control_open_result(AiControl& ai, const std::string& request_id,
                                     const std::optional<std::string>& tab_id,
                                     const std::optional<std::string>& error) {
    constexpr std::size_t kLimit = 512;
    auto chars = [](std::string_view text) {
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < text.size();) {
            at.push_back(i);
            std::size_t len = 0;
            (void)utf8::decode_at(text, i, len);
            i += len == 0 ? 1 : len;
        }
        return at;
    };
    const bool has_tab = tab_id && tab_id->find_first_not_of(" \t\r\n\v\f") != std::string::npos;
    AiControl::TabAnswer answer = std::unexpected(std::string("the tab was not opened"));
    if (error) {
        std::string text = redaction::redact(*error);
        const auto at = chars(text);
        if (at.size() > kLimit) text.resize(at[kLimit]);
        answer = std::unexpected(std::move(text));
    } else if (has_tab) {
        if (chars(*tab_id).size() > kLimit)
            return std::unexpected(DomainError::validation("tab_id", "tab id is too long"));
        answer = *tab_id;
    }
    return ai.answer_tab(request_id, std::move(answer));
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "ai_control_configure",
        [](AppState& state, AiControl& ai, dispatch::Arg<"enabled", bool> enabled,
           dispatch::Arg<"port", std::optional<std::uint16_t>> port) -> Outcome<AiControlStatus> {
            KLV_TRY(require_unlocked(state));
            std::optional<std::uint32_t> wanted;
            if (*port) wanted = **port;
            return ai_control_configure(ai, *enabled, wanted);
        });
    table.add("ai_control_status", [](AppState& state, AiControl& ai) -> Outcome<AiControlStatus> {
        KLV_TRY(require_unlocked(state));
        return ai.status();
    });
    table.add_blocking("ai_control_regenerate_token",
                       [](AppState& state, AiControl& ai) -> Outcome<AiControlStatus> {
                           KLV_TRY(require_unlocked(state));
                           auto done = audit_log::observe(configure_event("token regenerated"),
                                                          ai.regenerate_token());
                           if (!done) return std::unexpected(done.error());
                           return ai.status();
                       });
    table.add_blocking(
        "ai_control_permissions_set",
        [](AppState& state, AiControl& ai,
           dispatch::Arg<"permissions", Permissions> permissions) -> Outcome<Permissions> {
            KLV_TRY(require_unlocked(state));
            auto event = configure_event("permissions \u00b7 " + permissions->summary());
            auto done = audit_log::observe(std::move(event), ai.set_permissions(*permissions));
            if (!done) return std::unexpected(done.error());
            return ai.permissions();
        });
    table.add_blocking(
        "ai_control_permissions_get",
        [](AppState& state, AiControl& ai) -> Outcome<PermissionsState> {
            KLV_TRY(require_unlocked(state));
            // Bounded: a keyring waiting to be unlocked must not hold the page.
            auto key = ai.trusted_key_async();
            if (!key) return PermissionsState{Permissions::ask_everything(), key.error().message()};
            return PermissionsState{ai.permissions(), std::nullopt};
        });
    table.add(
        "ai_control_pending_approvals",
        [](AppState& state,
           AiControl& ai) -> Outcome<std::vector<klv::ai_control::approval::ApprovalRequest>> {
            KLV_TRY(require_unlocked(state));
            return ai.approvals().pending();
        });
    // The operator's answers only take an entry out of a map and signal, so they never wait
    // behind a busy pool.
    table.add_synchronous(
        "ai_control_approval_respond",
        [](AppState& state, AiControl& ai, dispatch::Arg<"requestId", std::string> id,
           dispatch::Arg<"approved", bool> approved) -> Outcome<bool> {
            KLV_TRY(require_unlocked(state));
            return ai.approvals().answer(*id, {.approved = *approved, .full_access = false});
        });
    table.add_synchronous(
        "ai_control_full_access",
        [](AppState& state, AiControl& ai, dispatch::Arg<"enabled", bool> enabled,
           dispatch::Arg<"requestId", std::optional<std::string>> id) -> Outcome<bool> {
            KLV_TRY(require_unlocked(state));
            return ai_control_full_access(ai, *enabled, *id);
        });
    table.add_synchronous("ai_control_revoke_full_access", [](AiControl& ai) -> Outcome<bool> {
        revoke_full_access(ai);
        return ai.approvals().full_access();
    });
    table.add_blocking("ai_control_connection_command",
                       [](AppState& state, AiControl& ai) -> Outcome<std::string> {
                           KLV_TRY(require_unlocked(state));
                           return ai_control_connection_command(ai);
                       });
    table.add_blocking("ai_control_headers_file",
                       [](AppState& state, AiControl& ai) -> Outcome<std::string> {
                           KLV_TRY(require_unlocked(state));
                           return ai_control_headers_file(ai);
                       });
    table.add("ai_control_open_result",
              [](AppState& state, AiControl& ai, dispatch::Arg<"requestId", std::string> id,
                 dispatch::Arg<"tabId", std::optional<std::string>> tab,
                 dispatch::Arg<"error", std::optional<std::string>> error) -> Outcome<bool> {
                  KLV_TRY(require_unlocked(state));
                  return ai_control_open_result(ai, *id, *tab, *error);
              });
    table.add("ai_control_monitor",
              [](AppState& state, AiControl& ai) -> Outcome<klv::ai_control::AiControlMonitor> {
                  KLV_TRY(require_unlocked(state));
                  return ai.monitor();
              });
}

void register_reactions() {
    namespace lock = commands::app_lock::reactions;
    lock::add(lock::Engaged::ai_control, "AI Control full access", [] {
        if (auto ai = the_control()) ai->end_full_access("workspace locked");
    });
    lock::add(lock::Reset::ai_control, "AI Control", [] {
        if (auto ai = the_control()) ai->reset_after_wipe();
    });
    commands::license::reactions::add(commands::license::reactions::Ending::ai_control,
                                      "AI Control", [] {
                                          if (auto ai = the_control()) {
                                              ai->end_full_access("signed out");
                                              ai->approvals().decline_all();
                                          }
                                      });
}

}  // namespace klv::commands::ai_control
