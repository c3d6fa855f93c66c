#pragma once
// The check of one http or https address: its status, redirect target (never followed), TLS
// version, certificate expiry and trust, and the connect, handshake and first-byte times. From
// this computer through the TLS probe and the check client; from a server through its own curl,
// whose verbose lines the reader picks out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/http/url.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"
#include "operations/marker_sections.hpp"
#include "os/process_group.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::network_tools {

struct HttpCheck {
    std::string url;
    std::optional<std::uint16_t> status;
    std::optional<std::string> location;
    std::optional<std::string> tls_version;
    std::optional<std::int64_t> cert_expires_at_ms;
    std::optional<bool> trusted;
    std::optional<std::uint64_t> connect_ms;
    std::optional<std::uint64_t> tls_ms;
    std::optional<std::uint64_t> first_byte_ms;
    std::optional<std::string> error;

    bool operator==(const HttpCheck&) const = default;
};

inline constexpr std::size_t kUrlLimit = 2048;
inline constexpr std::string_view kCurlMissing =
    "curl is not installed on this server, which an HTTP check from a server needs";

// The trimmed URL checked and parsed, or a validation error on `url`.
std::expected<url::Url, DomainError> check_url(std::string_view text);

// The server script for the normalised URL, `limit` seconds for the whole request.
std::string http_script(const service_inventory::Markers& markers, std::string_view url,
                        int limit = 12);

// The reading of that script's run; a run that did not complete or a server without curl is an
// error text.
std::expected<HttpCheck, std::string> parse_http(const models::CommandOutput& run,
                                                 const service_inventory::Markers& markers,
                                                 std::string_view url);

}  // namespace klv::network_tools

namespace klv::commands::network {

// The check from this computer; every failure goes into `error`. Raising `cancel` ends it soon,
// with the error "the check was stopped".
network_tools::HttpCheck http_check_local(const url::Url& url,
                                          const child_cancel::Flag& cancel = nullptr);

}  // namespace klv::commands::network

template <>
struct klv::records::Schema<klv::network_tools::HttpCheck> {
    using R = klv::network_tools::HttpCheck;
    static constexpr std::string_view name = "HttpCheck";
    static constexpr auto fields = std::tuple{field("url", &R::url),
                                              field("status", &R::status),
                                              field("location", &R::location),
                                              field("tlsVersion", &R::tls_version),
                                              field("certExpiresAtMs", &R::cert_expires_at_ms),
                                              field("trusted", &R::trusted),
                                              field("connectMs", &R::connect_ms),
                                              field("tlsMs", &R::tls_ms),
                                              field("firstByteMs", &R::first_byte_ms),
                                              field("error", &R::error)};
};
