#pragma once
// The connection-target check that every launcher applies before a host or user name reaches a
// command line.
//
// Module klv_host_identity (src/inventory/host_identity/): `host_identity::validate_target` (the
// connection-target check every launcher applies), the application's own known_hosts file (`init`,
// `known_hosts_path`) and the copy from the legacy folder (`migrate_legacy_known_hosts`); the
// accepted key types (`kAcceptedKeyTypes`, `is_accepted_key_type`), the names keys are kept under
// (`known_hosts_target`, `route_target`, the route name, `reached_name`) and fingerprints; the
// store (`KnownHostsStore` behind `store()`, the checked open of every read and write,
// `known_hosts_mutation_lock`, the removed-keys file `known_hosts.removed`, `trusted_lines`,
// `trusted_host_lines`, `shareable_host_keys`, `adoptable_lines`, `append_trusted`, `is_removed`,
// `removed_names`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace klv::host_identity {

inline constexpr std::string_view kInvalidHostMessage =
    "invalid SSH host name; use a DNS name, IPv4 address, or raw IPv6 address";
inline constexpr std::string_view kInvalidPortMessage = "invalid SSH port";
inline constexpr std::string_view kInvalidUserMessage =
    "invalid SSH user name; it must not be empty, begin with -, or hold spaces or control "
    "characters";

// Nothing, or the error text: the host must be non-empty, equal to itself trimmed, not begin with
// "-" (ssh would read it as an option) and hold only ASCII letters, digits and % - . : _; then a
// port of 0 is refused.
std::optional<std::string> validate_target(std::string_view host, std::uint16_t port);
// The same, and then the login user name: a name beginning with "-" would also be read as an
// option, so it is refused, as are empty names and names with white space or control characters.
std::optional<std::string> validate_target(std::string_view host, std::uint16_t port,
                                           std::string_view user);

}  // namespace klv::host_identity
