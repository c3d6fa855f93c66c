#pragma once
// The other side of the relay: the ProxyCommand text that makes `ssh` run this executable in its
// relay role, and the proxy's part of a connection's audit detail.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/ssh_proxy.hpp"

namespace klv::proxy_tunnel {

using models::ProxyKind;
using models::SshProxy;

// "<exe> --proxy-connect <kind> <proxy host> <proxy port> <target host> <target port> [user]",
// each word with "%" doubled (ssh expands % tokens in ProxyCommand) and single-quoted for the
// shell. The error is the message. `exe` overrides the running executable's path (for tests).
std::expected<std::string, std::string> command_line(const SshProxy& proxy,
                                                     std::string_view target_host,
                                                     std::uint16_t target_port,
                                                     std::optional<std::string> exe = std::nullopt);

// The base text, followed by " via <proxy description>" when there is a proxy.
std::string audit_detail(std::string_view base, const std::optional<SshProxy>& proxy);

}  // namespace klv::proxy_tunnel
