#pragma once
// The host checks, the resolver and the TCP probe that every network tool shares, low in the
// module order so that the tunnel test and the health checks call them too. They run on this
// computer only; the tools that start programs or reach servers are in network/commands/.
//
// Module klv_network (src/network/): the network tools' shared pieces, low so that the tunnel test
// and the health checks call them: `commands::network` in `tools.hpp` (`validate_host`,
// `tool_host`, `resolve` with its sorted `SocketAddress` list, `connect_once`, `tcp_probe` with 4 s
// shared over the addresses) and `network_tools` in `network_tools.hpp` (the records `PingResult`,
// `Hop`, `TracerouteResult`, `DnsLookupResult`, `TcpProbeResult`, `PortScanResult`; `tool_text`;
// the argument lists and scripts of ping, traceroute and the server scan; `parse_ping`,
// `number_before`/`number_after`, `parse_traceroute`, `parse_scan`); certificate checks
// (`tls_probe.hpp`) and address checks (`http_check.hpp`); this computer's WireGuard tunnels and
// the local Tailscale status (`vpn.hpp`); low so that the inventory import can call it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "network/network_tools.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::network {

inline constexpr std::string_view kHostMessage =
    "host must be a DNS name or IP address using only hostname/IP characters";
inline constexpr std::string_view kLeadingDashMessage = "host must not start with '-'";
inline constexpr std::string_view kPortMessage = "port must be between 1 and 65535";

// One resolved socket address. Ordered IPv4 before IPv6, then by address, port, flow
// information and scope id.
struct SocketAddress {
    int family = AF_INET;  // AF_INET or AF_INET6
    std::array<unsigned char, 16> ip{};
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    // The address alone in its standard text form ("127.0.0.1", "::1").
    std::string ip_text() const;
    // "127.0.0.1:22", "[::1]:22".
    std::string text() const;
    // The socket address for connect().
    sockaddr_storage to_sockaddr(socklen_t& length) const;

    auto operator<=>(const SocketAddress& other) const {
        const int a = family == AF_INET ? 0 : 1, b = other.family == AF_INET ? 0 : 1;
        if (auto c = a <=> b; c != 0) return c;
        if (auto c = ip <=> other.ip; c != 0) return c;
        if (auto c = port <=> other.port; c != 0) return c;
        if (auto c = flowinfo <=> other.flowinfo; c != 0) return c;
        return scope_id <=> other.scope_id;
    }
    bool operator==(const SocketAddress&) const = default;
};

// The trimmed host, or the character message on "host" (1 to 253 bytes of ASCII letters,
// digits and "%-.:[]_"). Brackets are kept.
std::expected<std::string, DomainError> validate_host(std::string_view host);

// The host as a tool puts it on a command line: validated, not starting with "-", one pair of
// surrounding brackets removed.
std::expected<std::string, DomainError> tool_host(std::string_view host);

// The system resolver's addresses of (host, port) for any family, sorted, duplicates removed;
// never empty.
std::expected<std::vector<SocketAddress>, DomainError> resolve(std::string_view host,
                                                               std::uint16_t port);

// Connects to each resolved address in turn within 4 seconds shared over the addresses; the
// first that accepts makes the host reachable. Only the host check and the resolver are errors.
std::expected<network_tools::TcpProbeResult, DomainError> tcp_probe(std::string_view host,
                                                                    std::uint16_t port);

// A TCP connect to `address` within `timeout`: nothing on success (the socket closed at once),
// else the system's text of the failure.
std::expected<void, std::string> connect_once(const SocketAddress& address, int timeout_ms);

}  // namespace klv::commands::network
