#pragma once
// An incident's events: the two constructors every producer uses, the store that inserts an
// event or updates it only when it changed (at most 2,000 per incident, summaries and authors
// bounded), the reader, and the events that stand for a diagnostic recipe run.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "models/incident_event.hpp"
#include "operations/incidents/recent.hpp"
#include "operations/incidents/store.hpp"

namespace klv::incidents {

inline constexpr std::int64_t kEventLimit = 2000;
inline constexpr std::size_t kNoteLimit = 8000;
inline constexpr std::size_t kSummaryLimit = 300;
inline constexpr std::size_t kAuthorLimit = 200;

// The fixed form of every incident and event time: UTC, three fraction digits, "Z".
std::string stamp(time::Clock::time_point t);

// A fresh random id, the time in the fixed form, nothing else set.
IncidentEvent local_event(std::string kind, time::Clock::time_point at, std::string summary);
IncidentEvent reference(std::string kind, std::string id, time::Clock::time_point at,
                        std::string server_id, std::optional<std::string> ref_id,
                        std::string summary, std::optional<std::string> verdict);

// The instant `ms` milliseconds after the epoch, or `now` when it lies outside the calendar.
time::Clock::time_point time_of_ms(std::int64_t ms,
                                   time::Clock::time_point now = time::Clock::now());
std::string_view label(diagnostic_recipes::Outcome outcome);
// One event per evidence, then the diagnosis; summaries left for the store to clean.
std::vector<IncidentEvent> recipe_events(const RecipeRecord& record,
                                         time::Clock::time_point now = time::Clock::now());

// The summary and author as the store keeps them. Masking never waits here: the commands wait
// for the start-up preload before they take the database lock.
std::string stored_summary(std::string_view kind, std::string_view summary);
std::optional<std::string> stored_author(const std::optional<std::string>& author);

// True when the stored events changed. A new event uses one of `room`; with none left it is not
// stored. Only at, summary and verdict of a stored event ever change.
Outcome<bool> put_event(sqlite::Connection& c, std::string_view incident_id,
                        const IncidentEvent& event, std::int64_t& room);
// The events in order, sharing the room the incident has left; true when any changed.
Outcome<bool> put_events(sqlite::Connection& c, std::string_view incident_id,
                         const std::vector<IncidentEvent>& events);
// Every stored event of the incident, in no particular order.
Outcome<std::vector<IncidentEvent>> events(sqlite::Connection& c, std::string_view incident_id);

}  // namespace klv::incidents
