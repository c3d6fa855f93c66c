#pragma once
// Which servers an organisation granted: the organisation and grant recorded on the server row;
// and the hook through which a local edit reaches the organisation's inventory links.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_store {

struct ManagedBy {
    std::optional<std::string> org_id;
    std::string grant_id;
};

// The organisation and grant of a server granted by an organisation, or none for an ordinary
// (or unknown) server.
Result<std::optional<ManagedBy>> managed_by(sqlite::Connection& c, std::string_view server_id);

struct ManagedServer {
    std::string server_id;
    std::string grant_id;
};

// Every local server an organisation grant manages, by server id.
Result<std::vector<ManagedServer>> managed_servers(sqlite::Connection& c);

}  // namespace klv::team_store

namespace klv::team_inventory {

// Tells the organisation's inventory links that a granted server was edited here. Does nothing
// until team server access exists.
void after_local_edit(sqlite::Connection& c, std::string_view server_id);

}  // namespace klv::team_inventory
