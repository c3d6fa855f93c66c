#include "operations/alerts/commands/delivery_commands.hpp"

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/text.hpp"
#include "base/try.hpp"
#include "models/record.hpp"
#include "operations/alerts/delivery/channels.hpp"
#include "operations/alerts/delivery/email_settings.hpp"
#include "operations/alerts/delivery/webhooks.hpp"
#include "store/keyring/keyring.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::alerts {

namespace {

using alert_delivery::AlertChannel;
using alert_delivery::EmailSettings;
using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;

std::string channel_detail(AlertChannel channel) {
    return fmt::format("channel {}", alert_delivery::name(channel));
}

std::expected<void, DomainError> keyring_status(const Status& status) {
    if (!status) return std::unexpected(DomainError::internal(status.error()));
    return {};
}

std::expected<void, DomainError> save_webhook(AppState& state, AlertChannel channel,
                                              const std::string& webhook_url) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event =
        AuditEvent(AuditAction::kAlertWebhookSave).with_detail(channel_detail(channel));
    if (auto host = audit_log::targets::webhook_host(webhook_url)) event.target = *host;
    auto result = [&]() -> std::expected<void, DomainError> {
        const std::string_view ref = KLV_TRY(alert_delivery::hook_ref(channel));
        auto url = alert_delivery::validate_webhook_url(webhook_url);
        if (!url) return std::unexpected(DomainError::validation("webhook_url", url.error()));
        return keyring_status(vault::platform::set_secret(ref, url->href));
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<void, DomainError> clear_webhook(AppState& state, AlertChannel channel) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event =
        AuditEvent(AuditAction::kAlertWebhookClear).with_detail(channel_detail(channel));
    auto result = [&]() -> std::expected<void, DomainError> {
        const std::string_view ref = KLV_TRY(alert_delivery::hook_ref(channel));
        return keyring_status(vault::platform::delete_secret(ref));
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<void, DomainError> save_email(AppState& state, const EmailSettings& settings,
                                            const std::string& password) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event = AuditEvent(AuditAction::kAlertEmailSave);
    event.target = alert_delivery::email_audit_target(settings.host);
    auto result = [&]() -> std::expected<void, DomainError> {
        const EmailSettings clean =
            KLV_TRY(alert_delivery::clean_email_settings(settings, password));
        const std::string text = records::write(clean);
        if (clean.username.empty())
            KLV_TRY(
                keyring_status(vault::platform::delete_secret(alert_delivery::kEmailPasswordRef)));
        else
            KLV_TRY(keyring_status(
                vault::platform::set_secret(alert_delivery::kEmailPasswordRef, password)));
        return keyring_status(vault::platform::set_secret(alert_delivery::kEmailRef, text));
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<void, DomainError> clear_email(AppState& state) {
    KLV_TRY(require_unlocked(state));
    auto result = [&]() -> std::expected<void, DomainError> {
        KLV_TRY(keyring_status(vault::platform::delete_secret(alert_delivery::kEmailRef)));
        return keyring_status(vault::platform::delete_secret(alert_delivery::kEmailPasswordRef));
    }();
    return audit_log::observe(AuditEvent(AuditAction::kAlertEmailClear), std::move(result));
}

}  // namespace

void register_delivery_commands(dispatch::CommandTable& table) {
    table.add_blocking("alert_webhook_save",
                       [](AppState& state, Arg<"channel", AlertChannel> channel,
                          Arg<"webhook_url", std::string> webhook_url) {
                           return save_webhook(state, *channel, *webhook_url);
                       });
    table.add_blocking("alert_webhook_clear",
                       [](AppState& state, Arg<"channel", AlertChannel> channel) {
                           return clear_webhook(state, *channel);
                       });
    table.add_blocking("alert_email_save",
                       [](AppState& state, Arg<"settings", EmailSettings> settings,
                          Arg<"password", std::string> password) {
                           // The received password is wiped however the call ends.
                           struct Wipe {
                               std::string& text;
                               ~Wipe() { vault_crypto::wipe(text.data(), text.size()); }
                           } wipe{*password};
                           return save_email(state, *settings, *password);
                       });
    table.add_blocking("alert_email_clear", [](AppState& state) { return clear_email(state); });
}

}  // namespace klv::commands::alerts
