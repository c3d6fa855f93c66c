#pragma once
// The seven ways a fired alert reaches people, and the texts every one of them is built from: the
// title of a delivery, one line per alert and the capped list of lines. Every text here is masked:
// it waits for the start-up secret preload, then removes every known secret.
//
// Module klv_alert_delivery (src/operations/alerts/delivery/): where fired alerts go: the channels
// and their texts (`channels.hpp`), the webhook channels (`webhooks.hpp`) and the e-mail settings
// (`email_settings.hpp`) and the e-mail of a batch (`email.hpp`), the delivery (`dispatch.hpp`) and
// the test and status (`test_status.hpp`).

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/record.hpp"
#include "operations/alerts/operator_alerts.hpp"

namespace klv::alert_delivery {

// In delivery order.
enum class AlertChannel { desktop, webhook, slack, teams, discord, email, phone };

inline constexpr std::array kChannels = {
    AlertChannel::desktop, AlertChannel::webhook, AlertChannel::slack, AlertChannel::teams,
    AlertChannel::discord, AlertChannel::email,   AlertChannel::phone};
// The webhook-type channels, in channel order.
inline constexpr std::array kWebhookChannels = {AlertChannel::webhook, AlertChannel::slack,
                                                AlertChannel::teams, AlertChannel::discord};

// The name by which the page and the commands call a channel ("slack").
std::string_view name(AlertChannel channel);
// The name in messages ("Slack webhook").
std::string_view label(AlertChannel channel);
bool is_webhook(AlertChannel channel);

// A delivery runs for every channel (none) or for exactly one.
using ChannelFilter = std::optional<AlertChannel>;
inline bool admits(ChannelFilter filter, AlertChannel channel) {
    return !filter || *filter == channel;
}

// How many alerts get a line of their own; the rest are counted in one more line.
inline constexpr std::size_t kMaxAlertLines = 10;

// "Kelvantrim · " and the source text, masked.
std::string title(std::string_view source);
// The alert's message, masked, with " (×n)" when it fired n > 1 times.
std::string alert_line(const operations::alerts::OperatorAlert& alert);
// The lines of the first ten alerts, then "+n more" for the rest.
std::vector<std::string> alert_lines(std::span<const operations::alerts::OperatorAlert> alerts);

}  // namespace klv::alert_delivery

template <>
struct klv::records::Enum<klv::alert_delivery::AlertChannel> {
    using C = klv::alert_delivery::AlertChannel;
    static constexpr std::string_view name = "AlertChannel";
    static constexpr std::array values = {std::pair{C::desktop, std::string_view("desktop")},
                                          std::pair{C::webhook, std::string_view("webhook")},
                                          std::pair{C::slack, std::string_view("slack")},
                                          std::pair{C::teams, std::string_view("teams")},
                                          std::pair{C::discord, std::string_view("discord")},
                                          std::pair{C::email, std::string_view("email")},
                                          std::pair{C::phone, std::string_view("phone")}};
};
