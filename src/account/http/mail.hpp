#pragma once
// Mail addresses as RFC 5322 writes them, for the addresses an operator types: a bare address
// (addr-spec) and a mailbox (an address, optionally after a display name with the address in
// angle brackets). Addresses are ASCII; display names may hold UTF-8. Lists, groups, comments and
// the obsolete forms other than a "." in a display name are refused, not guessed at.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace klv::smtp {

struct Mailbox {
    std::string display_name;  // unquoted; empty when there is none
    std::string address;       // canonical addr-spec
    bool operator==(const Mailbox&) const = default;
};

// A bare address ("local@domain"), surrounding white space allowed, in canonical form: a local
// part quoted only where it must be.
std::expected<std::string, std::string> parse_address(std::string_view text);
// One mailbox.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);
// The bare address, or the display name (quoted where mailbox syntax needs it) and the address
// in angle brackets.
std::string canonical(const Mailbox& mailbox);

// Whether a text names a server that TLS can verify: an IPv4 or IPv6 address, or a DNS name of
// letter, digit, "-" and "_" labels (1 to 63 bytes, not starting or ending with "-"), at most 253
// bytes, not only digits and dots. Non-ASCII names are refused (they are typed as punycode).
bool is_valid_host(std::string_view host);

}  // namespace klv::smtp
