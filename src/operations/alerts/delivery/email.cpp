#include "operations/alerts/delivery/email.hpp"

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "store/keyring/keyring.hpp"
#include "store/redaction/redaction.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::alert_delivery {

namespace {

bool is_control(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

std::string problem(std::string_view what, std::string_view message) {
    return redaction::redact(fmt::format("reading the {} failed: {}", what, message));
}

// Controls as spaces, then the first `limit` characters.
std::string subject_text(std::string_view text, std::size_t limit) {
    const std::string valid = utf8::to_lossy(text);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < valid.size() && chars < limit; ++chars) {
        const std::size_t start = i;
        const char32_t c = utf8::next_scalar(valid, i);
        if (is_control(c))
            out += ' ';
        else
            out.append(valid, start, i - start);
    }
    return out;
}

}  // namespace

EmailDestination::~EmailDestination() {
    if (password) vault_crypto::wipe(password->data(), password->size());
}

Destinations load_destinations(ChannelFilter filter) {
    Destinations out;
    for (auto channel : kWebhookChannels) {
        if (!admits(filter, channel)) continue;
        auto url = hook_url(channel);
        if (!url)
            out.problems.push_back(problem(label(channel), url.error().message()));
        else if (*url)
            out.webhooks.emplace_back(channel, std::move(**url));
    }
    if (!admits(filter, AlertChannel::email)) return out;
    auto settings = email_settings();
    if (!settings) {
        out.problems.push_back(problem("email settings", settings.error().message()));
        return out;
    }
    if (!*settings) return out;
    if ((*settings)->username.empty()) {
        out.email.emplace(std::move(**settings), std::nullopt);
        return out;
    }
    auto password = vault::platform::get_secret(kEmailPasswordRef);
    if (!password) {
        out.problems.push_back(problem("email settings", password.error().message()));
        return out;
    }
    vault_crypto::WipeOnExit wipe(*password);
    if (!*password) {
        out.problems.push_back(problem("email settings", kMissingPassword));
        return out;
    }
    out.email.emplace(std::move(**settings), std::optional<std::string>(**password));
    return out;
}

std::expected<smtp::Transport, std::string> smtp_transport(
    const EmailSettings& settings, const std::optional<std::string>& password) {
    if (!smtp::is_valid_host(settings.host))
        return std::unexpected(
            fmt::format("the SMTP server name is invalid: {} is not a host name "
                        "or an IP address",
                        settings.host));
    smtp::Transport t;
    t.host = settings.host;
    t.security =
        settings.security == SmtpSecurity::tls ? smtp::Security::tls : smtp::Security::starttls;
    t.port = settings.port;
    if (!settings.username.empty() && password) {
        t.username = settings.username;
        t.password = password;
    }
    return t;
}

std::expected<smtp::Message, std::string> email_message(
    const EmailSettings& settings, std::string_view source,
    std::span<const operations::alerts::OperatorAlert> alerts) {
    smtp::Message m;
    auto from = smtp::parse_mailbox(settings.from);
    if (!from) return std::unexpected(from.error());
    m.from = std::move(*from);
    const std::string t = title(source);
    m.subject = subject_text(
        fmt::format("{}: {}", t, alerts.empty() ? std::string() : alert_line(alerts.front())),
        kMaxSubjectChars);
    for (const auto& entry : settings.to) {
        auto to = smtp::parse_mailbox(entry);
        if (!to) return std::unexpected(to.error());
        m.to.push_back(std::move(*to));
    }
    m.body = t + "\n\n";
    for (const auto& line : alert_lines(alerts))
        m.body += "- " + line + "\n";
    m.body += "\n" + std::string(kEmailFooter) + "\n";
    return m;
}

std::expected<void, std::string> send_email_with(const smtp::Transport& transport,
                                                 const smtp::Message& message,
                                                 std::chrono::system_clock::time_point now) {
    const auto at = message.from.address.rfind('@');
    const std::string domain =
        at == std::string::npos ? "localhost" : message.from.address.substr(at + 1);
    const std::string built = smtp::build(message, now, fmt::format("{}@{}", uuid_v4(), domain));
    auto sent = smtp::send(transport, message, built);
    if (!sent) return std::unexpected("email delivery failed: " + sent.error());
    return {};
}

std::expected<void, std::string> send_email(
    const EmailSettings& settings, const std::optional<std::string>& password,
    std::string_view source, std::span<const operations::alerts::OperatorAlert> alerts) {
    auto transport = smtp_transport(settings, password);
    if (!transport) return std::unexpected(transport.error());
    // The transport's copy of the password goes with it.
    struct Wipe {
        smtp::Transport& t;
        ~Wipe() {
            if (t.password) vault_crypto::wipe(t.password->data(), t.password->size());
        }
    } wipe{*transport};
    auto message = email_message(settings, source, alerts);
    if (!message) return std::unexpected(message.error());
    return send_email_with(*transport, *message, std::chrono::system_clock::now());
}

}  // namespace klv::alert_delivery
