#pragma once
// SshProxy: an HTTP or SOCKS5 proxy in front of one server's SSH connection. The proxy's password
// is never part of the record; it lives in the keyring under secret_ref().

#include <cstdint>
#include <optional>
#include <string>

#include "models/record.hpp"

namespace klv::models {

// `unsupported` stands for any kind this version does not know; it is written back as
// "unsupported" (the spelling it was read from is not kept) and refused by validate().
enum class ProxyKind { socks5, http, unsupported };

struct SshProxy {
    ProxyKind kind = ProxyKind::socks5;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;

    bool operator==(const SshProxy&) const = default;

    std::optional<std::string> validate() const;
    // "socks5 proxy 10.0.0.5:1080", "http proxy [fd00::7]:3128".
    std::string describe() const;
    // "proxy::<kind>://<user>@<host in lower case>:<port>"; absent without a user name.
    std::optional<std::string> secret_ref() const;
};

inline constexpr std::string_view kProxyUnsupportedMessage =
    "this proxy kind is not supported by this version of Kelvantrim; update the app or choose "
    "SOCKS5 or HTTP";
inline constexpr std::string_view kProxyHostMessage =
    "the proxy host must be a DNS name or an IP address";
inline constexpr std::string_view kProxyUserMessage =
    "the proxy user name must be 1 to 255 bytes without spaces, quotes, : or any of & | < > ^ % "
    "! ` \\, and must not start with -";

}  // namespace klv::models

template <>
struct klv::records::Enum<klv::models::ProxyKind> {
    using E = klv::models::ProxyKind;
    static constexpr std::string_view name = "ProxyKind";
    static constexpr std::array values = {
        std::pair{E::socks5, std::string_view("socks5")},
        std::pair{E::http, std::string_view("http")},
        std::pair{E::unsupported, std::string_view("unsupported")}};
    static constexpr E fallback = E::unsupported;
};

template <>
struct klv::records::Schema<klv::models::SshProxy> {
    using R = klv::models::SshProxy;
    static constexpr std::string_view name = "SshProxy";
    static constexpr auto fields = std::tuple{
        field("kind", &R::kind, kRequired), field("host", &R::host, kRequired),
        field("port", &R::port, kRequired), field("username", &R::username, kOmitDefault)};
};
