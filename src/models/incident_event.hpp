#pragma once
// One entry of an incident's course: a note or status change someone wrote, a diagnostic finding,
// or what the application or a server recorded in the incident's window. It sits among the models
// because the shared copy of an incident carries its events in this JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "models/record.hpp"

namespace klv::incidents {

struct IncidentEvent {
    std::string id;  // unique inside its incident; derived from the record it stands for, or random
    std::string kind;  // "note", "status", "alert", "health", "journal", ...
    std::string at;    // UTC, three fraction digits and "Z"
    std::optional<std::string> server_id;
    std::optional<std::string> ref_id;
    std::string summary;
    std::optional<std::string> verdict;
    std::optional<std::string> author;
    // How far the server's clock was ahead of this computer's (negative: behind).
    std::optional<std::int64_t> clock_offset_ms;

    bool operator==(const IncidentEvent&) const = default;
};

}  // namespace klv::incidents

template <>
struct klv::records::Schema<klv::incidents::IncidentEvent> {
    using R = klv::incidents::IncidentEvent;
    static constexpr std::string_view name = "IncidentEvent";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("kind", &R::kind, kRequired),
                                              field("at", &R::at, kRequired),
                                              field("server_id", &R::server_id),
                                              field("ref_id", &R::ref_id),
                                              field("summary", &R::summary, kRequired),
                                              field("verdict", &R::verdict),
                                              field("author", &R::author),
                                              field("clock_offset_ms", &R::clock_offset_ms)};
};
