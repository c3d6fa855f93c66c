#include "operations/alerts/delivery/webhooks.hpp"

#include <cctype>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/http/http.hpp"
#include "base/markup.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "store/keyring/keyring.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::alert_delivery {

namespace {

using nlohmann::json;
using operations::alerts::OperatorAlert;

json number_or_null(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}
// The chat text: the title in bold, then one bullet per line.
std::string chat_text(std::string_view bold, std::string_view title_text,
                      const std::vector<std::string>& lines, bool escape) {
    std::string text;
    text += bold;
    text += escape ? markup::escape(title_text) : std::string(title_text);
    text += bold;
    text += '\n';
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += "\u2022 ";
        text += escape ? markup::escape(lines[i]) : lines[i];
    }
    return text;
}

// The first `count` characters of valid text.
std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        const std::size_t length = utf8::sequence_length(text, i);
        i += length ? length : 1;
    }
    return std::string(text.substr(0, i));
}

void append_value(std::string& out, const json& value) {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A JSON string as json's own writer makes it; text that is not UTF-8 has its faults replaced
// first.
void append_string(std::string& out, std::string_view text) {
    out += json(utf8::is_valid(text) ? std::string(text) : utf8::to_lossy(text)).dump();
}

void append_optional(std::string& out, const std::optional<std::string>& v) {
    if (v)
        append_string(out, *v);
    else
        out += "null";
}

void append_number(std::string& out, double v) {
    append_value(out, number_or_null(v));
}

// One alert's record with its keys in byte order; the message masked.
void append_record(std::string& out, const OperatorAlert& a) {
    out += "{\"acknowledged_at\":";
    append_optional(out, a.acknowledged_at);
    out += fmt::format(",\"count\":{},\"fired_at\":", a.count);
    append_string(out, a.fired_at);
    out += ",\"group_id\":";
    append_optional(out, a.group_id);
    out += ",\"id\":";
    append_string(out, a.id);
    out += ",\"last_seen_at\":";
    append_optional(out, a.last_seen_at);
    out += ",\"maintenance_window_id\":";
    append_optional(out, a.maintenance_window_id);
    out += ",\"message\":";
    append_string(out, redaction::redact_now(a.message));
    out += ",\"metric\":";
    append_string(out, a.metric);
    out += ",\"rule_id\":";
    append_string(out, a.rule_id);
    out += ",\"server_id\":";
    append_string(out, a.server_id);
    out += ",\"threshold\":";
    append_number(out, a.threshold);
    out += ",\"value\":";
    append_number(out, a.value);
    out += '}';
}

// The generic document, written straight into its text: it carries every alert of the batch, so
// no tree of the whole document is built. Keys in byte order, as json's own objects write them.
std::string generic_document(std::string_view source, std::span<const OperatorAlert> alerts) {
    redaction::wait_for_preload();
    std::size_t estimate = 128 + source.size();
    for (const auto& a : alerts)
        estimate += 320 + a.id.size() + a.rule_id.size() + a.server_id.size() + a.metric.size() +
                    a.message.size() + a.fired_at.size();
    std::string out;
    out.reserve(estimate);
    out += "{\"alerts\":[";
    bool first = true;
    for (const auto& a : alerts) {
        if (!first) out += ',';
        first = false;
        append_record(out, a);
    }
    out += "],\"event\":\"kelvantrim.operator_alert\",\"server_name\":";
    append_string(out, redaction::redact_now(source));
    out += '}';
    return out;
}

json document(AlertChannel channel, std::string_view source,
              std::span<const OperatorAlert> alerts) {
    const std::string t = title(source);
    const std::vector<std::string> lines = alert_lines(alerts);
    switch (channel) {
        case AlertChannel::slack:
            return json{{"text", chat_text("*", t, lines, true)}};
        case AlertChannel::teams: {
            json body = json::array();
            body.push_back(json{{"size", "Medium"},
                                {"text", t},
                                {"type", "TextBlock"},
                                {"weight", "Bolder"},
                                {"wrap", true}});
            for (const auto& line : lines)
                body.push_back(json{{"text", line}, {"type", "TextBlock"}, {"wrap", true}});
            json card{{"$schema", kCardSchema},
                      {"body", std::move(body)},
                      {"type", "AdaptiveCard"},
                      {"version", "1.2"}};
            json attachment{{"content", std::move(card)},
                            {"contentType", "application/vnd.microsoft.card.adaptive"},
                            {"contentUrl", nullptr}};
            return json{{"attachments", json::array({std::move(attachment)})}, {"type", "message"}};
        }
        case AlertChannel::discord:
            return json{{"allowed_mentions", json{{"parse", json::array()}}},
                        {"content", first_scalars(chat_text("**", t, lines, false), 2000)}};
        default:
            return json::object();
    }
}

// Keeps the status and stops at the head: the body of a webhook's answer is never read.
class StatusOnly final : public http::Receiver {
  public:
    bool head(const http::Head& head) override {
        status = head.status;
        return false;
    }
    bool chunk(std::string_view) override { return false; }
    int status = 0;
};

void remove_all(std::string& text, std::string_view what) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.replace(at, what.size(), "");
}

