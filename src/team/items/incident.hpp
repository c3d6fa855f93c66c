#pragma once
// The content of a team item of kind "incident": the shared copy of an incident, as the
// organisation's other members read it. Local server ids never appear in it: each server is named
// and carries its organisation-inventory reference, when it has one.
//
// Module klv_team_items (src/team/items/): the content of team vault items:
// `team_items::IncidentData` and `IncidentServer` (the shared copy of an incident, servers by name
// and organisation reference).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/incident_event.hpp"
#include "models/record.hpp"

namespace klv::team_items {

struct IncidentServer {
    std::string name;
    std::optional<std::string> server_ref;

    bool operator==(const IncidentServer&) const = default;
};

struct IncidentData {
    std::string title;
    std::string status;
    std::string severity;
    std::optional<std::string> owner;
    std::vector<IncidentServer> servers;
    std::string started_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> mitigated_at;
    std::optional<std::string> resolved_at;
    std::vector<incidents::IncidentEvent> events;
    std::uint32_t omitted_events = 0;

    bool operator==(const IncidentData&) const = default;
};

}  // namespace klv::team_items

template <>
struct klv::records::Schema<klv::team_items::IncidentServer> {
    using R = klv::team_items::IncidentServer;
    static constexpr std::string_view name = "IncidentServer";
    static constexpr auto fields =
        std::tuple{field("name", &R::name, kRequired), field("server_ref", &R::server_ref)};
};

template <>
struct klv::records::Schema<klv::team_items::IncidentData> {
    using R = klv::team_items::IncidentData;
    static constexpr std::string_view name = "IncidentData";
    static constexpr auto fields =
        std::tuple{field("title", &R::title, kRequired),
                   field("status", &R::status, kRequired),
                   field("severity", &R::severity, kRequired),
                   field("owner", &R::owner),
                   field("servers", &R::servers, kRequired),
                   field("started_at", &R::started_at, kRequired),
                   field("created_at", &R::created_at, kRequired),
                   field("updated_at", &R::updated_at, kRequired),
                   field("mitigated_at", &R::mitigated_at),
                   field("resolved_at", &R::resolved_at),
                   field("events", &R::events, kRequired),
                   field("omitted_events", &R::omitted_events /* absent: 0 */)};
};
