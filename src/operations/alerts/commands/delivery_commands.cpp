#include "operations/alerts/commands/delivery_commands.hpp"

#include <mutex>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/text.hpp"
#include "base/try.hpp"
#include "models/record.hpp"
#include "operations/alerts/deliveries.hpp"
#include "operations/alerts/delivery/channels.hpp"
#include "operations/alerts/delivery/email_settings.hpp"
#include "operations/alerts/delivery/test_status.hpp"
#include "operations/alerts/delivery/webhooks.hpp"
#include "operations/health/fired.hpp"
#include "store/keyring/keyring.hpp"
#include "store/settings/settings_store.hpp"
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
    // The entry names the channel: the whole address, its host too, is the channel's secret.
    AuditEvent event = AuditEvent(AuditAction::kAlertWebhookSave)
                           .with_detail(channel_detail(channel))
                           .with_target(alert_delivery::name(channel));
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

std::expected<alert_delivery::AlertDeliveryResult, DomainError> test_delivery(
    AppState& state, AlertChannel channel) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event =
        AuditEvent(AuditAction::kAlertDeliveryTest).with_detail(channel_detail(channel));
    auto result = [&]() -> std::expected<alert_delivery::AlertDeliveryResult, DomainError> {
        bool desktop = false;
        {
            auto db = state.db.lock();
            auto settings = database::load_settings(*db);
            if (!settings) return std::unexpected(DomainError::internal(settings.error()));
            desktop = settings->desktop_notifications_enabled;
        }
        auto delivered = alert_delivery::send_test_alert(state, channel, desktop);
        if (!delivered) return std::unexpected(DomainError::remote(delivered.error()));
        return std::move(*delivered);
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

// How a raiser's failed delivery is told.
std::string failure_line(fired_alerts::Source source, const std::string& problem) {
    switch (source) {
        case fired_alerts::Source::tls_check:
            return fmt::format("TLS check alert was not delivered: {}", problem);
        case fired_alerts::Source::monitor:
            return fmt::format("health monitor alert was not delivered: {}", problem);
        default:
            return fmt::format("operator alert delivery failed: {}", problem);
    }
}

}  // namespace

void register_delivery_reactions() {
    // Once per process: the reaction reads the state from each hand-off's handle.
    static std::once_flag added;
    std::call_once(added, [] {
        fired_alerts::reactions().add(
            fired_alerts::Stage::delivery, "alert delivery",
            [](dispatch::AppHandle app, const fired_alerts::Batch& batch) {
                auto state = app.states ? app.states->get<AppState>() : nullptr;
                if (!state) return;
                std::vector<operations::alerts::OperatorAlert> open;
                for (const auto& a : batch.alerts)
                    if (!a.acknowledged_at) open.push_back(a);
                if (open.empty()) return;
                const auto source = batch.source;
                alert_delivery::deliver_later(
                    std::move(state), batch.label, std::move(open), batch.desktop_notifications,
                    [source](const std::string& problem) {
                        startup_report::warn(failure_line(source, problem));
                    });
            });
    });
}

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
    table.add_blocking("alert_delivery_test",
                       [](AppState& state, Arg<"channel", AlertChannel> channel) {
                           return test_delivery(state, *channel);
                       });
    table.add_blocking(
        "alert_delivery_status",
        [](AppState& state) -> std::expected<alert_delivery::AlertDeliveryStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            return alert_delivery::delivery_status(state);
        });
    // Per stored alert, which channels took its latest delivery and which failed, and why.
    table.add("alert_deliveries_list",
              [](AppState& state, dispatch::Arg<"limit", std::optional<std::int64_t>> limit)
                  -> std::expected<std::vector<operations::alerts::AlertDelivery>, DomainError> {
                  auto db = state.db.lock();
                  auto rows = operations::alerts::alert_deliveries(*db, limit->value_or(200));
                  if (!rows) return std::unexpected(DomainError::internal(rows.error()));
                  return std::move(*rows);
              });
}

}  // namespace klv::commands::alerts
