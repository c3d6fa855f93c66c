#pragma once
// The names under which host keys are kept and recorded, and the key forms of known_hosts lines.
//
// A target reached directly (with or without a proxy) keeps its keys under its known_hosts name
// ("host" for port 22, "[host]:port" otherwise). A target reached through bastions keeps them
// under a route name, which every ssh that connects to it passes as HostKeyAlias: two machines
// with the same private address behind different bastions are different machines.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klv::host_identity {

// One address on the way to a target: a bastion's host and port.
struct Endpoint {
    std::string_view host;
    std::uint16_t port = 0;
};

// The host field of known_hosts lines: the host for port 22, else "[host]:port". The host keeps
// its letter case (OpenSSH compares names without it).
std::string known_hosts_target(std::string_view host, std::uint16_t port);

// The name under which trust and removals of an address are recorded: ASCII letters lower-cased,
// ":", the port; a host holding ":" (IPv6) in square brackets ("web01.example:22",
// "[fd00::7]:2222").
std::string route_target(std::string_view host, std::uint16_t port);

// The (host, port) of a route target; nothing when the text is not one.
std::optional<std::pair<std::string, std::uint16_t>> parse_route_target(std::string_view target);

// "klv-route-" + the first 32 lower-case hex digits of SHA-256 over the route targets of the
// hops and then of the target, joined by ">".
std::string route_name(std::span<const Endpoint> hops, std::string_view host, std::uint16_t port);

// known_hosts_target when there is no hop, else the route name.
std::string reached_name(std::string_view host, std::uint16_t port, std::span<const Endpoint> hops);

// The same for the bastion hops of a server's route (anything whose elements hold a `server`
// with `host` and `port`, as models::RouteHop does), first hop first.
template <class Hops>
requires requires(const Hops& h) {
    h.begin()->server.host;
}
std::string reached_name(std::string_view host, std::uint16_t port, const Hops& hops) {
    std::vector<Endpoint> endpoints;
    for (const auto& hop : hops)
        endpoints.push_back({hop.server.host, hop.server.port});
    return reached_name(host, port, std::span<const Endpoint>(endpoints));
}

// The SSH key types the application accepts, for host keys and for user keys alike.
inline constexpr std::array<std::string_view, 7> kAcceptedKeyTypes = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "ssh-rsa",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com"};
inline bool is_accepted_key_type(std::string_view type) {
    for (auto accepted : kAcceptedKeyTypes)
        if (accepted == type) return true;
    return false;
}

// Standard base64 (padding required); nothing when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

// The key type written at the start of a decoded key blob; nothing when the blob is too short.
std::optional<std::string> blob_key_type(std::string_view blob);

// The "SHA256:" fingerprint that `ssh-keygen -lf` prints for a base64 key: SHA-256 of the decoded
// blob in base64 without padding. Nothing when the key does not decode.
std::optional<std::string> fingerprint(std::string_view base64_key);

}  // namespace klv::host_identity
