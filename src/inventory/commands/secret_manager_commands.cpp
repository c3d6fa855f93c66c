// The settings of the outside secret managers: their status (never a token or a session), the
// HashiCorp Vault address and token, the Bitwarden session, and clearing either. The values live
// in the OS keyring only.

#include <atomic>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/secret_managers.hpp"
#include "inventory/external_secrets.hpp"
#include "os/shell.hpp"
#include "store/keyring/keyring.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/servers.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::secret_managers {
namespace {
namespace es = klv::external_secrets;
using Json = nlohmann::ordered_json;
using Reply = std::expected<Json, DomainError>;
using audit_log::AuditAction;
using audit_log::AuditEvent;

constexpr std::string_view kManagerMessage = "the secret manager must be vault or bitwarden";

// The page asks for the status often; an unreadable keyring is logged when it first fails and
// again only after a read has worked in between.
void log_once(std::atomic<bool>& logged, std::string_view what, const Error& error) {
    if (!logged.exchange(true)) startup_report::warn(std::string(what) + error.display());
}

std::atomic<bool> g_vault_logged{false};
std::atomic<bool> g_bitwarden_logged{false};

Json status() {
    Json vault;
    auto config = es::vault_config();
    if (!config) {
        log_once(g_vault_logged, "cannot read the HashiCorp Vault settings: ", config.error());
        vault["configured"] = false;
        vault["address"] = nullptr;
    } else {
        g_vault_logged = false;
        vault["configured"] = config->has_value();
        vault["address"] = *config ? Json((*config)->address) : Json(nullptr);
    }

    Json bitwarden;
    bitwarden["installed"] = platform::find_in_path("bw").has_value();
    auto session = vault::platform::get_secret(es::kBitwardenSessionReference);
    if (!session) {
        log_once(g_bitwarden_logged, "cannot read the Bitwarden session: ", session.error());
        bitwarden["session_stored"] = false;
    } else {
        g_bitwarden_logged = false;
        bitwarden["session_stored"] = session->has_value();
        if (*session) vault_crypto::wipe((*session)->data(), (*session)->size());
    }

    Json onepassword;
    onepassword["installed"] = platform::find_in_path("op").has_value();

    Json out;
    out["vault"] = std::move(vault);
    out["bitwarden"] = std::move(bitwarden);
    out["onepassword"] = std::move(onepassword);
    return out;
}

Reply save_vault(std::string address, std::string token, std::optional<std::string> ns) {
    auto settings =
        es::checked(es::VaultSettings{std::move(address), std::move(token), std::move(ns)});
    if (!settings)
        return std::unexpected(
            DomainError::validation(settings.error().first, settings.error().second));
    std::string text = records::write(*settings);
    auto stored = vault::platform::set_secret(es::kVaultSettingsReference, text);
    vault_crypto::wipe(text.data(), text.size());
    redaction::register_secret(settings->token);
    vault_crypto::wipe(settings->token.data(), settings->token.size());
    if (!stored) return std::unexpected(DomainError::internal(stored.error()));
    return status();
}

Reply save_session(std::string session) {
    if (!es::is_single_line(session, 4096))
        return std::unexpected(DomainError::validation("session", es::kBitwardenSessionMessage));
    auto stored = vault::platform::set_secret(es::kBitwardenSessionReference, session);
    redaction::register_secret(session);
    vault_crypto::wipe(session.data(), session.size());
    if (!stored) return std::unexpected(DomainError::internal(stored.error()));
    return status();
}

std::optional<std::string_view> reference_of(std::string_view manager) {
    if (manager == "vault") return es::kVaultSettingsReference;
    if (manager == "bitwarden") return es::kBitwardenSessionReference;
    return std::nullopt;
}

Reply clear(std::string_view reference) {
    if (auto removed = vault::platform::delete_secret(reference); !removed)
        return std::unexpected(DomainError::internal(removed.error()));
    return status();
}

}  // namespace

Result<std::optional<es::Secret>> server_password(SharedDatabase& database,
                                                  const models::Server& server) {
    return es::server_password(server, [&](std::string_view server_id) {
        auto db = database.lock();
        return database::credential_ref(*db, server_id);
    });
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("secret_managers_status", [](AppState& state) -> Reply {
        KLV_TRY(require_unlocked(state));
        return status();
    });
    table.add_blocking(
        "secret_manager_vault_save",
        [](AppState& state, dispatch::Arg<"address", std::string> address,
           dispatch::Arg<"token", std::string> token,
           dispatch::Arg<"namespace", std::optional<std::string>> ns) -> Reply {
            KLV_TRY(require_unlocked(state));
            return audit_log::observe(
                AuditEvent(AuditAction::kCredentialSave).with_target(es::kVaultSettingsReference),
                save_vault(std::move(*address), std::move(*token), std::move(*ns)));
        });
    table.add_blocking("secret_manager_bitwarden_save",
                       [](AppState& state, dispatch::Arg<"session", std::string> session) -> Reply {
                           KLV_TRY(require_unlocked(state));
                           return audit_log::observe(
                               AuditEvent(AuditAction::kCredentialSave)
                                   .with_target(es::kBitwardenSessionReference),
                               save_session(std::move(*session)));
                       });
    table.add_blocking(
        "secret_manager_clear",
        [](AppState& state, dispatch::Arg<"manager", std::string> manager) -> Reply {
            KLV_TRY(require_unlocked(state));
            AuditEvent event(AuditAction::kCredentialDelete);
            const auto reference = reference_of(*manager);
            if (!reference)
                return audit_log::observe(
                    std::move(event),
                    Reply(std::unexpected(DomainError::validation("manager", kManagerMessage))));
            return audit_log::observe(std::move(event).with_target(*reference), clear(*reference));
        });
}

}  // namespace klv::commands::secret_managers
