#pragma once
// Saving and reading a server's bastion route: the shared body of the desktop command and of the
// command line's `add --jump`, and the view both answer with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit_log/event.hpp"
#include "models/record.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::routes {

struct RouteViewHop {
    std::optional<std::string> id;  // none for the legacy jump host
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    bool operator==(const RouteViewHop&) const = default;
};

// A server's route as the page shows it. `legacy`: the one hop is the legacy jump host.
// `problem`: why a stored route no longer validates, or none.
struct RouteView {
    std::string server_id;
    std::vector<RouteViewHop> hops;
    bool legacy = false;
    std::optional<std::string> problem;
    bool operator==(const RouteView&) const = default;
};

using SaveResult = std::expected<RouteView, DomainError>;

// Checks the route (route::check, refusals as validation on "route"), the organisation's policy
// for every bastion, and stores it, the legacy jump host following when `mirror_legacy_row`.
// The audit event ("server_route.save", the server, its name as target) comes back either way,
// for the caller to complete with the result and write.
std::pair<audit_log::AuditEvent, SaveResult> save_route(database::Connection& c,
                                                        std::string_view server_id,
                                                        const std::vector<std::string>& hop_ids,
                                                        bool mirror_legacy_row);

// The stored route of a server, also one that no longer validates. Fails with validation on
// "serverId" for an unknown server.
SaveResult route_view(database::Connection& c, std::string_view server_id);

}  // namespace klv::commands::routes

template <>
struct klv::records::Schema<klv::commands::routes::RouteViewHop> {
    using R = klv::commands::routes::RouteViewHop;
    static constexpr std::string_view name = "RouteViewHop";
    static constexpr auto fields =
        std::tuple{field("id", &R::id), field("name", &R::name), field("host", &R::host),
                   field("port", &R::port), field("username", &R::username)};
};

template <>
struct klv::records::Schema<klv::commands::routes::RouteView> {
    using R = klv::commands::routes::RouteView;
    static constexpr std::string_view name = "RouteView";
    static constexpr auto fields =
        std::tuple{field("server_id", &R::server_id), field("hops", &R::hops),
                   field("legacy", &R::legacy), field("problem", &R::problem)};
};
