#pragma once
// URLs as the WHATWG URL standard reads them, for the subset this program sends requests to, read
// through curl's own parser so that what we check is what curl sends. Input that curl and the
// standard may read differently is refused rather than guessed: tabs, line feeds and other
// control characters, backslashes, percent-encoded hosts, numeric hosts other than a dotted quad,
// and authorities that the standard would repair (missing or extra slashes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace klv::url {

struct Url {
    std::string scheme;    // lower case
    std::string username;  // as written
    std::optional<std::string> password;
    std::string host;                     // lower case; IDN as punycode; IPv6 in brackets
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::string path;                     // as written; "/" when the URL has none
    std::optional<std::string> query;     // after "?", kept when empty
    std::optional<std::string> fragment;  // after "#", kept when empty

    // The ASCII serialisation of the origin: scheme "://" host [":" port].
    std::string origin() const;
    // The whole URL in this normal form: scheme and host in lower case, the default port
    // dropped, "/" for an empty path.
    std::string href() const;
};

// The parts of an absolute URL, or none when it is refused.
std::optional<Url> parse(std::string_view text);

// Whether a host (in the form of Url::host) is this computer: "localhost", a dotted quad in
// 127.0.0.0/8 or "[::1]".
bool is_loopback_host(std::string_view host);

// One path segment with every byte outside the unreserved set (letters, digits, "-", ".", "_",
// "~") percent-encoded; a segment of only dots is encoded whole so that it never reads as "." or
// "..".
std::string encode_segment(std::string_view segment);

// One value of an application/x-www-form-urlencoded query: letters, digits, "*", "-", ".", "_"
// kept, a space as "+", every other byte percent-encoded.
std::string form_encode(std::string_view value);

}  // namespace klv::url
