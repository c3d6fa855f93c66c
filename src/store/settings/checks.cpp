#include "store/settings/checks.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace klv {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        char32_t c = klv::utf8::decode_at(text, i, length);
        if (is_control(c)) return true;
        i += length;
    }
    return false;
}

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// ---- external editor ------------------------------------------------------------------------

std::optional<std::string> external_edit::validate_editor_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return "the editor path must be absolute";
    if (path.size() > kMaxPathBytes || has_control_character(path))
        return "the editor path is not valid";
    if (path.size() > 1 && path.starts_with("//"))
        return "the editor must be on this device, not a network share";
    return std::nullopt;
}

// ---- AnyDesk program ------------------------------------------------------------------------

std::optional<anydesk_adapter::CustomPathProblem> anydesk_adapter::custom_path_problem(
    std::string_view path) {
    if (path.empty() || path.front() != '/')
        return CustomPathProblem{kCustomPathNotAbsoluteCode, "the AnyDesk path must be absolute"};
    if (path.size() > kMaxPathBytes || has_control_character(path))
        return CustomPathProblem{kCustomPathInvalidCode, "the AnyDesk path is not valid"};
    if (path.size() > 1 && path.starts_with("//"))
        return CustomPathProblem{kCustomPathNetworkShareCode,
                                 "the AnyDesk path must be on this device, not a network share"};

    const CustomPathProblem not_anydesk{kCustomPathNotAnyDeskCode, kCustomPathNotAnyDesk};
    std::string_view rest = path;
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    std::string_view name = rest.substr(rest.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") return not_anydesk;

    std::string stem = ascii::to_lower(name);
    if (stem.size() >= 4 && (stem.ends_with(".exe") || stem.ends_with(".app")))
        stem.resize(stem.size() - 4);
    if (stem == "anydesk") return std::nullopt;
    constexpr std::string_view kPrefix = "anydesk-";
    if (stem.size() > kPrefix.size() && stem.starts_with(kPrefix)) {
        bool word = true;
        for (char c : std::string_view(stem).substr(kPrefix.size()))
            word = word && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_');
        if (word) return std::nullopt;
    }
    return not_anydesk;
}

std::optional<std::string> anydesk_adapter::validate_custom_path(std::string_view path) {
    if (auto problem = custom_path_problem(path)) return std::string(problem->message);
    return std::nullopt;
}

// ---- AI suggestions -------------------------------------------------------------------------

std::optional<std::string> ai_suggest::validate_model_id(std::string_view model) {
    bool ok = !model.empty() && model.size() <= 100;
    for (char c : model) {
        ok = ok && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == ':' ||
                    c == '/' || c == '-');
    }
    if (ok) return std::nullopt;
    return std::string(kModelRuleMessage);
}

namespace {

// One number of a dotted IPv4 host in the URL standard's forms: decimal, 0x hexadecimal or
// 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (is_ascii_digit(c))
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way
    }
    return value;
}

// Whether the host ends in a number, which makes the URL standard read it as IPv4.
bool ends_in_number(std::string_view host) {
    std::string_view last = host;
    if (!last.empty() && last.back() == '.') last.remove_suffix(1);
    last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last)
        digits = digits && is_ascii_digit(c);
    if (digits) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

// The IPv4 address of a host that ends in a number, or nothing when it is not a valid one.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
         dot = host.find('.', start)) {
        parts.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    parts.push_back(host.substr(start));
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool forbidden_domain_char(char c) {
    static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || kForbidden.find(c) != std::string_view::npos;
}

struct ParsedHost {
    std::string text;
    enum class Kind { Domain, Ipv4, Ipv6 } kind = Kind::Domain;
    std::array<unsigned char, 16> v6{};
    std::uint32_t v4 = 0;
};

std::optional<ParsedHost> parse_host(std::string_view raw) {
    ParsedHost host;
    if (!raw.empty() && raw.front() == '[') {
        if (raw.size() < 2 || raw.back() != ']') return std::nullopt;
        std::string inner(raw.substr(1, raw.size() - 2));
        if (::inet_pton(AF_INET6, inner.c_str(), host.v6.data()) != 1) return std::nullopt;
        host.kind = ParsedHost::Kind::Ipv6;
        host.text = ascii::to_lower(inner);
        return host;
    }
    std::string domain = ascii::to_lower(percent_decode(raw));
    if (domain.empty()) return std::nullopt;
    for (char c : domain)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) return std::nullopt;
        host.kind = ParsedHost::Kind::Ipv4;
        host.v4 = *v4;
        host.text = fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xFF, (*v4 >> 8) & 0xFF,
                                *v4 & 0xFF);
        return host;
    }
    host.text = std::move(domain);
    return host;
}

}  // namespace

