#include "operations/alerts/delivery/channels.hpp"

#include <fmt/format.h>

#include "store/redaction/redaction.hpp"

namespace klv::alert_delivery {

std::string_view name(AlertChannel channel) {
    for (const auto& [value, spelling] : records::Enum<AlertChannel>::values)
        if (value == channel) return spelling;
    return "";
}

std::string_view label(AlertChannel channel) {
    switch (channel) {
        case AlertChannel::desktop:
            return "desktop notification";
        case AlertChannel::webhook:
            return "alert webhook";
        case AlertChannel::slack:
            return "Slack webhook";
        case AlertChannel::teams:
            return "Teams webhook";
        case AlertChannel::discord:
            return "Discord webhook";
        case AlertChannel::email:
            return "email";
        case AlertChannel::phone:
            return "phone alert";
    }
    return "";
}

bool is_webhook(AlertChannel channel) {
    return channel == AlertChannel::webhook || channel == AlertChannel::slack ||
           channel == AlertChannel::teams || channel == AlertChannel::discord;
}

std::string title(std::string_view source) {
    redaction::wait_for_preload();
    return "Kelvantrim \u00b7 " + redaction::redact_now(source);
}

std::string alert_line(const operations::alerts::OperatorAlert& alert) {
    redaction::wait_for_preload();
    std::string line = redaction::redact_now(alert.message);
    if (alert.count > 1) line += fmt::format(" (\u00d7{})", alert.count);
    return line;
}

std::vector<std::string> alert_lines(std::span<const operations::alerts::OperatorAlert> alerts) {
    std::vector<std::string> lines;
    const std::size_t shown = std::min(alerts.size(), kMaxAlertLines);
    lines.reserve(shown + 1);
    for (std::size_t i = 0; i < shown; ++i)
        lines.push_back(alert_line(alerts[i]));
    if (alerts.size() > kMaxAlertLines)
        lines.push_back(fmt::format("+{} more", alerts.size() - kMaxAlertLines));
    return lines;
}

}  // namespace klv::alert_delivery
