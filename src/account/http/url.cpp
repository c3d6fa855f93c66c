#include "account/http/url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <array>
#include <charconv>

#include "account/http/libraries.hpp"
#include "base/ascii.hpp"

namespace klv::url {

namespace {

// A URL handle of libcurl (loaded by the caller).
struct CurlUrl {
    explicit CurlUrl(const http::libraries::Curl& lib) : lib(lib), handle(lib.url()) {}
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() { lib.url_cleanup(handle); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        if (lib.url_get(handle, which, &text, flags) != CURLUE_OK || text == nullptr)
            return std::nullopt;
        std::string out(text);
        lib.free(text);
        return out;
    }
    const http::libraries::Curl& lib;
    CURLU* handle;
};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The standard reads a host whose last label is a number as an IPv4 address in any of several
// notations (octal, hex, fewer parts); only the plain dotted quad is read the same everywhere.
// Gives false for a numeric host in any other notation.
bool acceptable_numeric_host(std::string_view host) {
    std::string_view last = host;
    std::string_view rest = host;
    if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (auto dot = rest.rfind('.'); dot != std::string_view::npos)
        last = rest.substr(dot + 1);
    else
        last = rest;
    const bool numeric =
        (!last.empty() && all_of(last, is_digit)) ||
        (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         all_of(last.substr(2), is_hex_digit));
    if (!numeric) return true;
    // Exactly four decimal parts, each 0 to 255 without leading zeros, and no trailing dot.
    std::string_view parts = host;
    for (int i = 0; i < 4; ++i) {
        auto dot = parts.find('.');
        std::string_view label = i < 3 ? parts.substr(0, dot) : parts;
        if (i < 3 && dot == std::string_view::npos) return false;
        if (label.empty() || label.size() > 3 || !all_of(label, is_digit)) return false;
        if (label.size() > 1 && label[0] == '0') return false;
        int value = 0;
        std::from_chars(label.data(), label.data() + label.size(), value);
        if (value > 255) return false;
        parts = i < 3 ? parts.substr(dot + 1) : std::string_view{};
    }
    return true;
}

// An IPv6 literal in the standard's serialisation: lower-case hex pieces with the first longest
// run of two or more zero pieces compressed.
std::optional<std::string> ipv6_host(std::string_view bracketed) {
    if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']')
        return std::nullopt;
    std::string inner(bracketed.substr(1, bracketed.size() - 2));
    if (inner.find('%') != std::string::npos) return std::nullopt;  // zone ids
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i)
        pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool has_non_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

// The host as the standard serialises it, or none.
std::optional<std::string> normalized_host(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    if (raw.front() == '[') return ipv6_host(raw);
    if (raw.find('%') != std::string_view::npos) return std::nullopt;
    for (char c : raw) {
        // The standard's forbidden host code points, plus the ones curl reads differently.
        if (std::string_view(" #/:<>?@[\\]^|*\"'`{}").find(c) != std::string_view::npos)
            return std::nullopt;
    }
    std::string host;
    if (has_non_ascii(raw) || ascii::to_lower(std::string(raw)).find("xn--") != std::string::npos) {
        const auto& idn2 = http::libraries::idn2();
        if (!idn2) return std::nullopt;
        char* out = nullptr;
        const std::string input(raw);
        if (idn2->to_ascii_8z(input.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) !=
                IDN2_OK ||
            out == nullptr)
            return std::nullopt;
        host = out;
        idn2->free(out);
    } else {
        host = std::string(raw);
    }
    host = ascii::to_lower(std::move(host));
    if (host.empty() || host == "." || !acceptable_numeric_host(host)) return std::nullopt;
    return host;
}

}  // namespace

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (port) out += fmt::format(":{}", *port);
    return out;
}

std::string Url::href() const {
    std::string out = scheme + "://";
    if (!username.empty() || password) {
        out += username;
        if (password) out += ":" + *password;
        out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view scheme_text = text.substr(0, sep);
    if (!((scheme_text[0] >= 'a' && scheme_text[0] <= 'z') ||
          (scheme_text[0] >= 'A' && scheme_text[0] <= 'Z')))
        return std::nullopt;
    for (char c : scheme_text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    const std::string_view after = text.substr(sep + 3);
    if (after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#')
        return std::nullopt;

    Url u;
    u.scheme = ascii::to_lower(std::string(scheme_text));
    // Query and fragment presence come from the text itself: curl drops an empty "?" or "#".
    const std::string_view before_fragment = text.substr(0, text.find('#'));
    if (auto hash = text.find('#'); hash != std::string_view::npos)
        u.fragment = std::string(text.substr(hash + 1));
    if (auto q = before_fragment.find('?'); q != std::string_view::npos)
        u.query = std::string(before_fragment.substr(q + 1));
    const std::string_view authority = after.substr(0, after.find_first_of("/?#"));

    // Without libcurl nothing can be sent either; the text counts as no URL.
    const auto& curl = http::libraries::curl();
    if (!curl) return std::nullopt;
    CurlUrl cu(*curl);
    if (!cu.handle) return std::nullopt;
    const std::string owned(text);
    if (curl->url_set(cu.handle, CURLUPART_URL, owned.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    auto user = cu.part(CURLUPART_USER);
    auto password = cu.part(CURLUPART_PASSWORD);
    auto host = cu.part(CURLUPART_HOST);
    auto path = cu.part(CURLUPART_PATH);
    if (!host) return std::nullopt;
    // The host curl found must be the one the authority names, after any user information.
    const auto at = authority.rfind('@');
    const std::string_view host_port =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view raw_host = host_port;
    if (!host_port.empty() && host_port.front() == '[') {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        raw_host = host_port.substr(0, close + 1);
        auto ours = ipv6_host(raw_host);
        if (!ours || ipv6_host(*host) != ours) return std::nullopt;
    } else {
        raw_host = host_port.substr(0, host_port.find(':'));
        if (raw_host != *host) return std::nullopt;
    }
    const std::string_view port_text = host_port.substr(raw_host.size());
    if (!port_text.empty()) {
        if (port_text.front() != ':' || port_text.size() < 2 ||
            !all_of(port_text.substr(1), is_digit))
            return std::nullopt;
        unsigned value = 0;
        auto digits = port_text.substr(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
            return std::nullopt;
        if (value != default_port(u.scheme)) u.port = static_cast<std::uint16_t>(value);
    }
    auto normal = normalized_host(raw_host);
    if (!normal) return std::nullopt;
    u.host = std::move(*normal);
    u.username = user.value_or("");
    if (password) u.password = std::move(*password);
    u.path = path.value_or("/");
    if (u.path.empty()) u.path = "/";
    return u;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr v4{};
    const std::string text(host);
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string encode_segment(std::string_view segment) {
    const bool only_dots =
        !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        const bool unreserved =
            std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
        if (unreserved && c < 0x80)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string form_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '*') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace klv::url