std::expected<ai_suggest::LocalEndpoint, std::string> ai_suggest::validate_local_endpoint(
    std::string_view endpoint) {
    const std::string not_an_address =
        "must be an address such as " + settings::default_ai_suggestions_endpoint();
    std::string_view text = trim_ascii(endpoint);

    // scheme ":" ...
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0]))
        return std::unexpected(not_an_address);
    for (char c : text.substr(0, colon)) {
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'))
            return std::unexpected(not_an_address);
    }
    std::string scheme = ascii::to_lower(text.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return std::unexpected("must start with http:// or https://");

    // Special schemes: any slashes, then the authority up to the path, query or fragment.
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    bool credentials = false;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        credentials = !userinfo.empty() && userinfo != ":";
        authority = authority.substr(at + 1);
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(not_an_address);
        host_text = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(not_an_address);
            has_port = true;
            port_text = after.substr(1);
        }
    } else if (auto pc = authority.find(':'); pc != std::string_view::npos) {
        host_text = authority.substr(0, pc);
        port_text = authority.substr(pc + 1);
        has_port = true;
    }
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(not_an_address);

    LocalEndpoint out;
    out.scheme = scheme;
    out.host = host->text;
    if (has_port && !port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c)) return std::unexpected(not_an_address);
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return std::unexpected(not_an_address);
        }
        std::uint16_t default_port = scheme == "http" ? 80 : 443;
        if (port != default_port) out.port = static_cast<std::uint16_t>(port);
    }

    std::size_t query = tail.find('?');
    std::size_t fragment = tail.find('#');
    std::size_t path_end = std::min(query, fragment);
    out.path = std::string(tail.substr(0, path_end));
    if (out.path.empty()) out.path = "/";

    if (credentials || query != std::string_view::npos || fragment != std::string_view::npos)
        return std::unexpected("must not contain a user name, password, query or fragment");

    bool local = false;
    switch (host->kind) {
        case ParsedHost::Kind::Domain:
            local = host->text == "localhost";
            break;
        case ParsedHost::Kind::Ipv4:
            local = (host->v4 >> 24) == 127;
            break;
        case ParsedHost::Kind::Ipv6: {
            static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                     0, 0, 0, 0, 0, 0, 0, 1};
            local = host->v6 == kLoopback;
            break;
        }
    }
    if (!local) return std::unexpected("must be on this computer (localhost, 127.0.0.1 or ::1)");
    return out;
}

std::optional<settings::SettingProblem> ai_suggest::settings_problem(const AppSettings& settings) {
    if (settings.ai_suggestions_history > 20)
        return settings::SettingProblem{"ai_suggestions_history", "must be between 0 and 20"};
    if (settings.ai_suggestions_enabled || !settings.ai_suggestions_model.empty()) {
        if (auto message = validate_model_id(settings.ai_suggestions_model))
            return settings::SettingProblem{"ai_suggestions_model", std::move(*message)};
    }
    if (settings.ai_suggestions_provider == settings::AiSuggestionsProvider::openai_compatible) {
        auto endpoint = validate_local_endpoint(settings.ai_suggestions_endpoint);
        if (!endpoint)
            return settings::SettingProblem{"ai_suggestions_endpoint", std::move(endpoint.error())};
    }
    return std::nullopt;
}

std::expected<void, DomainError> ai_suggest::validate_settings(const AppSettings& settings) {
    if (auto problem = settings_problem(settings))
        return std::unexpected(DomainError::validation(problem->field, problem->message));
    return {};
}

}  // namespace klv
