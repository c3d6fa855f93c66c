#pragma once
// The builders' shared parts, for the bastion chain: a profile is read with options and an entry
// proxy given apart from it, so that a hop's command is built without copying profiles.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/server.hpp"

namespace klv::ssh_manager::detail {

using Hops = std::span<const models::RouteHop>;

// base_opts_for of `server` read with `options`, reached through `before`; the first connection
// of the chain goes through `entry_proxy` when there is one.
Result<std::vector<std::string>> base_opts(const models::Server& server,
                                           const models::SshOptions& options, Hops before,
                                           const std::optional<models::SshProxy>& entry_proxy,
                                           bool interactive);
// push_key_args of `server` read with `options`.
Status push_key_args(const models::Server& server, const models::SshOptions& options,
                     std::vector<std::string>& args);

}  // namespace klv::ssh_manager::detail

namespace klv::route::detail {

// hop_command of the last of `hops`, the ones before it being its route.
Result<std::string> hop_command(ssh_manager::detail::Hops hops, std::string_view next_host,
                                std::uint16_t next_port, bool interactive,
                                const std::optional<models::SshProxy>& entry_proxy);

// The relay's command line for a first connection through `proxy`.
Result<std::string> proxy_command(const models::SshProxy& proxy, std::string_view host,
                                  std::uint16_t port);

}  // namespace klv::route::detail
