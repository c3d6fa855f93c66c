#pragma once
// Alert e-mail: the destinations one delivery loads at its start (the webhook addresses its
// filter admits, the e-mail settings with their password, and a problem text for each that could
// not be read), and the one message a batch becomes, sent in one SMTP transaction.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/http/smtp.hpp"
#include "operations/alerts/delivery/channels.hpp"
#include "operations/alerts/delivery/email_settings.hpp"
#include "operations/alerts/delivery/webhooks.hpp"
#include "operations/alerts/operator_alerts.hpp"

namespace klv::alert_delivery {

inline constexpr std::string_view kMissingPassword =
    "the SMTP password is missing from the keyring";
inline constexpr std::string_view kEmailFooter =
    "Sent by Kelvantrim from this computer. Alerts are delivered only while the app or its "
    "background monitor is running.";
inline constexpr std::size_t kMaxSubjectChars = 200;

// The settings and, with a user name, the password, which is wiped when the destination goes.
struct EmailDestination {
    EmailSettings settings;
    std::optional<std::string> password;
    EmailDestination() = default;
    EmailDestination(EmailSettings s, std::optional<std::string> p)
        : settings(std::move(s)), password(std::move(p)) {}
    EmailDestination(EmailDestination&&) = default;
    EmailDestination& operator=(EmailDestination&&) = default;
    ~EmailDestination();
};

struct Destinations {
    std::vector<std::pair<AlertChannel, WebhookUrl>> webhooks;  // in channel order
    std::vector<std::string> problems;                          // masked
    std::optional<EmailDestination> email;
};

// Reads what the filter admits: webhook addresses, then the e-mail settings and password.
Destinations load_destinations(ChannelFilter filter);

// The transport the settings select, or "the SMTP server name is invalid: ..."; no login
// without a user name, whatever password is passed.
std::expected<smtp::Transport, std::string> smtp_transport(
    const EmailSettings& settings, const std::optional<std::string>& password);

// The message of a batch: "<title>: <first alert line>" as subject (controls as spaces, at most
// 200 characters), the title, one "- " line per alert line and the footer as body.
std::expected<smtp::Message, std::string> email_message(
    const EmailSettings& settings, std::string_view source,
    std::span<const operations::alerts::OperatorAlert> alerts);

// Sends one built message; the error is "email delivery failed: " and the client's text.
std::expected<void, std::string> send_email_with(const smtp::Transport& transport,
                                                 const smtp::Message& message,
                                                 std::chrono::system_clock::time_point now);

// All of the above for one batch.
std::expected<void, std::string> send_email(
    const EmailSettings& settings, const std::optional<std::string>& password,
    std::string_view source, std::span<const operations::alerts::OperatorAlert> alerts);

}  // namespace klv::alert_delivery
