#include "sync/client/sync_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>

#include "account/http/url.hpp"
#include "audit_log/head/head.hpp"
#include "base/app_info.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace klv {

namespace {

using Kind = SyncError::Kind;

struct ErrorWire {
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::uint64_t> current_revision;
    std::optional<std::uint64_t> current_key_version;
    std::optional<std::uint32_t> current_key_epoch;
    bool operator==(const ErrorWire&) const = default;
};

struct ErrorEnvelope {
    ErrorWire error;
    bool operator==(const ErrorEnvelope&) const = default;
};

}  // namespace

}  // namespace klv

template <>
struct klv::records::Schema<klv::ErrorWire> {
    using R = klv::ErrorWire;
    static constexpr std::string_view name = "ErrorWire";
    static constexpr auto fields =
        std::tuple{field("code", &R::code), field("message", &R::message),
                   field("current_revision", &R::current_revision),
                   field("current_key_version", &R::current_key_version),
                   field("current_key_epoch", &R::current_key_epoch)};
};

template <>
struct klv::records::Schema<klv::ErrorEnvelope> {
    using R = klv::ErrorEnvelope;
    static constexpr std::string_view name = "ErrorEnvelope";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("error", &R::error, kRequired)};
};

namespace klv {

std::string SyncError::text() const {
    switch (kind) {
        case Kind::SignedOut:
            return "Sign in to Kelvantrim again to sync.";
        case Kind::NotFound:
            return "not found";
        case Kind::Conflict:
            return fmt::format("the sync service reported a conflict ({})", code);
        case Kind::Busy:
            return "The sync service is busy; retrying later.";
        case Kind::VaultFull:
            return "The sync vault is full: delete items to make room.";
        case Kind::Unavailable:
            return fmt::format("The sync service is unavailable (HTTP {}).", status);
        case Kind::Offline:
            return "Offline: the sync service could not be reached.";
        case Kind::Slow:
            return "The sync service answered too slowly; retrying later.";
        case Kind::Refused:
            return fmt::format("The sync service refused the request: {}", message);
        case Kind::Unexpected:
            return fmt::format("The sync service sent an unexpected response: {}", message);
    }
    return {};
}

std::string OrgError::text() const {
    if (kind == Kind::Sync) return sync.text();
    return fmt::format("the account service refused the request ({}, HTTP {})", code, status);
}

}  // namespace klv

namespace klv::sync_capabilities {

namespace {
bool is_header_value(std::string_view v) {
    if (v.empty() || v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t')
        return false;
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}
}  // namespace

http::Headers default_headers() {
    http::Headers headers{{std::string(kCapabilitiesHeader), std::string(kCapabilities)}};
    if (auto head = audit_log::chain::published_head(); head && is_header_value(*head))
        headers.emplace_back(std::string(kAuditHeadHeader), std::move(*head));
    return headers;
}

}  // namespace klv::sync_capabilities

namespace klv::sync_client {

std::expected<std::vector<std::uint8_t>, SyncError> decode(std::string_view text) {
    auto bytes = base64::decode(text, true);
    if (!bytes) return std::unexpected(SyncError::unexpected("a binary field is not valid base64"));
    return std::move(*bytes);
}

std::string encode(std::span<const std::uint8_t> bytes) {
    return base64::encode(bytes.data(), bytes.size(), true);
}

std::optional<std::uint64_t> retry_after_value(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
    // Only ASCII is left, so Unicode white space here is the ASCII kind.
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = value.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    value = value.substr(first, value.find_last_not_of(kSpace) - first + 1);
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::min<std::uint64_t>(seconds, 3600);
}

std::optional<std::uint64_t> retry_after(const http::Head& head) {
    auto value = head.header("retry-after");
    if (!value) return std::nullopt;
    return retry_after_value(*value);
}

SyncError error_for(std::uint16_t status, std::optional<std::uint64_t> delay,
                    std::string_view text) {
    std::optional<ErrorWire> wire;
    if (auto envelope = records::read<ErrorEnvelope>(text)) wire = std::move(envelope->error);
    const std::string code = wire && wire->code ? *wire->code : "";
    if (status == 401) return SyncError::of(Kind::SignedOut);
    if (status == 404) return SyncError::of(Kind::NotFound);
    if (status == 409)
        return SyncError{.kind = Kind::Conflict,
                         .current_revision = wire ? wire->current_revision : std::nullopt,
                         .current_key_version = wire ? wire->current_key_version : std::nullopt,
                         .code = code,
                         .current_key_epoch = wire ? wire->current_key_epoch : std::nullopt};
    if (status == 413 && code == "quota_exceeded") return SyncError::of(Kind::VaultFull);
    if (status == 429) return SyncError{.kind = Kind::Busy, .retry_after = delay};
    if (status >= 500 && status <= 599)
        return SyncError{.kind = Kind::Unavailable, .retry_after = delay, .status = status};
    std::string message = fmt::format("HTTP {}", status);
    if (wire && wire->message && !utf8::is_blank(*wire->message)) {
        const std::string& m = *wire->message;
        std::size_t i = 0;
        for (int n = 0; n < 200 && i < m.size(); ++n)
            utf8::next_scalar(m, i);
        message = m.substr(0, i);
    }
    return SyncError{.kind = Kind::Refused, .message = std::move(message)};
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The segment percent-decoded, or none when an escape is malformed.
std::optional<std::string> percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]);
        const int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace

namespace {
std::atomic<std::int64_t> g_total_timeout_ms{0};  // 0: kTotalTimeout
}  // namespace

namespace testing {
void set_total_timeout(std::optional<std::chrono::milliseconds> limit) {
    g_total_timeout_ms = limit ? std::max<std::int64_t>(1, limit->count()) : 0;
}
}  // namespace testing

bool is_organization_route(std::string_view path) {
    constexpr std::string_view kRoot = "/v1/orgs";
    if (path != kRoot && !path.starts_with("/v1/orgs/")) return false;
    for (unsigned char c : path)
        if (c < 0x21 || c > 0x7e || c == '\\' || c == '#') return false;
    std::string_view rest = path.substr(0, path.find('?')).substr(kRoot.size());
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "/" before the segment
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (segment.empty()) return false;
        auto decoded = percent_decoded(segment);
        if (!decoded || *decoded == "." || *decoded == "..") return false;
        for (unsigned char c : *decoded)
            if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
        if (slash == std::string_view::npos) break;
    }
    return true;
}

}  // namespace klv::sync_client

