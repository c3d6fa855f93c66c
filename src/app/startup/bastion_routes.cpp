#include "app/startup/bastion_routes.hpp"

#include "inventory/route.hpp"
#include "store/rows/servers.hpp"

namespace klv::route {

Result<std::vector<InvalidRoute>> invalid_routes(database::Connection& c) {
    // Most servers have no route at all, so only those with hops or a jump host are loaded.
    auto query = c.prepare(
        "SELECT server_id FROM server_route_hops UNION SELECT server_id FROM jump_hosts "
        "ORDER BY 1");
    if (!query) return std::unexpected(query.error().context("listing bastion routes"));
    std::vector<std::string> ids;
    for (;;) {
        auto row = query->step();
        if (!row) return std::unexpected(row.error().context("listing bastion routes"));
        if (!*row) break;
        ids.push_back(query->column_text(0));
    }
    std::vector<InvalidRoute> invalid;
    for (const std::string& id : ids) {
        auto server = database::read_server_row(c, id);
        if (!server) return std::unexpected(server.error());
        // Rows of a deleted server that the cascade did not remove have no route to check.
        if (!*server) continue;
        auto hops = load(c, **server);
        if (hops) continue;
        // A database failure is a failure of the check; anything else is the route's fault.
        if (hops.error().find("sqlite") != nullptr) return std::unexpected(hops.error());
        invalid.push_back({id, hops.error().display()});
    }
    return invalid;
}

}  // namespace klv::route
