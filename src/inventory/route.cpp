#include "inventory/route.hpp"

#include <fmt/format.h>

#include <set>

#include "base/try.hpp"
#include "inventory/host_identity/target.hpp"
#include "store/rows/servers.hpp"

namespace klv::route {

namespace {

Result<std::vector<std::string>> hop_ids(database::Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(
        database::Query::prepare(c,
                                 "SELECT hop_server_id FROM server_route_hops WHERE server_id = ?1 "
                                 "ORDER BY position"));
    KLV_TRY(q.bind(1, server_id));
    std::vector<std::string> out;
    for (;;) {
        auto more = KLV_TRY(q.step());
        if (!more) break;
        auto id = KLV_TRY(q.row().text("hop_server_id"));
        out.push_back(std::move(id));
    }
    return out;
}

// The legacy jump host of the server as a bastion profile, or nothing without one.
Result<std::optional<models::Server>> legacy_jump_host(database::Connection& c,
                                                       const models::Server& server) {
    auto q = KLV_TRY(database::Query::prepare(
        c,
        "SELECT host, port, username, private_key_path, updated_at FROM jump_hosts "
        "WHERE server_id = ?1"));
    KLV_TRY(q.bind(1, server.id));
    auto found = KLV_TRY(q.step());
    if (!found) return std::optional<models::Server>();
    auto row = q.row();
    auto host = KLV_TRY(row.text("host"));
    auto port = KLV_TRY(row.port("port"));
    auto username = KLV_TRY(row.text("username"));
    auto key_path = KLV_TRY(row.text("private_key_path"));
    auto updated_at = KLV_TRY(row.text("updated_at"));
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
        KLV_TRY(validate_hop(hop, i));
    }
    return {};
}

Result<std::vector<models::RouteHop>> load(database::Connection& c, const models::Server& server) {
    auto ids = KLV_TRY(hop_ids(c, server.id));
    std::vector<models::RouteHop> hops;
    if (!ids.empty()) {
        for (const auto& id : ids) {
            auto profile = KLV_TRY(database::read_server_row(c, id));
            if (!profile) return fail(fmt::format("bastion server {} no longer exists", id));
            hops.push_back(models::RouteHop{std::move(*profile)});
        }
    } else {
        auto legacy = KLV_TRY(legacy_jump_host(c, server));
        if (legacy) hops.push_back(models::RouteHop{std::move(*legacy)});
    }
    KLV_TRY(validate_route(server, hops));
    return hops;
}

}  // namespace klv::route