namespace klv {

Result<SyncClient> SyncClient::make(std::string_view origin, std::string token) {
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    http::Options options;
    options.connect_timeout = std::chrono::seconds(10);
    const auto limit = sync_client::g_total_timeout_ms.load();
    options.total_timeout = limit > 0 ? std::chrono::milliseconds(limit)
                                      : std::chrono::milliseconds(sync_client::kTotalTimeout);
    options.user_agent = fmt::format("Kelvantrim/{}", app_info::kVersion);
    options.default_headers = sync_capabilities::default_headers();
    if (auto parsed = url::parse(origin)) options.origin = parsed->origin();
    options.pooled = true;
    auto client = http::Client::make(std::move(options));
    if (!client) return std::unexpected(client.error().context("failed to build the sync client"));
    return SyncClient(std::string(origin), std::move(token), std::move(*client));
}

std::expected<sync_client::RawReply, SyncError> SyncClient::request_raw(
    std::string_view method, std::string_view path, const std::optional<std::string>& body,
    std::size_t limit) const {
    http::Request r;
    r.method = std::string(method);
    r.url = origin_ + std::string(path);
    if (!url::parse(r.url)) return std::unexpected(SyncError::of(SyncError::Kind::Offline));
    r.bearer = token_;
    r.cancel = cancel_;
    r.headers.emplace_back("Accept", "application/json");
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = *body;
    }
    http::LimitedBody reply(limit);
    auto sent = client_.send(r, reply);
    if (reply.too_large()) return std::unexpected(SyncError::unexpected("response too large"));
    if (!sent)
        return std::unexpected(SyncError::of(sent.error().too_slow ? SyncError::Kind::Slow
                                                                   : SyncError::Kind::Offline));
    if (!utf8::is_valid(reply.body()))
        return std::unexpected(SyncError::unexpected("response is not UTF-8"));
    return sync_client::RawReply{.status = static_cast<std::uint16_t>(reply.reply_head().status),
                                 .retry_after = sync_client::retry_after(reply.reply_head()),
                                 .text = std::move(reply.body())};
}

std::expected<std::string, SyncError> SyncClient::request(std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<std::string>& body,
                                                          std::size_t limit) const {
    auto raw = request_raw(method, path, body, limit);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (raw->status >= 200 && raw->status <= 299) return std::move(raw->text);
    return std::unexpected(sync_client::error_for(raw->status, raw->retry_after, raw->text));
}

std::expected<nlohmann::json, OrgError> SyncClient::org_request(
    std::string_view method, std::string_view path,
    const std::optional<nlohmann::json>& body) const {
    auto sync_error = [](SyncError e) {
        return std::unexpected(OrgError{.kind = OrgError::Kind::Sync, .sync = std::move(e)});
    };
    if (!sync_client::is_organization_route(path))
        return sync_error(SyncError::unexpected("not an organization route"));
    std::optional<std::string> text;
    if (body) text = body->dump();
    auto raw = request_raw(method, path, text, sync_client::kDefaultLimit);
    if (!raw) return sync_error(std::move(raw.error()));
    nlohmann::json value = nullptr;
    if (!utf8::is_blank(raw->text)) {
        value = nlohmann::json::parse(raw->text, nullptr, false);
        if (value.is_discarded()) return sync_error(SyncError::unexpected("malformed response"));
    }
    const auto status = raw->status;
    if (status >= 200 && status <= 299) return value;
    if (status == 401 || status == 429 || (status >= 500 && status <= 599))
        return sync_error(sync_client::error_for(status, raw->retry_after, raw->text));
    std::string code = "request_error";
    if (value.is_object()) {
        auto e = value.find("error");
        if (e != value.end() && e->is_object()) {
            auto c = e->find("code");
            if (c != e->end() && c->is_string()) code = c->get<std::string>();
        }
    }
    return std::unexpected(OrgError{.kind = OrgError::Kind::Service,
                                    .status = status,
                                    .code = std::move(code),
                                    .body = std::move(value)});
}

}  // namespace klv
