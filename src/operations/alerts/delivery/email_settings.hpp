#pragma once
// The SMTP server, sender and recipients of alert e-mail. The whole configuration lives in the OS
// keyring: the record as JSON under one reference, the password under another (present only with
// a user name). Nothing of it reaches the database or the settings record.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::alert_delivery {

enum class SmtpSecurity { starttls, tls };

struct EmailSettings {
    std::string host;
    std::uint16_t port = 0;
    SmtpSecurity security = SmtpSecurity::starttls;
    std::string username;
    std::string from;
    std::vector<std::string> to;
    bool operator==(const EmailSettings&) const = default;
};

inline constexpr std::string_view kEmailRef = "operator::alert-email";
inline constexpr std::string_view kEmailPasswordRef = "operator::alert-email-password";
inline constexpr std::size_t kMaxRecipients = 10;
inline constexpr std::size_t kMaxFieldChars = 320;
inline constexpr std::size_t kMaxPasswordChars = 1024;

inline constexpr std::string_view kFieldRefused = "is too long or contains control characters";
inline constexpr std::string_view kHostRefused =
    "enter the SMTP server's host name or IP address, without a port";
inline constexpr std::string_view kPortRefused = "enter a port from 1 to 65535";
inline constexpr std::string_view kPasswordRefused =
    "enter the SMTP password (at most 1024 characters)";
inline constexpr std::string_view kFromRefused = "enter one sender address";
inline constexpr std::string_view kUnreadableSettings = "the stored email settings are unreadable";

// The stored settings, none when e-mail is not set up, or the keyring's failure or
// "the stored email settings are unreadable".
Result<std::optional<EmailSettings>> email_settings();

// The text trimmed, or a refusal on `field` when it is longer than 320 characters or holds a
// control character.
std::expected<std::string, DomainError> email_field(std::string_view field, std::string_view text);
// One trimmed recipient entry as a bare address, or "<entry> is not an email address" on "to".
std::expected<std::string, DomainError> validate_email(std::string_view entry);

// The record a save stores, every field cleaned and checked in the order the form shows them;
// the password is checked only with a user name and never kept here.
std::expected<EmailSettings, DomainError> clean_email_settings(const EmailSettings& input,
                                                               std::string_view password);

// The audit target of a save: the host as typed, trimmed, controls as spaces, at most 253
// characters; none when nothing is left.
std::optional<std::string> email_audit_target(std::string_view host);

}  // namespace klv::alert_delivery

template <>
struct klv::records::Enum<klv::alert_delivery::SmtpSecurity> {
    using S = klv::alert_delivery::SmtpSecurity;
    static constexpr std::string_view name = "SmtpSecurity";
    static constexpr std::array values = {std::pair{S::starttls, std::string_view("starttls")},
                                          std::pair{S::tls, std::string_view("tls")}};
};

template <>
struct klv::records::Schema<klv::alert_delivery::EmailSettings> {
    using R = klv::alert_delivery::EmailSettings;
    static constexpr std::string_view name = "EmailSettings";
    static constexpr auto fields =
        std::tuple{field("host", &R::host, kRequired),         field("port", &R::port, kRequired),
                   field("security", &R::security, kRequired), field("username", &R::username),
                   field("from", &R::from, kRequired),         field("to", &R::to, kRequired)};
};
