#include "operations/alerts/delivery/dispatch.hpp"

#include <fmt/format.h>

#include "app/dispatch/desktop_notices.hpp"
#include "app/dispatch/runtime.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/time.hpp"
#include "operations/alerts/deliveries.hpp"
#include "operations/alerts/delivery/email.hpp"
#include "operations/alerts/delivery/webhooks.hpp"
#include "push_notices/push_notices.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::alert_delivery {

namespace {

using operations::alerts::OperatorAlert;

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

// Notes each channel's outcome beside every alert of the batch that is stored; a failure to note
// it is said in the log and never fails the delivery itself.
void note_outcomes(
    AppState& state, std::span<const OperatorAlert> batch,
    const std::vector<std::pair<AlertChannel, std::optional<std::string>>>& outcomes) {
    if (outcomes.empty()) return;
    const std::string at = time::store_now();
    auto db = state.db.lock();
    for (const auto& alert : batch) {
        for (const auto& [channel, failure] : outcomes) {
            auto noted =
                operations::alerts::record_delivery(*db, {.alert_id = alert.id,
                                                          .channel = std::string(name(channel)),
                                                          .ok = !failure,
                                                          .detail = failure,
                                                          .at = at});
            if (!noted) {
                startup_report::warn("alert delivery: could not note where an alert went: " +
                                     noted.error().display());
                return;
            }
        }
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

    std::vector<std::pair<AlertChannel, std::optional<std::string>>> outcomes;
    const auto took = [&](AlertChannel channel) {
        result.sent.push_back(channel);
        outcomes.emplace_back(channel, std::nullopt);
    };
    const auto failed = [&](AlertChannel channel, std::string why) {
        why = redaction::redact(why);
        problems.push_back(why);
        outcomes.emplace_back(channel, std::move(why));
    };
    if (desktop_wanted) {
        // A notice no notification server showed is a problem, not a delivery.
        auto shown = dispatch::desktop_notices::send("Kelvantrim \u00b7 " + std::string(source),
                                                     desktop_body(batch));
        if (shown)
            took(AlertChannel::desktop);
        else
            failed(AlertChannel::desktop,
                   "desktop notification failed: " + shown.error().display());
    }
    for (const auto& [channel, url] : destinations.webhooks) {
        auto posted = post_webhook(channel, url, source, batch);
        if (posted)
            took(channel);
        else
            failed(channel, posted.error());
    }
    if (destinations.email) {
        auto sent =
            send_email(destinations.email->settings, destinations.email->password, source, batch);
        destinations.email.reset();  // the password is wiped here
        if (sent)
            took(AlertChannel::email);
        else
            failed(AlertChannel::email, sent.error());
    }
    if (phone_enabled) {
        auto forwarded = push_notices::forward_alerts(state, source, batch);
        if (!forwarded)
            failed(AlertChannel::phone, "phone delivery failed: " + forwarded.error().message());
        else if (!*forwarded)
            failed(AlertChannel::phone, std::string(kNoPhoneReached));
        else
            took(AlertChannel::phone);
    }
    note_outcomes(state, batch, outcomes);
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
