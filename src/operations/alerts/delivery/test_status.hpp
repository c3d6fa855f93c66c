#pragma once
// What the Alert delivery screen asks: a test alert through one channel, and which channels are
// switched on and set up (never an address or the SMTP password).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/time.hpp"
#include "models/record.hpp"
#include "operations/alerts/deliveries.hpp"
#include "operations/alerts/delivery/channels.hpp"
#include "operations/alerts/delivery/dispatch.hpp"
#include "operations/alerts/delivery/email_settings.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::alert_delivery {

struct AlertDeliveryStatus {
    bool desktop_notifications_enabled = false;
    bool webhook_configured = false;
    bool phone_alerts_enabled = false;
    bool slack_configured = false;
    bool teams_configured = false;
    bool discord_configured = false;
    std::optional<EmailSettings> email;
    // Each channel's latest failure with a stored alert, and its reason.
    std::vector<operations::alerts::AlertDelivery> last_failures;
    bool operator==(const AlertDeliveryStatus&) const = default;
};

inline constexpr std::string_view kTestSource = "Test delivery";
inline constexpr std::string_view kTestMessage = "Kelvantrim alert delivery test";

// The test alert, in memory only, fired now.
operations::alerts::OperatorAlert test_alert(time::Clock::time_point now);

// The test alert delivered through the one channel.
std::expected<AlertDeliveryResult, std::string> send_test_alert(AppState& state,
                                                                AlertChannel channel, bool desktop);

// The two settings, whether each webhook holds a valid address, the e-mail settings and each
// channel's last failure; a keyring failure or an unreadable stored value fails the whole reply.
std::expected<AlertDeliveryStatus, DomainError> delivery_status(AppState& state);

}  // namespace klv::alert_delivery

template <>
struct klv::records::Schema<klv::alert_delivery::AlertDeliveryStatus> {
    using R = klv::alert_delivery::AlertDeliveryStatus;
    static constexpr std::string_view name = "AlertDeliveryStatus";
    static constexpr auto fields = std::tuple{
        field("desktopNotificationsEnabled", &R::desktop_notifications_enabled, kRequired),
        field("webhookConfigured", &R::webhook_configured, kRequired),
        field("phoneAlertsEnabled", &R::phone_alerts_enabled, kRequired),
        field("slackConfigured", &R::slack_configured, kRequired),
        field("teamsConfigured", &R::teams_configured, kRequired),
        field("discordConfigured", &R::discord_configured, kRequired),
        field("email", &R::email),
        field("lastFailures", &R::last_failures, kRequired)};
};
