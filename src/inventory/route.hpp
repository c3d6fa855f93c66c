#pragma once
// A server's bastion route: the saved servers through which its SSH connection jumps, first hop
// first. It is kept as rows of server_route_hops by position; older files may instead hold one
// legacy jump host in jump_hosts.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/server.hpp"
#include "store/rows/query.hpp"

namespace klv::route {

// The saved hops of the server by position, else its legacy jump host as a one-hop route, else
// an empty route; checked with validate_route. Fails when a hop's server no longer exists or the
// route does not validate.
Result<std::vector<models::RouteHop>> load(database::Connection& c, const models::Server& server);

// A hop's own profile must be a usable SSH target; the message begins "bastion '<name>'".
Status validate_hop(const models::Server& hop, std::size_t position);

// Every hop valid, none of them the server itself, none twice.
Status validate_route(const models::Server& server, const std::vector<models::RouteHop>& hops);

}  // namespace klv::route
