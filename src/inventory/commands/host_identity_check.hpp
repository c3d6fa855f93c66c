#pragma once
// The check every SSH launcher makes before it connects: the server and each bastion of its
// route must have a trusted key in the application's store, under the name it is reached by.
// And the record of keys adopted from elsewhere (the organisation's inventory).

#include <cstddef>
#include <expected>
#include <string_view>

#include "models/server.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::host_identity {

// The texts name the place where the keys are reviewed: the server's Host keys on the Servers
// screen, which lists the server and each hop of its route.
inline constexpr std::string_view kUntrustedServerMessage =
    "SSH host identity is not trusted. Verify fingerprint under Host keys on the Servers screen "
    "before connecting.";
// Filled with the bastion's name and its hop number (from 1).
inline constexpr std::string_view kUntrustedBastionFormat =
    "SSH host identity is not trusted for bastion '{}' (hop {} of the route). Select this "
    "server on the Servers screen and verify that hop's fingerprint under Host keys.";
// A machine whose trusted keys it no longer offers.
inline constexpr std::string_view kChangedServerMessage =
    "SSH host identity has changed: the server offers a key other than the one trusted. Review "
    "it under Host keys on the Servers screen before connecting.";
// Filled with the bastion's name and its hop number (from 1).
inline constexpr std::string_view kChangedBastionFormat =
    "SSH host identity has changed for bastion '{}' (hop {} of the route): it offers a key "
    "other than the one trusted. Select this server on the Servers screen and review that hop's "
    "key under Host keys.";

// Nothing, or validation on "host_identity": the hops are checked in route order before the
// server, so the first machine the connection needs is the one named. A store that cannot be
// read is an internal error.
std::expected<void, DomainError> require_trusted_host_identity(const models::Server& server);

// The same for the first `count` hops of the route only.
std::expected<void, DomainError> require_trusted_hops(const models::Server& server,
                                                      std::size_t count);

// The same check against the machines as they answer now, for a launcher that would otherwise
// start ssh only to see it stop at a changed key: each hop and then the server is scanned in
// route order. The first that has no trusted key is refused as untrusted (validation on
// "host_identity", the review follows), unless it cannot be reached: then the refusal is a remote
// error that says why ("Cannot connect to [10.0.0.5]:2222: the name does not resolve", "... does
// not answer (timed out after 5 s)", "... the connection was refused"), since there is no key to
// review. The first whose current keys hold none that the store trusts is refused as changed
// (validation on "host_identity"). A trusted machine that cannot be scanned is left to the
// connection itself, whose own error says more.
std::expected<void, DomainError> require_current_host_identity(const models::Server& server);

}  // namespace klv::commands::host_identity

namespace klv::host_identity {

// Records that `lines` keys of a route target were trusted from `source`: an audit event
// "host_key.trust" with detail "{n} key(s) from {source}" and an INFO log line. It lives with the
// commands because the store lies below the audit log.
void record_adoption(std::string_view route_target, std::size_t lines, std::string_view source);

}  // namespace klv::host_identity
