#include "inventory/commands/route_commands.hpp"

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/server_edit.hpp"
#include "inventory/route.hpp"
#include "policy/effective.hpp"
#include "store/rows/servers.hpp"
#include "sync/engine/signals.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::routes {
namespace {

RouteViewHop view_hop(const models::RouteHop& hop) {
    const models::Server& s = hop.server;
    return RouteViewHop{hop.legacy ? std::nullopt : std::optional<std::string>(s.id), s.name,
                        s.host, s.port, s.username};
}

RouteView view_of(std::string_view server_id, const std::vector<models::RouteHop>& hops) {
    RouteView view{.server_id = std::string(server_id)};
    for (const auto& hop : hops)
        view.hops.push_back(view_hop(hop));
    view.legacy = hops.size() == 1 && hops.front().legacy;
    return view;
}

// A failure of the database itself is internal; any other is the route's own fault.
DomainError route_error(const Error& error, std::string field) {
    if (error.find("sqlite")) return DomainError::internal(error);
    return DomainError::validation(std::move(field), error.display());
}

// The event of a route save: the server and, when it exists, its name as target.
audit_log::AuditEvent route_event(database::Connection& c, std::string_view server_id) {
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kServerRouteSave).with_server(server_id);
    if (auto server = database::read_server_row(c, server_id); server && *server)
        event.target = (*server)->name;
    return event;
}

}  // namespace

std::pair<audit_log::AuditEvent, SaveResult> save_route(database::Connection& c,
                                                        std::string_view server_id,
                                                        const std::vector<std::string>& hop_ids,
                                                        bool mirror_legacy_row) {
    auto event = route_event(c, server_id);
    auto fail_with = [&](DomainError error) {
        return std::pair{std::move(event), SaveResult(std::unexpected(std::move(error)))};
    };
    auto hops = route::check(c, server_id, hop_ids);
    if (!hops) return fail_with(route_error(hops.error(), "route"));
    // Every bastion is a server the connection goes through, so the organisation's rules for
    // servers (its environment) apply to it as well.
    for (const auto& hop : *hops)
        if (auto allowed = policy::require_server_access(c, hop.server, {}); !allowed)
            return fail_with(std::move(allowed.error()));
    if (auto stored = route::store(c, server_id, hop_ids, mirror_legacy_row); !stored)
        return fail_with(DomainError::internal(stored.error()));
    return {std::move(event), view_of(server_id, *hops)};
}

SaveResult route_view(database::Connection& c, std::string_view server_id) {
    // The row alone: the load with its route would refuse a route that no longer validates,
    // which is exactly the one the page must be able to show.
    auto found = database::read_server_row(c, server_id);
    if (!found) return std::unexpected(DomainError::internal(found.error()));
    if (!*found)
        return std::unexpected(DomainError::validation("serverId", route::kNotFoundMessage));
    const models::Server& server = **found;

    auto hops = route::stored(c, server_id);
    if (hops) {
        RouteView view = view_of(server_id, *hops);
        if (auto valid = route::validate_route(server, *hops); !valid)
            view.problem = valid.error().display();
        return view;
    }
    if (hops.error().find("sqlite")) return std::unexpected(DomainError::internal(hops.error()));
    // A bastion was deleted: show the hops that remain, with the reason.
    auto ids = route::hop_ids(c, server_id);
    if (!ids) return std::unexpected(DomainError::internal(ids.error()));
    RouteView view{.server_id = std::string(server_id)};
    for (const auto& id : *ids) {
        auto profile = database::read_server_row(c, id);
        if (!profile) return std::unexpected(DomainError::internal(profile.error()));
        if (*profile) view.hops.push_back(view_hop(models::RouteHop::saved(std::move(**profile))));
    }
    view.problem = hops.error().display();
    return view;
}

void register_commands(dispatch::CommandTable& table) {
    table.add("server_route_get",
              [](AppState& state, dispatch::Arg<"server_id", std::string> server_id) -> SaveResult {
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  auto db = state.db.lock();
                  return route_view(*db, *server_id);
              });
    table.add("server_route_save",
              [](AppState& state, dispatch::AppHandle app,
                 dispatch::Arg<"server_id", std::string> server_id,
                 dispatch::Arg<"hops", std::vector<std::string>> hops) -> SaveResult {
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  auto db = state.db.lock();
                  if (auto allowed = servers::require_server_edit(*db, *server_id, std::nullopt);
                      !allowed) {
                      SaveResult refused = std::unexpected(std::move(allowed.error()));
                      audit_log::writer::emit(
                          audit_log::with_result(route_event(*db, *server_id), refused));
                      return refused;
                  }
                  auto [event, result] = save_route(*db, *server_id, *hops, true);
                  if (result) {
                      (void)sync_worker::mark_change(*db, sync_worker::ItemKind::Server,
                                                     *server_id);
                      sync_worker::nudge(*app.states);
                  }
                  audit_log::writer::emit(audit_log::with_result(std::move(event), result));
                  return std::move(result);
              });
}

}  // namespace klv::commands::routes
