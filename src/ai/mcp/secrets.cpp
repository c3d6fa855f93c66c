#include "ai/mcp/secrets.hpp"

#include <string.h>

#include <array>
#include <vector>

#include "account/http/http.hpp"
#include "account/http/url.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "store/keyring/keyring.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::mcp_client {

namespace {

void wipe_string(std::string& s) {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    s.clear();
}

void wipe_map(std::map<std::string, std::string>& map) {
    for (auto& [key, value] : map)
        wipe_string(value);
    map.clear();
}

}  // namespace

void McpSecrets::wipe() {
    wipe_map(env);
    wipe_map(headers);
    if (bearer_token) wipe_string(*bearer_token);
    bearer_token.reset();
}

McpSecrets& McpSecrets::operator=(const McpSecrets& other) {
    if (this != &other) {
        wipe();
        env = other.env;
        headers = other.headers;
        bearer_token = other.bearer_token;
    }
    return *this;
}

McpSecrets& McpSecrets::operator=(McpSecrets&& other) noexcept {
    if (this != &other) {
        wipe();
        env = std::move(other.env);
        headers = std::move(other.headers);
        bearer_token = std::move(other.bearer_token);
        other.bearer_token.reset();
    }
    return *this;
}

McpSecrets::~McpSecrets() {
    wipe();
}

std::string keyring_reference(std::string_view id) {
    return "mcp::" + std::string(id);
}

