#pragma once
// An incident's timeline: the window that belongs to an incident, the events of one server's
// local records in a window (alerts, health changes, runbook runs, audited actions), gathering
// them into the incident's stored events, and the ordered entries with each server's clock offset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "models/incident_event.hpp"
#include "operations/incidents/records.hpp"
#include "operations/incidents/store.hpp"

namespace klv::incidents {

struct Window {
    time::Clock::time_point start;
    time::Clock::time_point end;
};

// From 30 minutes before the start to 15 minutes after the resolution, never past now.
Window window_of(const Incident& incident, time::Clock::time_point now);

struct HealthSample {
    std::string sampled_at;
    double cpu_percent = 0;
    double mem_percent = 0;
    double max_disk_percent = 0;
    std::uint32_t failed_services = 0;
};

// "critical", "warning" or "healthy".
std::string_view health_level(const HealthSample& sample);
Result<HealthSample> sample_row(const sqlite::Statement& row);

struct TimelineEntry {
    std::string id;
    std::string kind;
    std::string at;
    std::optional<std::string> server_id;
    std::optional<std::string> ref_id;
    std::string summary;
    std::optional<std::string> verdict;
    std::optional<std::string> author;
    std::optional<std::int64_t> clock_offset_ms;
    // The server's latest measured offset, when it is 2 s or more either way.
    std::optional<std::int64_t> server_clock_offset_ms;

    bool operator==(const TimelineEntry&) const = default;
};

struct IncidentDetail {
    Incident incident;
    std::vector<TimelineEntry> timeline;

    bool operator==(const IncidentDetail&) const = default;
};

// The SQL bounds: the start's second and the second after the end, "%Y-%m-%dT%H:%M:%S".
std::pair<std::string, std::string> text_bounds(time::Clock::time_point start,
                                                time::Clock::time_point end);
// The time of `text` when it reads as RFC 3339 and lies in [start, end].
std::optional<time::Clock::time_point> within(std::string_view text, time::Clock::time_point start,
                                              time::Clock::time_point end);

// The events of one server's alerts, health samples, runbook runs and audit entries in the window.
Outcome<std::vector<IncidentEvent>> window_events(sqlite::Connection& c, std::string_view server_id,
                                                  time::Clock::time_point start,
                                                  time::Clock::time_point end);
// Gathers the events of every server of the incident in its window; true when the stored events
// changed.
Outcome<bool> collect(sqlite::Connection& c, const Incident& incident, time::Clock::time_point now);

int kind_rank(std::string_view kind);
// Milliseconds of `at` (an unreadable time last), kind rank, id.
std::tuple<std::int64_t, int, std::string_view> sort_key(const IncidentEvent& event);
// The first event of every id, in sort-key order (stable), with each server's clock offset.
std::vector<TimelineEntry> timeline(const std::vector<IncidentEvent>& events);
// What was written for the incident itself (notes, status, evidence, diagnoses) before the rest;
// within each group the sort key decides.
bool snapshot_before(const IncidentEvent& a, const IncidentEvent& b);

Outcome<IncidentDetail> detail(sqlite::Connection& c, std::string_view incident_id,
                               time::Clock::time_point now);

}  // namespace klv::incidents

template <>
struct klv::records::Schema<klv::incidents::TimelineEntry> {
    using R = klv::incidents::TimelineEntry;
    static constexpr std::string_view name = "TimelineEntry";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired),
                   field("kind", &R::kind, kRequired),
                   field("at", &R::at, kRequired),
                   field("server_id", &R::server_id),
                   field("ref_id", &R::ref_id),
                   field("summary", &R::summary, kRequired),
                   field("verdict", &R::verdict),
                   field("author", &R::author),
                   field("clock_offset_ms", &R::clock_offset_ms),
                   field("server_clock_offset_ms", &R::server_clock_offset_ms)};
};

template <>
struct klv::records::Schema<klv::incidents::IncidentDetail> {
    using R = klv::incidents::IncidentDetail;
    static constexpr std::string_view name = "IncidentDetail";
    static constexpr auto fields = std::tuple{field("incident", &R::incident, kRequired),
                                              field("timeline", &R::timeline, kRequired)};
};
