#include "inventory/route.hpp"

#include <fmt/format.h>

#include <set>

#include "host_identity/target.hpp"
#include "store/rows/servers.hpp"
#include "store/rows/try.hpp"

namespace klv::route {

namespace {

Result<std::vector<std::string>> hop_ids(database::Connection& c, std::string_view server_id) {
    ROWS_TRY(q, database::Query::prepare(
                    c,
                    "SELECT hop_server_id FROM server_route_hops WHERE server_id = ?1 "
                    "ORDER BY position"));
    ROWS_CHECK(q.bind(1, server_id));
    std::vector<std::string> out;
    for (;;) {
        ROWS_TRY(more, q.step());
        if (!more) break;
        ROWS_TRY(id, q.row().text("hop_server_id"));
        out.push_back(std::move(id));
    }
    return out;
}

// The legacy jump host of the server as a bastion profile, or nothing without one.
Result<std::optional<models::Server>> legacy_jump_host(database::Connection& c,
                                                       const models::Server& server) {
    ROWS_TRY(q, database::Query::prepare(
                    c,
                    "SELECT host, port, username, private_key_path, updated_at FROM jump_hosts "
                    "WHERE server_id = ?1"));
    ROWS_CHECK(q.bind(1, server.id));
    ROWS_TRY(found, q.step());
    if (!found) return std::optional<models::Server>();
    auto row = q.row();
    ROWS_TRY(host, row.text("host"));
    ROWS_TRY(port, row.port("port"));
    ROWS_TRY(username, row.text("username"));
    ROWS_TRY(key_path, row.text("private_key_path"));
    ROWS_TRY(updated_at, row.text("updated_at"));
    models::Server hop;
    hop.name = host;
    hop.host = std::move(host);
    hop.port = port;
    hop.username = std::move(username);
    hop.protocols = {"ssh"};
    hop.auth_type = "key";
    if (!key_path.empty()) hop.private_key_path = std::move(key_path);
    hop.environment = server.environment;
    hop.created_at = updated_at;
    hop.updated_at = std::move(updated_at);
    return std::optional<models::Server>(std::move(hop));
}

}  // namespace

Status validate_hop(const models::Server& hop, std::size_t position) {
    auto problem = [&](std::string_view what) {
        return fail(fmt::format("bastion '{}' (hop {}): {}", hop.name, position + 1, what));
    };
    if (auto msg = host_identity::validate_target(hop.host, hop.port, hop.username))
        return problem(*msg);
    return {};
}

Status validate_route(const models::Server& server, const std::vector<models::RouteHop>& hops) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const auto& hop = hops[i].server;
        if (!hop.id.empty() && hop.id == server.id)
            return fail("a server cannot be a bastion of its own route");
        if (!hop.id.empty() && !seen.insert(hop.id).second)
            return fail(fmt::format("bastion '{}' appears more than once in the route", hop.name));
        ROWS_CHECK(validate_hop(hop, i));
    }
    return {};
}

Result<std::vector<models::RouteHop>> load(database::Connection& c, const models::Server& server) {
    ROWS_TRY(ids, hop_ids(c, server.id));
    std::vector<models::RouteHop> hops;
    if (!ids.empty()) {
        for (const auto& id : ids) {
            ROWS_TRY(profile, database::read_server_row(c, id));
            if (!profile) return fail(fmt::format("bastion server {} no longer exists", id));
            hops.push_back(models::RouteHop{std::move(*profile)});
        }
    } else {
        ROWS_TRY(legacy, legacy_jump_host(c, server));
        if (legacy) hops.push_back(models::RouteHop{std::move(*legacy)});
    }
    ROWS_CHECK(validate_route(server, hops));
    return hops;
}

}  // namespace klv::route
