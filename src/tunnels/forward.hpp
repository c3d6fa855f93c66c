#pragma once
// Module klv_tunnels (src/tunnels/): the tunnel test's plan and records (`check.hpp`); the stored
// proxy passwords (`proxy_tunnel::stored_proxy`, `secret_refs`, `forget_if_unused`), which take the
// shared database; the pure forward functions (`forward.hpp`) and the restart back-off
// (`retries.hpp`).

#include <sys/types.h>
// The pure side of a saved port forward: the field checks of a tunnel definition, the host rules
// of both ends (the listening side stays on loopback), the exact -L/-R/-D argument ssh is given,
// and the connect test that tells whether a local listener accepts connections. Nothing here
// starts a process or touches the store.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/tunnel.hpp"

namespace klv::tunnel_manager {

// A definition that cannot be started: the JSON field it concerns and the text for the user.
struct TunnelValidationError {
    std::string_view field;  // "id", "server_id", "local_port", "local_host", "remote_host",
                             // "remote_port" or "type"
    std::string message;

    static TunnelValidationError make(std::string_view field, std::string message) {
        return {field, std::move(message)};
    }
    // The display form: the message alone.
    const std::string& display() const { return message; }
    // "TunnelValidationError { field: ..., message: ... }".
    std::string debug() const;
    Error to_error() const { return Error(message); }
    bool operator==(const TunnelValidationError&) const = default;
};

// The checks in order; the first that fails is the answer.
std::expected<void, TunnelValidationError> validate_tunnel(const models::Tunnel& tunnel);

// A host as a forward may name it: trimmed, no white space, controls, "/" or "@"; "[...]" must
// hold an IPv6 address; a text with ":" must be an IPv6 address. Brackets are removed, nothing
// else is rewritten. Nothing when it is not acceptable.
std::optional<std::string> normalize_forward_host(std::string_view host);

// The listening host: "127.0.0.1" when absent or blank; localhost (any case), 127.x.y.z or ::1.
std::expected<std::string, TunnelValidationError> loopback_bind_host(
    const std::optional<std::string>& local_host);

// A host with ":" in square brackets, anything else as it is.
std::string forward_spec_host(std::string_view host);

// ("-L" | "-R" | "-D", specification) of a checked tunnel.
std::expected<std::pair<std::string, std::string>, std::string> forward_args(
    const models::Tunnel& tunnel);

// The listening address as messages name it: `local_host` trimmed, or "127.0.0.1".
std::string local_bind_label(const models::Tunnel& tunnel);

// The host a readiness probe connects to: wildcard listeners are probed on loopback.
std::string tunnel_probe_host(const std::optional<std::string>& local_host);

// One resolved socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};
// The TCP addresses of host:port in resolver order; empty when it does not resolve.
std::vector<SocketAddress> resolve_tcp(const std::string& host, std::uint16_t port);

inline constexpr std::chrono::milliseconds kProbeConnectLimit{100};
// Whether a TCP connection to the address succeeds within `limit` (closed at once).
bool local_listener_ready(const SocketAddress& address,
                          std::chrono::milliseconds limit = kProbeConnectLimit);

// Whose the TCP listeners on a port are, read from /proc: held open by process `pid` or one of
// the processes it started, only by others, or not to be told (no listener on it can be seen, as
// where /proc/net is not this network's). A listener on a forward's port counts as the forward
// only when it is ssh's own.
enum class ListenerOwner { held, others, unknown };
ListenerOwner listener_owner(pid_t pid, std::uint16_t port);

}  // namespace klv::tunnel_manager
