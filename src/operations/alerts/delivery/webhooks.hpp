#pragma once
// The four webhook channels: where each address is kept (the OS keyring only, one reference per
// channel), the rules an address must pass, the JSON document each kind of receiver gets, and the
// one POST that delivers it. An address is a secret: it is registered with the redactor whenever
// it is read or written and never appears in an error text.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/http/url.hpp"
#include "operations/alerts/delivery/channels.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::alert_delivery {

inline constexpr std::size_t kMaxWebhookUrlBytes = 2048;
inline constexpr std::string_view kNoWebhook = "this channel has no webhook URL";
inline constexpr std::string_view kUrlEmptyOrLong = "webhook URL is empty or too long";
inline constexpr std::string_view kUrlInvalid = "webhook URL is invalid";
inline constexpr std::string_view kUrlRules =
    "webhook URL must use HTTPS, include a host, and contain no credentials or fragment";
inline constexpr std::string_view kCardSchema =
    "http://adaptivecards.io/schemas/adaptive-card.json";

// The channel's keyring reference; a validation error on "channel" for desktop, email and phone.
std::expected<std::string_view, DomainError> hook_ref(AlertChannel channel);

// A parsed address and the text stored for it: the serialisation of the parsed URL.
struct WebhookUrl {
    url::Url parts;
    std::string href;
};

// The address checked against the rules; the error is one of the three messages above.
std::expected<WebhookUrl, std::string> validate_webhook_url(std::string_view text);

// The stored address of a channel, none (not a webhook channel, or nothing stored), or the
// keyring's failure or the rule a stored address no longer passes.
Result<std::optional<WebhookUrl>> hook_url(AlertChannel channel);

// The document posted to a webhook-type channel: compact JSON, keys in byte order.
std::string webhook_payload(AlertChannel channel, std::string_view source,
                            std::span<const operations::alerts::OperatorAlert> alerts);

// One POST of the channel's document to the address: a fresh connection, 4 s to connect, 8 s
// until the reply's status, no redirect followed. The error names the channel and never holds
// the address.
std::expected<void, std::string> post_webhook(
    AlertChannel channel, const WebhookUrl& url, std::string_view source,
    std::span<const operations::alerts::OperatorAlert> alerts);

}  // namespace klv::alert_delivery