bool is_sensitive_name(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kWords = {
        "TOKEN", "SECRET", "PASSWORD",   "PASSWD", "PASS",
        "KEY",   "AUTH",   "CREDENTIAL", "COOKIE", "SESSION"};
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (auto word : kWords)
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

void register_secrets(const McpSecrets& secrets) {
    std::vector<std::string> values;
    for (const auto& [name, value] : secrets.env)
        if (is_sensitive_name(name)) values.push_back(value);
    for (const auto& [name, value] : secrets.headers)
        values.push_back(value);
    if (secrets.bearer_token) values.push_back(*secrets.bearer_token);
    if (!values.empty()) redaction::register_secrets(values);
    for (auto& v : values)
        wipe_string(v);
}

Outcome<McpSecrets> load_secrets(std::string_view id) {
    auto text = vault::platform::get_secret(keyring_reference(id));
    if (!text) return std::unexpected(internal(text.error()));
    if (!*text) return McpSecrets{};
    auto secrets = records::read<McpSecrets>(std::string_view(**text));
    wipe_string(**text);
    if (!secrets) return std::unexpected(internal("stored MCP credential envelope is invalid"));
    register_secrets(*secrets);
    return std::move(*secrets);
}

Outcome<void> store_secrets(std::string_view id, const McpSecrets& secrets) {
    const auto reference = keyring_reference(id);
    if (secrets.empty()) {
        if (auto gone = vault::platform::delete_secret(reference); !gone)
            return std::unexpected(internal(gone.error()));
        return {};
    }
    register_secrets(secrets);
    std::string text = records::write(secrets);
    auto stored = vault::platform::set_secret(reference, text);
    wipe_string(text);
    if (!stored) return std::unexpected(internal(stored.error()));
    return {};
}

void restore_secrets(std::string_view id, const McpSecrets& secrets) {
    (void)store_secrets(id, secrets);
}

void apply_secret_metadata(McpServerProfile& profile, const McpSecrets& secrets) {
    profile.env_keys.clear();
    for (const auto& [name, value] : secrets.env)
        profile.env_keys.push_back(name);
    profile.header_names.clear();
    for (const auto& [name, value] : secrets.headers)
        profile.header_names.push_back(name);
    profile.has_bearer_token = secrets.bearer_token.has_value();
}

Outcome<void> validate_secret_map(std::string field, const std::map<std::string, std::string>& map,
                                  bool headers) {
    static constexpr std::array<std::string_view, 6> kReserved = {
        "authorization",  "content-type",         "accept",
        "mcp-session-id", "mcp-protocol-version", "last-event-id"};
    if (map.size() > 64)
        return std::unexpected(validation(field, "at most 64 entries are supported"));
    for (const auto& [key, value] : map) {
        if (utf8::trim(key).empty() || key.size() > 256 || value.size() > 16'384)
            return std::unexpected(validation(field, "contains an invalid key or value"));
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return std::unexpected(validation(field, "contains a NUL byte"));
        if (headers) {
            if (!http::is_header_name(key))
                return std::unexpected(validation(field, "invalid HTTP header name: " + key));
            if (!http::is_header_value(value))
                return std::unexpected(validation(field, "invalid HTTP header value for " + key));
            for (auto reserved : kReserved) {
                if (ascii::iequals(key, reserved)) {
                    return std::unexpected(validation(
                        field, key + " is managed by the MCP transport and cannot be overridden"));
                }
            }
        } else {
            bool bad = key.find('=') != std::string::npos;
            for (std::size_t i = 0; !bad && i < key.size(); ++i)
                bad = utf8::white_space_at(key, i) != 0;
            if (bad)
                return std::unexpected(
                    validation(field, "invalid environment variable name: " + key));
        }
    }
    return {};
}

void redact_value(nlohmann::json& value) {
    // Depth-first without recursion: a value read from a server may nest up to the reader's
    // limit, and every string in it is masked in place.
    std::vector<nlohmann::json*> stack{&value};
    while (!stack.empty()) {
        nlohmann::json* v = stack.back();
        stack.pop_back();
        if (v->is_string()) {
            auto& s = v->get_ref<std::string&>();
            auto masked = redaction::redact(s);
            if (masked != s) s = std::move(masked);
        } else if (v->is_array() || v->is_object()) {
            for (auto& child : *v)
                stack.push_back(&child);
        }
    }
}

std::optional<std::string> trim_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = utf8::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Outcome<void> validate_text(std::string field, std::string_view text) {
    if (text.size() > 16'384)
        return std::unexpected(validation(std::move(field), "value is too long"));
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(validation(std::move(field), "value contains a NUL byte"));
    return {};
}

namespace {

constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_alnum(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9');
}

// "scheme:" at the start of the text, as an absolute URL begins.
std::optional<std::string> scheme_of(std::string_view text) {
    if (text.empty() || !is_alpha(text.front())) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return ascii::to_lower(text.substr(0, i));
        if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Outcome<void> validate_endpoint_url(std::string_view text) {
    const auto scheme = scheme_of(text);
    if (!scheme)
        return std::unexpected(validation("url", "MCP endpoint must be a valid HTTP or HTTPS URL"));
    const std::string_view rest = text.substr(scheme->size() + 1);
    if (!rest.starts_with("//"))
        return std::unexpected(validation("url", "MCP endpoint must include a host"));
    if (*scheme != "http" && *scheme != "https")
        return std::unexpected(
            validation("url", "MCP endpoint must use https:// (or http:// for localhost)"));
    auto parsed = url::parse(text);
    if (!parsed)
        return std::unexpected(validation("url", "MCP endpoint must be a valid HTTP or HTTPS URL"));
    if (parsed->host.empty())
        return std::unexpected(validation("url", "MCP endpoint must include a host"));
    if (*scheme == "https") return {};
    if (url::is_loopback_host(parsed->host)) return {};
    return std::unexpected(validation(
        "url", "MCP endpoint must use https:// (http:// is only allowed for localhost)"));
}

std::size_t preload_secrets() {
    auto profiles = read_registry();
    if (!profiles) return 0;
    std::size_t holding = 0;
    for (const auto& p : *profiles) {
        auto secrets = load_secrets(p.id);
        if (secrets && !secrets->empty()) ++holding;
    }
    return holding;
}

}  // namespace klv::mcp_client
