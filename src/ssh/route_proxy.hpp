#pragma once
// The ProxyCommand texts of a connection: through the server's proxy when it has no bastion
// route, or the chain of bastion hops, each an ssh that runs hop i with its own strict options
// and forwards ("-W") to the next machine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ssh/ssh_args.hpp"

namespace klv::route {

// The shell text of the ssh that runs hop `index` of `route` and forwards to next_host:next_port,
// with every "%" doubled once for the ssh that runs it as its ProxyCommand. The hop carries its
// own strict options (its HostKeyAlias when it is not the first), keep-alive, algorithms and
// sign-in options, and reaches the hops before it through their chain. The first hop is reached
// through `entry_proxy` (the proxy of the connection's server) when given, else through its own
// proxy. With `interactive` the hop's ssh may prompt on the terminal; otherwise it gets the batch
// option of its sign-in.
Result<std::string> hop_command(const ssh_manager::Route& route, std::size_t index,
                                std::string_view next_host, std::uint16_t next_port,
                                bool interactive,
                                const std::optional<models::SshProxy>& entry_proxy = std::nullopt);

// The ProxyCommand value of a connection to the server: the last hop's command forwarding to the
// server, or with a proxy and no route the proxy relay's command line; nothing for a direct
// connection.
Result<std::optional<std::string>> connection_proxy_command(const models::Server& server,
                                                            const ssh_manager::Route& route,
                                                            bool interactive = false);

}  // namespace klv::route
