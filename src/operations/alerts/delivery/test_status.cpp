#include "operations/alerts/delivery/test_status.hpp"

#include "operations/alerts/delivery/webhooks.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::alert_delivery {

operations::alerts::OperatorAlert test_alert(time::Clock::time_point now) {
    operations::alerts::OperatorAlert a;
    a.id = a.rule_id = a.server_id = a.metric = "test";
    a.value = 1.0;
    a.threshold = 1.0;
    a.message = std::string(kTestMessage);
    a.fired_at = time::format_rfc3339(now, time::Fraction::kAuto, time::Offset::kPlusZero);
    a.count = 1;
    return a;
}

std::expected<AlertDeliveryResult, std::string> send_test_alert(AppState& state,
                                                                AlertChannel channel,
                                                                bool desktop) {
    const operations::alerts::OperatorAlert alert = test_alert(time::Clock::now());
    return deliver_to(state, kTestSource, std::span(&alert, 1), channel, desktop);
}

std::expected<AlertDeliveryStatus, DomainError> delivery_status(AppState& state) {
    AlertDeliveryStatus status;
    {
        auto db = state.db.lock();
        auto settings = database::load_settings(*db);
        if (!settings) return std::unexpected(DomainError::internal(settings.error()));
        status.desktop_notifications_enabled = settings->desktop_notifications_enabled;
        status.phone_alerts_enabled = settings->phone_alerts_enabled;
        auto failures = operations::alerts::last_failures(*db);
        if (!failures) return std::unexpected(DomainError::internal(failures.error()));
        status.last_failures = std::move(*failures);
    }
    bool* configured[] = {&status.webhook_configured, &status.slack_configured,
                          &status.teams_configured, &status.discord_configured};
    for (std::size_t i = 0; i < kWebhookChannels.size(); ++i) {
        auto url = hook_url(kWebhookChannels[i]);
        if (!url) return std::unexpected(DomainError::internal(url.error()));
        *configured[i] = url->has_value();
    }
    auto email = email_settings();
    if (!email) return std::unexpected(DomainError::internal(email.error()));
    status.email = std::move(*email);
    return status;
}

}  // namespace klv::alert_delivery
