#include "operations/alerts/delivery/email_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "account/http/mail.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::alert_delivery {

namespace {

bool is_control(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// The number of characters, or none when the text is not valid UTF-8.
std::optional<std::size_t> scalar_count(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n)
        utf8::next_scalar(text, i);
    return n;
}

}  // namespace

Result<std::optional<EmailSettings>> email_settings() {
    auto stored = KLV_TRY(vault::platform::get_secret(kEmailRef));
    if (!stored) return std::nullopt;
    auto settings = records::read<EmailSettings>(std::string_view(*stored));
    if (!settings)
        return std::unexpected(settings.error().context(std::string(kUnreadableSettings)));
    return std::optional<EmailSettings>(std::move(*settings));
}

std::expected<std::string, DomainError> email_field(std::string_view field, std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    const std::string lossy = utf8::to_lossy(trimmed);
    const auto count = scalar_count(lossy);
    bool refused = !count || *count > kMaxFieldChars;
    for (std::size_t i = 0; !refused && i < lossy.size();)
        refused = is_control(utf8::next_scalar(lossy, i));
    if (refused) return std::unexpected(DomainError::validation(std::string(field), kFieldRefused));
    return lossy;
}

std::expected<std::string, DomainError> validate_email(std::string_view entry) {
    auto address = smtp::parse_address(entry);
    if (!address)
        return std::unexpected(
            DomainError::validation("to", fmt::format("{} is not an email address", entry)));
    return std::move(*address);
}

std::expected<EmailSettings, DomainError> clean_email_settings(const EmailSettings& input,
                                                               std::string_view password) {
    EmailSettings out;
    out.host = KLV_TRY(email_field("host", input.host));
    if (!smtp::is_valid_host(out.host))
        return std::unexpected(DomainError::validation("host", kHostRefused));
    if (input.port == 0) return std::unexpected(DomainError::validation("port", kPortRefused));
    out.port = input.port;
    out.security = input.security;
    out.username = KLV_TRY(email_field("username", input.username));
    if (!out.username.empty()) {
        const auto chars = scalar_count(utf8::to_lossy(password));
        if (password.empty() || !chars || *chars > kMaxPasswordChars)
            return std::unexpected(DomainError::validation("password", kPasswordRefused));
    }
    const std::string from = KLV_TRY(email_field("from", input.from));
    auto sender = smtp::parse_mailbox(from);
    if (!sender) return std::unexpected(DomainError::validation("from", kFromRefused));
    out.from = smtp::canonical(*sender);
    for (const auto& entry : input.to) {
        const std::string cleaned = KLV_TRY(email_field("to", entry));
        if (cleaned.empty()) continue;
        std::string address = KLV_TRY(validate_email(cleaned));
        if (std::find(out.to.begin(), out.to.end(), address) == out.to.end())
            out.to.push_back(std::move(address));
    }
    if (out.to.empty() || out.to.size() > kMaxRecipients)
        return std::unexpected(DomainError::validation(
            "to", fmt::format("enter 1 to {} recipient addresses", kMaxRecipients)));
    return out;
}

std::optional<std::string> email_audit_target(std::string_view host) {
    std::string text = utf8::to_lossy(utf8::trim(host));
    std::string cleaned;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < 253; ++chars) {
        const std::size_t start = i;
        const char32_t c = utf8::next_scalar(text, i);
        if (is_control(c))
            cleaned += ' ';
        else
            cleaned.append(text, start, i - start);
    }
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

}  // namespace klv::alert_delivery
