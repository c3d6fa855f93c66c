#pragma once
// Certificate checks of one TLS service: the probe (a handshake that accepts any certificate and
// reads the negotiated version, the end of validity and two timings), the check from this
// computer (the probe, then a verifying request against the public roots built into the
// executable) and the script of a check from a server with its reader. Every problem of the
// checked service becomes a failed or invalid TlsResult, never an error of the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/http/check_client.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"
#include "network/tools.hpp"
#include "operations/marker_sections.hpp"
#include "os/process_group.hpp"

namespace klv::network_tools {

enum class TlsState { valid, invalid, failed };

std::string_view state_text(TlsState state);
std::optional<TlsState> state_from(std::string_view text);

struct TlsResult {
    TlsState state = TlsState::failed;
    std::optional<std::int64_t> expires_at_ms;
    std::optional<std::string> detail;

    static TlsResult failed(std::string detail) {
        return {TlsState::failed, std::nullopt, std::move(detail)};
    }
    bool operator==(const TlsResult&) const = default;
};

struct TlsProbe {
    std::optional<std::int64_t> not_after_ms;
    std::optional<std::string> protocol;  // "TLSv1.2" or "TLSv1.3"
    commands::network::SocketAddress address;
    std::uint64_t connect_ms = 0;  // from the start, name resolution included
    std::uint64_t tls_ms = 0;      // the handshake alone
};

struct DerElement {
    unsigned char tag = 0;
    std::span<const unsigned char> content;
    std::span<const unsigned char> rest;
};

// The DER element at the start of `bytes` (definite length of at most four length bytes, its
// content inside the bytes), or nothing.
std::optional<DerElement> der_next(std::span<const unsigned char> bytes);

// The notAfter of a DER certificate in milliseconds since the Unix epoch: UTCTime years below 50
// in this century, GeneralizedTime as written, exactly YYYYMMDDHHMMSSZ; nothing otherwise.
std::optional<std::int64_t> not_after_ms(std::span<const unsigned char> der);

// The date OpenSSL and curl print ("Mar  5 07:08:09 2027 GMT", blanks folded) or an RFC 2822
// date with its offset, in milliseconds since the Unix epoch.
std::optional<std::int64_t> curl_date(std::string_view text);

// A name that may be sent as SNI: letters, digits, "-" and "_" in labels of 1 to 63, at most 253
// bytes, not all-numeric at the end.
bool is_dns_name(std::string_view name);
bool is_ip_literal(std::string_view text);

// The check of host:port from a server, verifying `name` (an IP literal or a DNS name).
std::string tls_script(const service_inventory::Markers& markers, std::string_view host,
                       std::uint16_t port, std::string_view name);

// The reading of that script's run.
TlsResult parse_tls(const models::CommandOutput& run, const service_inventory::Markers& markers);

// The connect and whole-request limits of the requests that checks make (5 and 12 s).
struct HttpLimits {
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds total{12'000};
};
HttpLimits http_limits();

}  // namespace klv::network_tools

namespace klv::commands::network {

// The probe of host:port with `server_name` as SNI (none for an IP literal). Blocks: the connect
// within the checks' connect limit, the whole handshake within their whole-request limit from its
// start, however slowly the peer sends; polls `cancel` every 100 ms. The error is the text to
// show.
std::expected<network_tools::TlsProbe, std::string> tls_probe(
    std::string_view host, std::uint16_t port, std::string_view server_name,
    const child_cancel::Flag& cancel = nullptr);

// The check from this computer: the probe, then one verifying request to the probed address.
network_tools::TlsResult tls_certificate_local(std::string_view host, std::string_view name,
                                               std::uint16_t port,
                                               const child_cancel::Flag& cancel = nullptr);

// Messages joined with ": ", a message that the text so far already ends with left out.
std::string error_chain(const std::vector<std::string>& messages);
std::string error_chain(const http::CheckFailure& failure);
bool is_certificate_error(const http::CheckFailure& failure);

// "Kelvantrim/<version>".
std::string user_agent();

namespace testing {
// Shorter waits for the requests of checks; the texts stay the same.
void set_http_limits(std::chrono::milliseconds connect, std::chrono::milliseconds total);
}  // namespace testing

}  // namespace klv::commands::network

template <>
struct klv::records::Enum<klv::network_tools::TlsState> {
    using S = klv::network_tools::TlsState;
    static constexpr std::string_view name = "TlsState";
    static constexpr std::array values = {std::pair{S::valid, std::string_view("valid")},
                                          std::pair{S::invalid, std::string_view("invalid")},
                                          std::pair{S::failed, std::string_view("failed")}};
};

template <>
struct klv::records::Schema<klv::network_tools::TlsResult> {
    using R = klv::network_tools::TlsResult;
    static constexpr std::string_view name = "TlsResult";
    static constexpr auto fields =
        std::tuple{field("state", &R::state), field("expiresAtMs", &R::expires_at_ms),
                   field("detail", &R::detail)};
};
