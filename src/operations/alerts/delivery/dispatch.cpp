#include "operations/alerts/delivery/dispatch.hpp"

#include <fmt/format.h>

#include "app/dispatch/desktop_notices.hpp"
#include "app/dispatch/runtime.hpp"
#include "operations/alerts/delivery/email.hpp"
#include "operations/alerts/delivery/webhooks.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"
#include "updates/push_notices/push_notices.hpp"

namespace klv::alert_delivery {

namespace {

using operator_data::OperatorAlert;

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += "; ";
        out += p;
    }
    return out;
}

std::string nothing_to_do(ChannelFilter filter) {
    if (!filter) return std::string(kNothingEnabled);
    switch (*filter) {
        case AlertChannel::desktop:
            return std::string(kDesktopOff);
        case AlertChannel::phone:
            return std::string(kPhoneOff);
        default:
            return fmt::format("the {} is not set up", label(*filter));
    }
}

bool phone_alerts_enabled(AppState& state) {
    auto db = state.db.lock();
    auto settings = database::load_settings(*db);
    return settings && settings->phone_alerts_enabled;
}

}  // namespace

std::string desktop_body(std::span<const OperatorAlert> alerts) {
    if (alerts.empty()) return "";
    std::string body = alert_line(alerts.front());
    if (alerts.size() > 1) body += fmt::format(" (+{} more)", alerts.size() - 1);
    return body;
}

std::expected<AlertDeliveryResult, std::string> deliver_to(AppState& state, std::string_view source,
                                                           std::span<const OperatorAlert> alerts,
                                                           ChannelFilter filter, bool desktop) {
    std::vector<OperatorAlert> batch;
    for (const auto& a : alerts)
        if (!a.maintenance_window_id) batch.push_back(a);
    AlertDeliveryResult result;
    if (batch.empty()) return result;

    redaction::wait_for_preload();
    Destinations destinations = load_destinations(filter);
    std::vector<std::string> problems = std::move(destinations.problems);
    const bool desktop_wanted = admits(filter, AlertChannel::desktop) && desktop;
    const bool phone_enabled = admits(filter, AlertChannel::phone) && phone_alerts_enabled(state);
    if (!desktop_wanted && destinations.webhooks.empty() && !destinations.email && !phone_enabled) {
        problems.push_back(nothing_to_do(filter));
        return std::unexpected(join(problems));
    }

    if (desktop_wanted) {
        // A notice no notification server showed is a problem, not a delivery.
        auto shown = dispatch::desktop_notices::send("Kelvantrim \u00b7 " + std::string(source),
                                                     desktop_body(batch));
        if (shown)
            result.sent.push_back(AlertChannel::desktop);
        else
            problems.push_back(
                redaction::redact("desktop notification failed: " + shown.error().display()));
    }
    for (const auto& [channel, url] : destinations.webhooks) {
        auto posted = post_webhook(channel, url, source, batch);
        if (posted)
            result.sent.push_back(channel);
        else
            problems.push_back(redaction::redact(posted.error()));
    }
    if (destinations.email) {
        auto sent =
            send_email(destinations.email->settings, destinations.email->password, source, batch);
        destinations.email.reset();  // the password is wiped here
        if (sent)
            result.sent.push_back(AlertChannel::email);
        else
            problems.push_back(redaction::redact(sent.error()));
    }
    if (phone_enabled) {
        auto forwarded = push_notices::forward_alerts(state, source, batch);
        if (!forwarded)
            problems.push_back(
                redaction::redact("phone delivery failed: " + forwarded.error().message()));
        else if (!*forwarded)
            problems.push_back(std::string(kNoPhoneReached));
        else
            result.sent.push_back(AlertChannel::phone);
    }
    if (!problems.empty()) return std::unexpected(join(problems));
    return result;
}

std::expected<AlertDeliveryResult, std::string> deliver(AppState& state, std::string_view source,
                                                        std::span<const OperatorAlert> alerts,
                                                        bool desktop) {
    return deliver_to(state, source, alerts, std::nullopt, desktop);
}

void deliver_later(std::shared_ptr<AppState> state, std::string source,
                   std::vector<OperatorAlert> alerts, bool desktop,
                   std::function<void(const std::string&)> on_failure) {
    dispatch::Runtime::shared().post_waiting([state = std::move(state), source = std::move(source),
                                              alerts = std::move(alerts), desktop,
                                              on_failure = std::move(on_failure)] {
        auto delivered = deliver(*state, source, alerts, desktop);
        if (!delivered && on_failure) on_failure(delivered.error());
    });
}

}  // namespace klv::alert_delivery