// Replaces each occurrence of a host name that stands as a name of its own (not inside a longer
// name or number), so that a short host never cuts into other words.
void replace_host(std::string& text, std::string_view host, std::string_view with) {
    if (host.empty()) return;
    auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '_';
    };
    for (auto at = text.find(host); at != std::string::npos;) {
        const auto end = at + host.size();
        if ((at == 0 || !name_char(text[at - 1])) &&
            (end == text.size() || !name_char(text[end]))) {
            text.replace(at, host.size(), with);
            at = text.find(host, at + with.size());
        } else {
            at = text.find(host, at + 1);
        }
    }
}

}  // namespace

std::expected<std::string_view, DomainError> hook_ref(AlertChannel channel) {
    switch (channel) {
        case AlertChannel::webhook:
            return "operator::alert-webhook-url";
        case AlertChannel::slack:
            return "operator::alert-slack-url";
        case AlertChannel::teams:
            return "operator::alert-teams-url";
        case AlertChannel::discord:
            return "operator::alert-discord-url";
        default:
            return std::unexpected(DomainError::validation("channel", kNoWebhook));
    }
}

std::expected<WebhookUrl, std::string> validate_webhook_url(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty() || trimmed.size() > kMaxWebhookUrlBytes)
        return std::unexpected(std::string(kUrlEmptyOrLong));
    auto parsed = url::parse(trimmed);
    if (!parsed) return std::unexpected(std::string(kUrlInvalid));
    if (parsed->scheme != "https" || parsed->host.empty() || !parsed->username.empty() ||
        parsed->password || parsed->fragment)
        return std::unexpected(std::string(kUrlRules));
    std::string serialised = parsed->href();
    return WebhookUrl{std::move(*parsed), std::move(serialised)};
}

Result<std::optional<WebhookUrl>> hook_url(AlertChannel channel) {
    auto ref = hook_ref(channel);
    if (!ref) return std::nullopt;
    auto stored = KLV_TRY(vault::platform::get_secret(*ref));
    if (!stored) return std::nullopt;
    auto checked = validate_webhook_url(*stored);
    if (!checked) return std::unexpected(Error(checked.error()));
    return std::optional<WebhookUrl>(std::move(*checked));
}

std::string webhook_payload(AlertChannel channel, std::string_view source,
                            std::span<const OperatorAlert> alerts) {
    if (channel == AlertChannel::webhook) return generic_document(source, alerts);
    return document(channel, source, alerts).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<void, std::string> post_webhook(AlertChannel channel, const WebhookUrl& url,
                                              std::string_view source,
                                              std::span<const OperatorAlert> alerts) {
    auto failed = [&](std::string detail) {
        remove_all(detail, url.href);
        if (url.parts.path.size() > 1) remove_all(detail, url.parts.path);
        // The whole address is the channel's secret, its host too ("Could not resolve host: …").
        std::string_view host = url.parts.host;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            replace_host(detail, host.substr(1, host.size() - 2), "the webhook host");
        replace_host(detail, host, "the webhook host");
        return std::unexpected(
            redaction::redact(fmt::format("{} delivery failed: {}", label(channel), detail)));
    };
    http::Options options;
    options.connect_timeout = std::chrono::seconds(4);
    options.total_timeout = std::chrono::seconds(8);
    auto client = http::Client::make(std::move(options));
    if (!client) return failed(client.error().message());
    http::Request request;
    request.method = "POST";
    request.url = url.href;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = webhook_payload(channel, source, alerts);
    StatusOnly receiver;
    auto sent = client->send(request, receiver);
    if (!sent && sent.error().kind != http::FailureKind::Stopped)
        return failed(sent.error().detail);
    if (receiver.status >= 200 && receiver.status <= 299) return {};
    if (receiver.status == 0) return failed(sent ? "no reply" : sent.error().detail);
    return std::unexpected(
        fmt::format("{} delivery returned HTTP {}", label(channel), receiver.status));
}

}  // namespace klv::alert_delivery
