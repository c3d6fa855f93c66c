#pragma once
// The start-up check of stored bastion routes: every server whose saved route (or legacy jump
// host) no longer validates is named with the reason, so the log explains why its connections
// will be refused. Nothing is changed.

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/database.hpp"

namespace klv::route {

struct InvalidRoute {
    std::string server_id;
    std::string reason;
    bool operator==(const InvalidRoute&) const = default;
};

// The servers with a route that does not validate, in server id order. Only servers that have
// hops or a legacy jump host are looked at. Fails only when the database cannot be read.
Result<std::vector<InvalidRoute>> invalid_routes(database::Connection& c);

}  // namespace klv::route
