#include "inventory/route.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/time.hpp"
#include "base/try.hpp"
#include "inventory/host_identity/target.hpp"
#include "inventory/jump_host.hpp"
#include "store/rows/servers.hpp"
#include "sync/store/identity_gate.hpp"
#include "sync/store/worker.hpp"
#include "team/store/team_store.hpp"

namespace klv::route {

namespace {

struct LegacyRow {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string key_path;
    std::string updated_at;
};

Result<LegacyRow> read_legacy_row(const sqlite::Row& row) {
    LegacyRow out;
    out.host = KLV_TRY(row.text("host"));
    out.port = KLV_TRY(row.port("port"));
    out.username = KLV_TRY(row.text("username"));
    out.key_path = KLV_TRY(row.text("private_key_path"));
    out.updated_at = KLV_TRY(row.text("updated_at"));
    return out;
}

// The legacy jump host as a bastion profile. It has no profile of its own, so it takes the
// server's environment and is named by its host.
models::RouteHop legacy_hop(LegacyRow row, std::string_view environment) {
    models::Server hop;
    hop.name = row.host;
    hop.host = std::move(row.host);
    hop.port = row.port;
    hop.username = std::move(row.username);
    hop.protocols = {"ssh"};
    hop.auth_type = "key";
    if (!row.key_path.empty()) hop.private_key_path = std::move(row.key_path);
    hop.environment = std::string(environment);
    hop.created_at = row.updated_at;
    hop.updated_at = std::move(row.updated_at);
    return models::RouteHop::from_legacy(std::move(hop));
}

Result<std::optional<LegacyRow>> legacy_row(database::Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(
        c.prepare("SELECT host, port, username, private_key_path, updated_at FROM jump_hosts "
                  "WHERE server_id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    if (!KLV_TRY(q.step())) return std::optional<LegacyRow>();
    return std::optional<LegacyRow>(KLV_TRY(read_legacy_row(q.row())));
}

Error missing_bastion(std::string_view id) {
    return Error(fmt::format("bastion server {} no longer exists", id));
}

// The stored route with the legacy hop in the given environment.
Result<std::vector<models::RouteHop>> stored_in(database::Connection& c, std::string_view server_id,
                                                std::string_view environment) {
    auto ids = KLV_TRY(hop_ids(c, server_id));
    std::vector<models::RouteHop> hops;
    if (!ids.empty()) {
        for (const auto& id : ids) {
            auto profile = KLV_TRY(database::read_server_row(c, id));
            if (!profile) return std::unexpected(missing_bastion(id));
            hops.push_back(models::RouteHop::saved(std::move(*profile)));
        }
    } else if (auto legacy = KLV_TRY(legacy_row(c, server_id))) {
        hops.push_back(legacy_hop(std::move(*legacy), environment));
    }
    return hops;
}

bool signs_in_with_password(const models::RouteHop& hop) {
    return models::RouteHop::auth(hop).kind == models::HopAuth::Kind::password;
}

// The checks of `check` and `resolve`; `server_id` is the route's own server when there is one.
Result<std::vector<models::RouteHop>> resolve_ids(database::Connection& c,
                                                  std::optional<std::string_view> server_id,
                                                  const std::vector<std::string>& ids,
                                                  bool allow_granted) {
    if (ids.size() > kMaxHops) return fail(std::string(kTooManyMessage));
    std::vector<models::RouteHop> hops;
    std::set<std::string_view> seen;
    std::size_t passwords = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        if (id.empty()) return fail(std::string(kNotFoundMessage));
        if (server_id && id == *server_id) return fail(std::string(kSelfMessage));
        auto profile = KLV_TRY(database::read_server_row(c, id));
        if (!profile) return fail(std::string(kNotFoundMessage));
        if (!seen.insert(id).second)
            return fail(
                fmt::format("bastion '{}' appears more than once in the route", profile->name));
        // A granted server is reachable only as far as its grant allows; it may not carry
        // connections to servers the organisation never granted.
        if (!allow_granted && KLV_TRY(team_store::managed_by(c, id)))
            return fail(fmt::format(
                "bastion '{}' is granted by an organization and cannot route other servers",
                profile->name));
        KLV_TRY(validate_hop(*profile, i));
        auto hop = models::RouteHop::saved(std::move(*profile));
        if (signs_in_with_password(hop) && ++passwords > 1)
            return fail(std::string(kTwoPasswordsMessage));
        hops.push_back(std::move(hop));
    }
    return hops;
}

}  // namespace

Result<std::vector<std::string>> hop_ids(database::Connection& c, std::string_view server_id) {
    auto q =
        KLV_TRY(c.prepare("SELECT hop_server_id FROM server_route_hops WHERE server_id = ?1 "
                          "ORDER BY position"));
    KLV_TRY(q.bind(1, server_id));
    std::vector<std::string> out;
    while (KLV_TRY(q.step()))
        out.push_back(KLV_TRY(q.row().text("hop_server_id")));
    return out;
}

Result<AllHopIds> all_hop_ids(database::Connection& c) {
    auto q =
        KLV_TRY(c.prepare("SELECT server_id, hop_server_id FROM server_route_hops "
                          "ORDER BY server_id, position"));
    AllHopIds out;
    while (KLV_TRY(q.step())) {
        const auto row = q.row();
        auto id = row.text("server_id");
        if (!id) continue;
        auto& route = out.try_emplace(std::move(*id), std::vector<std::string>{}).first->second;
        // The first row that does not read is the route's error, as hop_ids stops at it.
        if (!route) continue;
        auto hop = row.text("hop_server_id");
        if (!hop)
            route = std::unexpected(std::move(hop.error()));
        else
            route->push_back(std::move(*hop));
    }
    return out;
}

Result<std::vector<models::RouteHop>> stored(database::Connection& c, std::string_view server_id) {
    // The environment matters only for a legacy hop, which takes the server's.
    std::string environment = models::default_env();
    auto q = KLV_TRY(c.prepare("SELECT environment FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    if (KLV_TRY(q.step())) environment = KLV_TRY(q.row().text("environment"));
    return stored_in(c, server_id, environment);
}

Status validate_hop(const models::Server& hop, std::size_t position) {
    auto problem = [&](std::string_view what) {
        return fail(fmt::format("bastion '{}' (hop {}): {}", hop.name, position + 1, what));
    };
    if (auto msg = host_identity::validate_target(hop.host, hop.port, hop.username))
        return problem(*msg);
    if (std::find(hop.protocols.begin(), hop.protocols.end(), "ssh") == hop.protocols.end())
        return problem("not an SSH server");
    if (auto msg = hop.ssh_options.validate()) return problem(*msg);
    return {};
}

Status validate_route(const models::Server& server, const std::vector<models::RouteHop>& hops) {
    std::set<std::string> seen;
    std::size_t passwords = 0;
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const auto& hop = hops[i].server;
        if (!hop.id.empty() && hop.id == server.id) return fail(std::string(kSelfMessage));
        if (!hop.id.empty() && !seen.insert(hop.id).second)
            return fail(fmt::format("bastion '{}' appears more than once in the route", hop.name));
        KLV_TRY(validate_hop(hop, i));
        // Each password hop needs its own prompt answered in the middle of one ssh start; the
        // prompts cannot be told apart reliably beyond one.
        if (signs_in_with_password(hops[i]) && ++passwords > 1)
            return fail(std::string(kTwoPasswordsMessage));
    }
    return {};
}

Result<std::vector<models::RouteHop>> load(database::Connection& c, const models::Server& server) {
    auto hops = KLV_TRY(stored_in(c, server.id, server.environment));
    KLV_TRY(validate_route(server, hops));
    return hops;
}

Result<std::vector<models::RouteHop>> check(database::Connection& c, std::string_view server_id,
                                            const std::vector<std::string>& bastion_ids) {
    auto q = KLV_TRY(c.prepare("SELECT id FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    if (server_id.empty() || !KLV_TRY(q.step())) return fail(std::string(kNotFoundMessage));
    return resolve_ids(c, server_id, bastion_ids, false);
}

Result<std::vector<models::RouteHop>> resolve(database::Connection& c,
                                              const std::vector<std::string>& bastion_ids,
                                              bool allow_granted) {
    return resolve_ids(c, std::nullopt, bastion_ids, allow_granted);
}

Result<bool> mirror_legacy(database::Connection& c, std::string_view server_id,
                           const std::vector<std::string>& bastion_ids) {
    if (bastion_ids.size() != 1) return false;
    auto profile = KLV_TRY(database::read_server_row(c, bastion_ids.front()));
    if (!profile) return false;
    return jump_host::write(c, jump_host::JumpHostConfig{
                                   .server_id = std::string(server_id),
                                   .host = profile->host,
                                   .port = profile->port,
                                   .username = profile->username,
                                   .private_key_path = profile->private_key_path.value_or(""),
                               });
}

Status clear(database::Connection& c, std::string_view server_id) {
    KLV_TRY(
        database::execute(c, "DELETE FROM server_route_hops WHERE server_id = ?1", {server_id}));
    return {};
}

Result<bool> store(database::Connection& c, std::string_view server_id,
                   const std::vector<std::string>& bastion_ids, bool mirror_legacy_row) {
    auto body = [&]() -> Result<bool> {
        KLV_TRY(clear(c, server_id));
        const std::string now = time::store_now();
        for (std::size_t i = 0; i < bastion_ids.size(); ++i) {
            // Each row takes the statement from the connection's cache again; a route has at most
            // a few rows.
            auto row = KLV_TRY(c.prepare(
                "INSERT INTO server_route_hops (server_id, position, hop_server_id, updated_at) "
                "VALUES (?1, ?2, ?3, ?4)"));
            KLV_TRY(row.bind(1, server_id));
            KLV_TRY(row.bind(2, static_cast<std::int64_t>(i)));
            KLV_TRY(row.bind(3, bastion_ids[i]));
            KLV_TRY(row.bind(4, now));
            KLV_TRY(row.run());
        }
        if (!mirror_legacy_row) return false;
        // Devices that know only the legacy jump host still see a one-hop route, as long as
        // routes are not synced; once they are, the mirror would be a second, stale copy.
        if (bastion_ids.size() == 1 && !sync_capabilities::routes_shared(c))
            return mirror_legacy(c, server_id, bastion_ids);
        return jump_host::remove(c, server_id);
    };
    KLV_TRY(c.exec("SAVEPOINT route_save"));
    auto changed = body();
    if (changed) {
        if (auto released = c.exec("RELEASE route_save"); !released)
            changed = std::unexpected(released.error());
    }
    if (!changed) {
        (void)c.exec("ROLLBACK TO route_save; RELEASE route_save");
        return std::unexpected(changed.error().context("storing the bastion route"));
    }
    return changed;
}

Result<std::vector<InvalidRoute>> invalid_routes(database::Connection& c) {
    auto listing = [](Error e) {
        return std::unexpected(std::move(e).context("listing bastion routes"));
    };
    // A few queries for the whole table: the hop rows, the legacy rows and every profile either
    // names, rather than one load per server (this runs in the start-up sequence).
    std::map<std::string, std::vector<std::string>> hops_of;
    {
        auto q = c.prepare(
            "SELECT server_id, hop_server_id FROM server_route_hops ORDER BY server_id, position");
        if (!q) return listing(q.error());
        for (;;) {
            auto more = q->step();
            if (!more) return listing(more.error());
            if (!*more) break;
            auto row = q->row();
            auto server = row.text("server_id");
            auto hop = row.text("hop_server_id");
            if (!server) return listing(server.error());
            if (!hop) return listing(hop.error());
            hops_of[std::move(*server)].push_back(std::move(*hop));
        }
    }
    std::map<std::string, LegacyRow> legacy_of;
    {
        auto q = c.prepare(
            "SELECT server_id, host, port, username, private_key_path, updated_at FROM jump_hosts");
        if (!q) return listing(q.error());
        for (;;) {
            auto more = q->step();
            if (!more) return listing(more.error());
            if (!*more) break;
            auto id = q->row().text("server_id");
            if (!id) return listing(id.error());
            auto legacy = read_legacy_row(q->row());
            if (!legacy) return listing(legacy.error());
            legacy_of.emplace(std::move(*id), std::move(*legacy));
        }
    }
    std::unordered_map<std::string, models::Server> profiles;
    {
        auto q = c.prepare(
            "SELECT * FROM servers WHERE id IN (SELECT server_id FROM server_route_hops UNION "
            "SELECT hop_server_id FROM server_route_hops UNION SELECT server_id FROM jump_hosts)");
        if (!q) return listing(q.error());
        for (;;) {
            auto more = q->step();
            if (!more) return listing(more.error());
            if (!*more) break;
            auto server = database::row_to_server(q->row());
            if (!server) return std::unexpected(server.error());
            std::string id = server->id;
            profiles.emplace(std::move(id), std::move(*server));
        }
    }
    std::set<std::string_view> ids;
    for (const auto& [id, hops] : hops_of)
        ids.insert(id);
    for (const auto& [id, row] : legacy_of)
        ids.insert(id);

    std::vector<InvalidRoute> invalid;
    for (std::string_view id : ids) {
        auto server = profiles.find(std::string(id));
        // Rows of a deleted server that the cascade did not remove have no route to check.
        if (server == profiles.end()) continue;
        std::vector<models::RouteHop> hops;
        std::optional<Error> problem;
        if (auto saved = hops_of.find(std::string(id)); saved != hops_of.end()) {
            for (const std::string& hop_id : saved->second) {
                auto profile = profiles.find(hop_id);
                if (profile == profiles.end()) {
                    problem = missing_bastion(hop_id);
                    break;
                }
                hops.push_back(models::RouteHop::saved(profile->second));
            }
        } else {
            hops.push_back(legacy_hop(legacy_of.at(std::string(id)), server->second.environment));
        }
        if (!problem)
            if (auto valid = validate_route(server->second, hops); !valid) problem = valid.error();
        if (problem) invalid.push_back({std::string(id), problem->display()});
    }
    return invalid;
}

}  // namespace klv::route
