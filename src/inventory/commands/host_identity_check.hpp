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

inline constexpr std::string_view kUntrustedServerMessage =
    "SSH host identity is not trusted. Verify fingerprint in Diagnostics before connecting.";
// Filled with the bastion's name and its hop number (from 1).
inline constexpr std::string_view kUntrustedBastionFormat =
    "SSH host identity is not trusted for bastion '{}' (hop {} of the route). Open Bastions, "
    "select this server and verify that hop's fingerprint; Diagnostics checks only the server "
    "itself.";

// Nothing, or validation on "host_identity": the hops are checked in route order before the
// server, so the first machine the connection needs is the one named. A store that cannot be
// read is an internal error.
std::expected<void, DomainError> require_trusted_host_identity(const models::Server& server);

// The same for the first `count` hops of the route only.
std::expected<void, DomainError> require_trusted_hops(const models::Server& server,
                                                      std::size_t count);

// The same check against the machines as they answer now, for a launcher that would otherwise
// start ssh only to see it stop at a changed key: after require_trusted_host_identity, each hop
// and then the server is scanned, and the first whose current keys hold none that the store
// trusts under its name is refused with the message above. A machine that cannot be scanned is
// left to the connection itself, whose own error says more.
std::expected<void, DomainError> require_current_host_identity(const models::Server& server);

}  // namespace klv::commands::host_identity

namespace klv::host_identity {

// Records that `lines` keys of a route target were trusted from `source`: an audit event
// "host_key.trust" with detail "{n} key(s) from {source}" and an INFO log line. It lives with the
// commands because the store lies below the audit log.
void record_adoption(std::string_view route_target, std::size_t lines, std::string_view source);

}  // namespace klv::host_identity
