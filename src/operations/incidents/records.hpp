#pragma once
// The incident record and the arguments of the create and edit commands, with their JSON forms.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/record.hpp"

namespace klv::incidents {

inline constexpr std::size_t kTitleLimit = 200;
inline constexpr std::size_t kOwnerLimit = 200;
inline constexpr std::size_t kServerLimit = 20;
inline constexpr std::size_t kListLimit = 500;

struct Incident {
    std::string id;
    std::string title;
    std::string status;    // open, investigating, mitigated, resolved
    std::string severity;  // critical, high, medium, low
    std::optional<std::string> owner;
    std::optional<std::string> owner_user_id;  // only together with owner
    std::vector<std::string> server_ids;
    std::string source;  // manual, alert, recipe
    std::optional<std::string> source_ref;
    std::string started_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> mitigated_at;  // first reach of mitigated or resolved; kept
    std::optional<std::string> resolved_at;   // the last move to resolved; cleared by any later one
    std::optional<std::string> shared_org_id;
    std::optional<std::string> shared_item_id;

    bool operator==(const Incident&) const = default;
};

struct IncidentInput {
    std::string title;
    std::string severity;
    std::optional<std::string> owner;
    std::optional<std::string> owner_user_id;
    std::vector<std::string> server_ids;
    std::optional<std::string> started_at;
    std::optional<std::string> alert_id;
    std::optional<std::string> recipe_run_id;

    bool operator==(const IncidentInput&) const = default;
};

struct IncidentEdit {
    std::string title;
    std::string severity;
    std::optional<std::string> owner;
    std::optional<std::string> owner_user_id;
    std::vector<std::string> server_ids;

    bool operator==(const IncidentEdit&) const = default;
};

}  // namespace klv::incidents

template <>
struct klv::records::Schema<klv::incidents::Incident> {
    using R = klv::incidents::Incident;
    static constexpr std::string_view name = "Incident";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("title", &R::title, kRequired),
                                              field("status", &R::status, kRequired),
                                              field("severity", &R::severity, kRequired),
                                              field("owner", &R::owner),
                                              field("owner_user_id", &R::owner_user_id),
                                              field("server_ids", &R::server_ids, kRequired),
                                              field("source", &R::source, kRequired),
                                              field("source_ref", &R::source_ref),
                                              field("started_at", &R::started_at, kRequired),
                                              field("created_at", &R::created_at, kRequired),
                                              field("updated_at", &R::updated_at, kRequired),
                                              field("mitigated_at", &R::mitigated_at),
                                              field("resolved_at", &R::resolved_at),
                                              field("shared_org_id", &R::shared_org_id),
                                              field("shared_item_id", &R::shared_item_id)};
};

template <>
struct klv::records::Schema<klv::incidents::IncidentInput> {
    using R = klv::incidents::IncidentInput;
    static constexpr std::string_view name = "IncidentInput";
    static constexpr auto fields =
        std::tuple{field("title", &R::title),           field("severity", &R::severity),
                   field("owner", &R::owner),           field("owner_user_id", &R::owner_user_id),
                   field("server_ids", &R::server_ids), field("started_at", &R::started_at),
                   field("alert_id", &R::alert_id),     field("recipe_run_id", &R::recipe_run_id)};
};

template <>
struct klv::records::Schema<klv::incidents::IncidentEdit> {
    using R = klv::incidents::IncidentEdit;
    static constexpr std::string_view name = "IncidentEdit";
    static constexpr auto fields = std::tuple{
        field("title", &R::title), field("severity", &R::severity), field("owner", &R::owner),
        field("owner_user_id", &R::owner_user_id), field("server_ids", &R::server_ids)};
};
