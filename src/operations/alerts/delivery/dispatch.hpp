#pragma once
// The one routine that delivers fired alerts: every channel that is on and set up, one after
// another in channel order; a failing channel never stops the next. The answer is the channels
// that took the batch, or every problem met joined with "; " (then nothing counts as sent).
// Alerts raised inside a maintenance window are never delivered. It blocks: commands call it on
// their own thread, background callers through deliver_later.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "models/record.hpp"
#include "operations/alerts/delivery/channels.hpp"
#include "operations/alerts/operator_alerts.hpp"

namespace klv::alert_delivery {

struct AlertDeliveryResult {
    std::vector<AlertChannel> sent;
    bool operator==(const AlertDeliveryResult&) const = default;
};

inline constexpr std::string_view kNothingEnabled = "no alert delivery channel is enabled";
inline constexpr std::string_view kDesktopOff = "desktop notifications are off";
inline constexpr std::string_view kPhoneOff = "phone alerts are off";
inline constexpr std::string_view kNoPhoneReached = "no signed-in phone received the alert";

// The desktop notice's body: the first alert's line and " (+n more)" for the rest.
std::string desktop_body(std::span<const operations::alerts::OperatorAlert> alerts);

std::expected<AlertDeliveryResult, std::string> deliver_to(
    AppState& state, std::string_view source,
    std::span<const operations::alerts::OperatorAlert> alerts, ChannelFilter filter, bool desktop);
std::expected<AlertDeliveryResult, std::string> deliver(
    AppState& state, std::string_view source,
    std::span<const operations::alerts::OperatorAlert> alerts, bool desktop);

// One task on the runtime's waiting lane that delivers the batch to every channel and hands a
// failure's text to `on_failure`. Returns at once.
void deliver_later(std::shared_ptr<AppState> state, std::string source,
                   std::vector<operations::alerts::OperatorAlert> alerts, bool desktop,
                   std::function<void(const std::string&)> on_failure);

}  // namespace klv::alert_delivery

template <>
struct klv::records::Schema<klv::alert_delivery::AlertDeliveryResult> {
    using R = klv::alert_delivery::AlertDeliveryResult;
    static constexpr std::string_view name = "AlertDeliveryResult";
    static constexpr auto fields = std::tuple{field("sent", &R::sent, kRequired)};
};
