#pragma once
// What a few servers themselves recorded between two instants: the choice of servers, the one
// script every server runs (its clock, then error journal entries, service restarts and kernel
// starts, and container events, each fenced), the readers of its output onto this computer's
// clock, and the merged view with the local records. Nothing of it is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "models/incident_event.hpp"
#include "models/record.hpp"
#include "operations/incidents/store.hpp"
#include "operations/incidents/timeline.hpp"

namespace klv::cross_host {

using Time = time::Clock::time_point;
using incidents::IncidentEvent;
using incidents::TimelineEntry;
template <class T>
using Outcome = incidents::Outcome<T>;

inline constexpr std::size_t kServerLimit = 10;
inline constexpr std::int64_t kWindowLimitSeconds = 604800;
inline constexpr std::size_t kTimelineLimit = 2000;
inline constexpr std::size_t kSourceLineLimit = 200;
inline constexpr std::int64_t kFlaggedOffsetMs = 2000;

struct SourceReport {
    std::string source;  // "journal", "restarts" or "containers"
    std::string state;   // "ok", "limited", "timed_out", "unavailable", "failed" or "stopped"
    std::uint64_t events = 0;
    std::optional<std::string> message;

    bool operator==(const SourceReport&) const = default;
};

struct HostReport {
    std::string server_id;
    std::optional<std::int64_t> clock_offset_ms;
    std::vector<SourceReport> sources;  // empty for a server that gave nothing
    std::optional<std::string> error;

    bool operator==(const HostReport&) const = default;
};

struct CrossHostView {
    std::string from;
    std::string to;
    std::vector<HostReport> hosts;
    std::vector<TimelineEntry> timeline;
    std::uint64_t omitted = 0;

    bool operator==(const CrossHostView&) const = default;
};

// One host's report with the events its output gave.
struct HostResult {
    HostReport report;
    std::vector<IncidentEvent> events;
};

// The ids in their order, each once (exact comparison); 1 to 10 of them, else a refusal on
// `serverIds`.
Outcome<std::vector<std::string>> servers(const std::vector<std::string>& ids);

// The script sent to every server; the instants enter as whole epoch seconds.
std::string script(Time from, Time to, Time now);

// A server that gave nothing: its error cleaned and bounded, or "no answer".
HostResult failure(std::string server_id, std::string_view message);

// A line of the journal or restarts source, or of the containers source: its time on the
// server's clock in epoch milliseconds, its text and verdict; nothing when the time cannot be read
// (or does not fit 64-bit milliseconds).
struct ServerLine {
    std::int64_t at_ms = 0;
    std::string text;
    std::string verdict;

    bool operator==(const ServerLine&) const = default;
};
std::optional<ServerLine> journal_line(std::string_view line, std::string_view verdict);
std::optional<ServerLine> container_line(std::string_view line);

// One host's output read: the clock section gives the offset against `clock_mark_ms` (the local
// time at which the clock section was seen), every source its state and the events inside
// [from_ms, to_ms] once moved onto this computer's clock. Fences count only at the start of a
// line, so nothing a server logged can open or close a section.
HostResult read_host(std::string server_id, std::string_view output, std::string_view errors,
                     std::optional<std::int64_t> clock_mark_ms, std::int64_t from_ms,
                     std::int64_t to_ms);

// The timeline of `events` (at most 2,000, the rest counted), each server entry marked with its
// host's offset when that is 2 s or more either way.
CrossHostView view(Time from, Time to, std::vector<HostReport> hosts,
                   const std::vector<IncidentEvent>& events);

}  // namespace klv::cross_host

template <>
struct klv::records::Schema<klv::cross_host::SourceReport> {
    using R = klv::cross_host::SourceReport;
    static constexpr std::string_view name = "SourceReport";
    static constexpr auto fields =
        std::tuple{field("source", &R::source, kRequired), field("state", &R::state, kRequired),
                   field("events", &R::events, kRequired), field("message", &R::message)};
};

template <>
struct klv::records::Schema<klv::cross_host::HostReport> {
    using R = klv::cross_host::HostReport;
    static constexpr std::string_view name = "HostReport";
    static constexpr auto fields = std::tuple{
        field("server_id", &R::server_id, kRequired), field("clock_offset_ms", &R::clock_offset_ms),
        field("sources", &R::sources, kRequired), field("error", &R::error)};
};

template <>
struct klv::records::Schema<klv::cross_host::CrossHostView> {
    using R = klv::cross_host::CrossHostView;
    static constexpr std::string_view name = "CrossHostView";
    static constexpr auto fields =
        std::tuple{field("from", &R::from, kRequired), field("to", &R::to, kRequired),
                   field("hosts", &R::hosts, kRequired), field("timeline", &R::timeline, kRequired),
                   field("omitted", &R::omitted, kRequired)};
};
