#pragma once
// The history records kept by the store: one terminal session and one runbook run. (They sit here
// beside their rows until the shared records take them in.)

#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "models/step_result.hpp"

namespace klv::models {

struct SessionRecord {
    std::string id;
    std::string server_id;
    std::string protocol;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::string status;

    bool operator==(const SessionRecord&) const = default;
};

struct RunbookRun {
    std::string id;
    std::string runbook_id;
    std::string server_id;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::string status;
    std::vector<StepResult> results;
    std::string trigger = "manual";
    std::optional<std::string> schedule_id;
    std::optional<std::string> alert_id;

    bool operator==(const RunbookRun&) const = default;
};

}  // namespace klv::models

template <>
struct klv::records::Schema<klv::models::SessionRecord> {
    using R = klv::models::SessionRecord;
    static constexpr std::string_view name = "SessionRecord";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("server_id", &R::server_id, kRequired),
                                              field("protocol", &R::protocol, kRequired),
                                              field("started_at", &R::started_at, kRequired),
                                              field("ended_at", &R::ended_at),
                                              field("status", &R::status, kRequired)};
};

template <>
struct klv::records::Schema<klv::models::RunbookRun> {
    using R = klv::models::RunbookRun;
    static constexpr std::string_view name = "RunbookRun";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("runbook_id", &R::runbook_id, kRequired),
                                              field("server_id", &R::server_id, kRequired),
                                              field("started_at", &R::started_at, kRequired),
                                              field("ended_at", &R::ended_at),
                                              field("status", &R::status, kRequired),
                                              field("results", &R::results),
                                              field("trigger", &R::trigger),
                                              field("schedule_id", &R::schedule_id),
                                              field("alert_id", &R::alert_id)};
};
